// The log against a standard error nobody reads: the callers never wait for it, the lines past the
// queue's room are dropped and counted, and once the reader comes back one line says how many. And
// its writer thread, which must leave the stop signals to the server's own threads.

#include "log.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace {

// The signals a thread of this process blocks, from its SigBlk line; nothing when no thread has that name.
std::optional<std::uint64_t> blocked_signals_of_thread(const std::string& name)
{
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name)
            continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("SigBlk:"))
                return std::stoull(line.substr(7), nullptr, 16);
    }
    return std::nullopt;
}

TEST(Log, TheWriterTakesNoStopSignalSoItReachesAThreadThatServes)
{
    tarnholt::server::log_line("the writer runs from the first line");
    // It names itself as it starts: bounded by a second.
    std::optional<std::uint64_t> blocked;
    for (int tries = 0; tries < 100 && !(blocked = blocked_signals_of_thread("tarnholt-log")); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(blocked) << "no thread named tarnholt-log";
    for (const int signal : {SIGINT, SIGTERM})
        EXPECT_NE(*blocked & (std::uint64_t{1} << (signal - 1)), 0U) << "signal " << signal;
}

TEST(Log, AStandardErrorNobodyReadsDropsLinesAndSaysHowManyOnceItIsRead)
{
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const int saved_stderr = dup(STDERR_FILENO);
    ASSERT_EQ(dup2(pipe_ends[1], STDERR_FILENO), STDERR_FILENO);
    close(pipe_ends[1]);

    // Two megabytes of lines: far more than the pipe and the queue hold. A call that waited for
    // the reader would never return, as the reader is this thread.
    const std::string line(100, 'x');
    for (int i = 0; i < 20000; ++i)
        tarnholt::server::log_line(line);
    // While the pipe is full the writer holds one batch of at most a queue's worth (8,192 lines)
    // and the queue fills once more: how the 20,000 split between them depends on when the writer
    // woke, but more than 3,000 cannot find room.
    const std::uint64_t dropped = tarnholt::server::log_lines_dropped();
    EXPECT_GT(dropped, 3000U);

    // Now read, each wait bounded, until the line that counts them.
    const std::string expected = "dropped " + std::to_string(dropped) + " log lines\n";
    std::string text;
    for (pollfd readable{pipe_ends[0], POLLIN, 0}; text.find(expected) == std::string::npos;) {
        ASSERT_EQ(poll(&readable, 1, 10000), 1) << "no \"" << expected << "\" after " << text.size() << " bytes";
        char buffer[65536];
        const ssize_t got = read(pipe_ends[0], buffer, sizeof buffer);
        ASSERT_GT(got, 0);
        text.append(buffer, static_cast<std::size_t>(got));
    }
    // Nothing lost without a count: every line before the count is one of ours, whole, and with
    // the ones dropped they make all that were logged.
    const std::size_t count_line = text.rfind('\n', text.find(expected)) + 1;
    std::size_t whole = 0;
    for (std::size_t begin = 0, end; begin < count_line; begin = end + 1) {
        end = text.find('\n', begin);
        whole += text.compare(end - line.size(), line.size(), line) == 0 ? 1 : 0;
    }
    EXPECT_EQ(whole + dropped, 20000U);
    EXPECT_EQ(tarnholt::server::log_lines_dropped(), dropped);

    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
    close(pipe_ends[0]);
}

} // namespace
