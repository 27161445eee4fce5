// The real binaries: their command lines, the server's log, and how it stops on a signal.

#include "scripted_sidecar.hpp"
#include "table.hpp"
#include "test_client.hpp"

#include <boost/asio/read.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <sstream>
#include <source_location>
#include <string>
#include <vector>

// Runs the built programs as child processes and judges them from outside, by exit status,
// captured output, /proc entries and what a client sees on its connection. A child's output is
// collected only while one of the waits on it is running, so a test first waits for the listening
// line, takes from it the port the system chose, and only then connects. Many tests then send a
// signal and wait for the exit before they judge the log, because that wait reads both streams to
// their end. Helpers further down bundle a started server with its endpoint, and the connections
// that keep it busy while it stops.
extern char** environ;

namespace {

using namespace tarnholt::test;

// The time a log line starts with when standard error is not the journal: 2025-03-01T14:05:09.042Z
// and a space, in which every 9 stands for a digit.
constexpr std::string_view log_stamp_pattern = "9999-99-99T99:99:99.999Z ";

// Compares the shape only: month 99 would pass.
bool starts_with_log_stamp(std::string_view line)
{
    // The loop indexes the line up to the pattern's 25 characters, so a shorter line must be
    // turned away first.
    if (line.size() < log_stamp_pattern.size())
        return false;
    for (std::size_t i = 0; i < log_stamp_pattern.size(); ++i)
        if (log_stamp_pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != log_stamp_pattern[i])
            return false;
    return true;
}

// A program running with its standard output and standard error captured. Every wait is bounded;
// a program still running at the end is killed. `stderr_is_journal` sets JOURNAL_STREAM to the
// captured standard error, as systemd does for the journal.
class ChildProcess {
public:
    // Takes arguments[0] as a path, since posix_spawn does not search PATH. It returns once the
    // child is started, so whatever the program makes of its arguments shows only through the
    // waits below.
    explicit ChildProcess(std::vector<std::string> arguments, bool stderr_is_journal = false)
    {
        int out[2];
        int err[2];
        // Close-on-exec keeps these descriptors out of every child. Otherwise a second child
        // started by the same test would inherit the first one's read ends, and closing standard
        // error here would no longer leave that pipe without a reader.
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The copies dup2 makes do not carry the close-on-exec flag, so descriptors 1 and 2 stay
        // open in the program while the originals go.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        // These pointers lead into `arguments`, which is this constructor's own copy and outlives
        // the spawn. The list must end with a null pointer, as must the environment below.
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> environment;
        // Leaves out a JOURNAL_STREAM the tests themselves run with, so their own surroundings
        // cannot decide whether the child stamps its lines. The 15 is the length of the name with
        // its equals sign.
        for (char** variable = environ; *variable != nullptr; ++variable)
            if (std::string_view(*variable).substr(0, 15) != "JOURNAL_STREAM=")
                environment.push_back(*variable);
        // Declared outside the if because `environment` keeps a pointer into it until the spawn.
        std::string journal_stream;
        // The variable names a stream by device and inode number, so it is built from the very
        // pipe the child gets as standard error.
        if (struct stat status{}; stderr_is_journal && fstat(err[1], &status) == 0) {
            journal_stream = "JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
            environment.push_back(journal_stream.data());
        }
        environment.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environment.data());
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its write ends: while it held them, the pipes would have a
        // writer left and reading would never come to an end of file.
        close(out[1]);
        close(err[1]);
        streams_[0] = {out[0], {}, false};
        streams_[1] = {err[0], {}, false};
        if (spawned != 0)
            throw std::runtime_error("cannot start " + arguments[0]);
    }

    ~ChildProcess()
    {
        // wait_for_exit sets pid_ to 0 once it has collected the child, which keeps this from
        // signalling a number the system may have given away since. The waitpid after the kill
        // leaves no zombie behind.
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (Stream& stream : streams_)
            if (stream.fd >= 0)
                close(stream.fd);
    }

    const std::string& out() const { return streams_[0].text; }
    const std::string& err() const { return streams_[1].text; }

    // The first line of standard error that starts with `prefix` after its time stamp, if any,
    // once it is complete; without the stamp.
    std::string wait_for_line(std::string_view prefix)
    {
        const auto deadline = std::chrono::steady_clock::now() + wait_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // Each pass starts again from the first line. Text read during an earlier wait still
            // counts, the same prefix finds the same line twice, and a line that was only half
            // there is judged once its end has arrived.
            std::size_t start = 0;
            for (std::size_t end; (end = err().find('\n', start)) != std::string::npos; start = end + 1) {
                const std::string line = err().substr(start, end - start);
                const std::size_t text = starts_with_log_stamp(line) ? log_stamp_pattern.size() : 0;
                if (line.compare(text, prefix.size(), prefix) == 0)
                    return line.substr(text);
            }
            // False means there was no stream left to poll, so nothing was added since the search
            // above and waiting longer cannot help.
            if (!read_some())
                break;
        }
        return {};
    }

    // Call it only before wait_for_exit has collected the child: after that pid_ is 0, and kill
    // with 0 signals the caller's whole process group.
    void send_signal(int signal) { kill(pid_, signal); }
    pid_t pid() const { return pid_; }

    // Standard error from now on: left unread, its pipe soon full; or its reader gone.
    void stop_reading_err() { streams_[1].ignored = true; }
    // Unlike an unread pipe, which makes writes block once it is full, a pipe without a reader
    // makes them fail at once. The -1 keeps read_some and the destructor away from the closed
    // number.
    void close_err()
    {
        close(streams_[1].fd);
        streams_[1].fd = -1;
    }

    // With WNOHANG waitpid answers 0 while the child lives. Finding it ended also collects its
    // status, so this is for places where no exit status is wanted afterwards.
    bool running() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

    // The exit status, or 128 and the signal's number when a signal ended it, as a shell says;
    // -1 when the program did not end in time (it is killed).
    int wait_for_exit(std::chrono::steady_clock::duration limit = wait_limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            // Leaves pid_ set, which is how the destructor knows that there is still a child to
            // kill.
            if (std::chrono::steady_clock::now() >= deadline)
                return -1;
            // Reading while waiting is needed: a child that writes more than a pipe holds would
            // block in its write and never exit. The short poll inside also paces this loop.
            read_some();
        }
        pid_ = 0;
        // The child has ended, but its last output may still lie in the pipes. This drains them,
        // so out() and err() are complete after a successful wait.
        while (read_some()) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
    }

private:
    // A descriptor of -1 marks a stream that ended or was closed, while its text stays readable.
    // An ignored stream is only left out of the polling: its pipe stays open, so the child's
    // writes fill it up rather than fail.
    struct Stream {
        int fd;
        std::string text;
        bool ignored = false;
    };

    // Reads what the program wrote within a short while; false once both streams are at their end.
    bool read_some()
    {
        std::vector<pollfd> open;
        for (const Stream& stream : streams_)
            if (stream.fd >= 0 && !stream.ignored)
                open.push_back({stream.fd, POLLIN, 0});
        if (open.empty())
            return false;
        // Silence for 50 ms is not the end, so this answers true and leaves it to the caller to
        // check its own deadline.
        if (poll(open.data(), open.size(), 50) <= 0)
            return true;
        for (Stream& stream : streams_) {
            if (stream.fd < 0 || stream.ignored)
                continue;
            pollfd ready{stream.fd, POLLIN, 0};
            // The first poll says that some stream is ready, not which. Without this second look,
            // which does not wait, the read could block on the quiet one.
            if (poll(&ready, 1, 0) <= 0)
                continue;
            char buffer[4096];
            const ssize_t got = read(stream.fd, buffer, sizeof buffer);
            if (got > 0) {
                stream.text.append(buffer, static_cast<std::size_t>(got));
            } else {
                // A read of 0 bytes is the end of the stream, and a failed read is treated the
                // same way.
                close(stream.fd);
                stream.fd = -1;
            }
        }
        return true;
    }

    // 0 stands for no child to signal or wait for: before the spawn, and again after the exit was
    // collected.
    pid_t pid_ = 0;
    Stream streams_[2] = {{-1, {}, false}, {-1, {}, false}};
};

std::string text_of(const tcp::endpoint& endpoint)
{
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// The port a server started with "--bind 127.0.0.8 --port 0" reports listening on; 0 when it does not.
std::uint16_t listening_port(ChildProcess& server)
{
    const std::string prefix = "listening on 127.0.0.8:";
    const std::string line = server.wait_for_line(prefix);
    EXPECT_FALSE(line.empty()) << server.err();
    // stoi stops at the first character that is no digit, so the rest of the line does no harm:
    // "40001 with 2 threads" gives 40001.
    return line.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
}

TEST(CommandLine, HelpPrintsTheUsageAndExits0)
{
    // A default argument is evaluated at the call, so `where` holds the line of each check below
    // and not a line in this lambda.
    const auto check = [](const char* program, std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        ChildProcess child({program, "--help"});
        EXPECT_EQ(child.wait_for_exit(), 0);
        EXPECT_EQ(child.out().substr(0, 7), "Usage: ");
        EXPECT_EQ(child.err(), "");
    };
    check(TARNHOLT_SERVER);
    check(TARNHOLT_BOTS);
}

TEST(CommandLine, VersionPrintsTheProgramAndItsVersionAndExits0)
{
    const auto check = [](const char* program, const std::string& name,
                          std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        // The options around --version matter: the valid one before it must not start a server,
        // and the unknown one after it must not turn the answer into an error with exit 2.
        ChildProcess child({program, "--port", "50001", "--version", "--frobnicate"});
        EXPECT_EQ(child.wait_for_exit(), 0);
        EXPECT_EQ(child.out(), name + " " + TARNHOLT_VERSION + "\n");
        EXPECT_EQ(child.err(), "");
        ChildProcess help({program, "--help"});
        EXPECT_EQ(help.wait_for_exit(), 0);
        // The line feed and two blanks ask for --version as an entry of its own in the usage, not
        // just a mention inside another option's text.
        EXPECT_NE(help.out().find("\n  --version "), std::string::npos) << help.out();
    };
    check(TARNHOLT_SERVER, "tarnholt-server");
    check(TARNHOLT_BOTS, "tarnholt-bots");
}

TEST(CommandLine, ABadOptionOrValueIsNamedAndExits2)
{
    const auto check = [](const char* program, std::vector<std::string> arguments, const std::string& error,
                          std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        arguments.insert(arguments.begin(), program);
        ChildProcess child(arguments);
        // Keeps what follows the last slash, the name the program uses for itself. Without a slash
        // rfind gives npos, npos + 1 wraps to 0, and the whole text is kept.
        const std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
        EXPECT_EQ(child.wait_for_exit(), 2);
        // The whole of standard error is compared, so a time stamp or any further line would fail
        // the check too.
        EXPECT_EQ(child.err(), name + ": " + error + "\nTry '" + name + " --help'.\n");
        EXPECT_EQ(child.out(), "");
    };
    const char* server = TARNHOLT_SERVER;
    const char* bots = TARNHOLT_BOTS;
    check(server, {"--frobnicate"}, "unknown option '--frobnicate'");
    // An argument without dashes is refused in the same words as an unknown option, as the server
    // takes no positional arguments.
    check(server, {"12345"}, "unknown option '12345'");
    check(server, {"--step"}, "option '--step' needs a value");
    check(server, {"--step", "0"}, "invalid value '0' for option '--step': expected a positive number");
    // The joined form with an equals sign must lead to the same check and the same message as a
    // value given as the next argument.
    check(server, {"--step=-1"}, "invalid value '-1' for option '--step': expected a positive number");
    check(server, {"--step", "inf"}, "invalid value 'inf' for option '--step': expected a positive number");
    check(server, {"--step", "5px"}, "invalid value '5px' for option '--step': expected a positive number");
    check(server, {"--field", "1856"}, "invalid value '1856' for option '--field': expected two positive numbers as W:H");
    check(server, {"--field", "100:0"}, "invalid value '100:0' for option '--field': expected two positive numbers as W:H");
    check(server, {"--port", "65536"}, "invalid value '65536' for option '--port': expected a port number from 0 to 65535");
    check(server, {"--bind", "localhost"}, "invalid value 'localhost' for option '--bind': expected an IPv4 or IPv6 address");
    check(server, {"--threads", "0"}, "invalid value '0' for option '--threads': expected a number from 1 to 1024");
    check(server, {"--max-message", "0"}, "invalid value '0' for option '--max-message': expected a positive number");
    check(server, {"--max-players", "-3"}, "invalid value '-3' for option '--max-players': expected a positive number");
    check(server, {"--handshake-timeout", "0"},
        "invalid value '0' for option '--handshake-timeout': expected a number of seconds above 0, at most 86400");
    check(server, {"--stats-interval", "0.05"},
        "invalid value '0.05' for option '--stats-interval': expected 0, or a number of seconds from 0.1 to 86400");
    check(server, {"--stats-interval", "-1"},
        "invalid value '-1' for option '--stats-interval': expected 0, or a number of seconds from 0.1 to 86400");
    check(server, {"--metrics", "127.0.0.1"}, "invalid value '127.0.0.1' for option '--metrics': expected an address and port as ADDR:PORT");
    check(server, {"--metrics", "localhost:9100"}, "invalid value 'localhost:9100' for option '--metrics': expected an address and port as ADDR:PORT");
    // The bracketed address is well formed, so the port, one past the largest, is all that is
    // wrong here.
    check(server, {"--metrics", "[::1]:65536"}, "invalid value '[::1]:65536' for option '--metrics': expected an address and port as ADDR:PORT");
    check(server, {"--moves-per-second", "-1"},
        "invalid value '-1' for option '--moves-per-second': expected a number from 0 to 1000000");
    check(bots, {"--rate", "1001"}, "invalid value '1001' for option '--rate': expected a number from 0 to 1000");
    check(bots, {"--games", "0"}, "invalid value '0' for option '--games': expected a number from 1 to 10000");
    check(bots, {"--threads", "65"}, "invalid value '65' for option '--threads': expected a number from 1 to 64");
    check(bots, {"--engine", "poll"}, "invalid value 'poll' for option '--engine': expected io_uring or epoll");
    check(bots, {"--json=maybe"}, "invalid value 'maybe' for option '--json': expected yes or no");
    check(bots, {"--bots", "0"}, "invalid value '0' for option '--bots': expected a number from 1 to 10000");
    check(bots, {"--seconds", "3601"}, "invalid value '3601' for option '--seconds': expected a number from 1 to 3600");
    // This is 2 to the power of 32, one more than 32 bits hold: a conversion that wrapped around
    // would turn it into 0 instead of noticing the overflow.
    check(bots, {"--game", "4294967296"}, "invalid value '4294967296' for option '--game': expected a game id from 1 to 4294967295");
    // The server accepts port 0 and lets the system choose, but a client has to be told a real
    // port, so here the range starts at 1.
    check(bots, {"--port", "0"}, "invalid value '0' for option '--port': expected a port number from 1 to 65535");
    // An equals sign with nothing after it is an empty value, which is judged as a value. It is
    // not the missing value that a bare --step is reported for.
    check(bots, {"--host="}, "invalid value '' for option '--host': expected a host name or address");
}

TEST(ServerProcess, APortInUseExits1)
{
    // Port 0 lets the system pick a free one. This server has to stay alive until the second has
    // failed, since it is what holds the port.
    ChildProcess first({TARNHOLT_SERVER, "--bind", "127.0.0.8", "--port", "0"});
    const std::uint16_t port = listening_port(first);
    ASSERT_NE(port, 0);

    ChildProcess second({TARNHOLT_SERVER, "--bind", "127.0.0.8", "--port", std::to_string(port)});
    EXPECT_EQ(second.wait_for_exit(), 1);
    EXPECT_EQ(second.err(), "tarnholt-server: cannot listen on 127.0.0.8:" + std::to_string(port) + ": Address already in use\n");
}

// With --agones, a bad sidecar port is one line and exit 2, and a game port that cannot be bound
// exits 1 with the sidecar told nothing: no Ready, not even a ping.
TEST(ServerProcess, AgonesNeedsAGoodSidecarPortAndTellsNothingWithoutTheGamePort)
{
    ScriptedSidecar sidecar("127.0.0.1", 0);
    const auto with_sidecar_port = [](const std::string& value, std::vector<std::string> arguments) {
        // The child's environment is put together inside the ChildProcess constructor, so the
        // variable need only exist around that call. Removing it right after keeps it from
        // children started later.
        setenv("AGONES_SDK_HTTP_PORT", value.c_str(), 1);
        auto child = std::make_unique<ChildProcess>(std::move(arguments));
        unsetenv("AGONES_SDK_HTTP_PORT");
        return child;
    };
    // Covers text, a value that is set but empty, both numbers just outside the range, and a valid
    // number followed by a blank, which must not be read as 9358.
    for (const char* bad : {"x", "", "0", "65536", "9358 "}) {
        SCOPED_TRACE(std::string("AGONES_SDK_HTTP_PORT='") + bad + "'");
        const auto child = with_sidecar_port(bad, {TARNHOLT_SERVER, "--bind", "127.0.0.8", "--port", "0", "--agones"});
        EXPECT_EQ(child->wait_for_exit(), 2);
        EXPECT_EQ(child->err(), "tarnholt-server: AGONES_SDK_HTTP_PORT is not a port number from 1 to 65535\n");
    }

    ChildProcess first({TARNHOLT_SERVER, "--bind", "127.0.0.8", "--port", "0"});
    const std::uint16_t port = listening_port(first);
    ASSERT_NE(port, 0);
    // The sidecar's port is good this time, which leaves the taken game port as the only reason to
    // fail.
    const auto second = with_sidecar_port(std::to_string(sidecar.port()),
        {TARNHOLT_SERVER, "--bind", "127.0.0.8", "--port", std::to_string(port), "--agones"});
    EXPECT_EQ(second->wait_for_exit(), 1);
    // Looked at only after the exit, when the server can send nothing more.
    EXPECT_TRUE(sidecar.seen().requests.empty());
}

TEST(ServerProcess, ByDefaultServesWithAThreadForEachCoreItMayUse)
{
    // Held to one core, as taskset, a cpuset or systemd's CPUAffinity= hold it.
    ChildProcess server({"/usr/bin/taskset", "--cpu-list", "0", TARNHOLT_SERVER, "--bind", "127.0.0.8", "--port", "0"});
    ASSERT_NE(listening_port(server), 0);
    // taskset replaces itself with the program it runs, so the child's process id is the server's
    // and the signal reaches it directly.
    server.send_signal(SIGTERM);
    EXPECT_EQ(server.wait_for_exit(), 0);
    // The line feed right after "thread" rules out the plural, and the blank before the 1 rules
    // out numbers such as 11.
    EXPECT_NE(server.err().find(" with 1 thread\n"), std::string::npos) << server.err();
}

// The entries of /proc/PID/`file`, which ends each with `separator`.
std::vector<std::string> process_entries(pid_t pid, const std::string& file, char separator)
{
    // A file that cannot be opened gives an empty list. As each entry ends with the separator,
    // getline returns no empty entry after the last one.
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::vector<std::string> entries;
    for (std::string entry; std::getline(in, entry, separator);)
        entries.push_back(entry);
    return entries;
}

// The value of `name` in the environment the process `pid` runs with; "-" when it has none.
std::string environment_value(pid_t pid, const std::string& name)
{
    // The equals sign belongs to the comparison, so a variable whose name merely begins with
    // `name` does not match. One set to nothing gives an empty string, distinct from the "-" for
    // none.
    for (const std::string& variable : process_entries(pid, "environ", '\0'))
        if (variable.starts_with(name + "="))
            return variable.substr(name.size() + 1);
    return "-";
}

TEST(ServerProcess, KeepsNoFreedMemoryPerThreadUnlessToldOtherwise)
{
    const auto check = [](std::vector<std::string> environment, const std::string& tunables,
                           std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        // Whatever tunables the tests run with are removed first, so the first case really starts
        // with none. env expects its own options, then the assignments, then the program, and
        // replaces itself with that program, so pid() is the server's.
        std::vector<std::string> arguments{"/usr/bin/env", "--unset", "GLIBC_TUNABLES"};
        arguments.insert(arguments.end(), environment.begin(), environment.end());
        arguments.insert(arguments.end(), {TARNHOLT_SERVER, "--bind", "127.0.0.8", "--port", "0"});
        ChildProcess server(arguments);
        ASSERT_NE(listening_port(server), 0);
        // The kernel shows the environment a program was started with, and a later setenv does not
        // change that. Finding the value here means it was in place when the program began, in
        // time for the C library to read it.
        EXPECT_EQ(environment_value(server.pid(), "GLIBC_TUNABLES"), tunables);
        // The name that ps, pkill and the journal go by.
        EXPECT_EQ(process_entries(server.pid(), "comm", '\n'), std::vector<std::string>{"tarnholt-server"});
        server.send_signal(SIGTERM);
        EXPECT_EQ(server.wait_for_exit(), 0);
    };
    check({}, "glibc.malloc.tcache_count=0");
    // A value the user has set is kept exactly as it is: the server's own default is neither added
    // to it nor put in its place.
    check({"GLIBC_TUNABLES=glibc.malloc.check=0"}, "glibc.malloc.check=0");
}

TEST(ServerProcess, ASignalClosesEveryConnectionWith1001AndExits0)
{
    // One thread serves without strands, several with one per connection: both must stop alike.
    const auto check = [](int signal, const std::string& name, const std::string& threads,
                          std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        ChildProcess server({TARNHOLT_SERVER, "--bind", "127.0.0.8", "--port", "0", "--threads", threads});
        const tcp::endpoint endpoint(net::ip::make_address("127.0.0.8"), listening_port(server));
        ASSERT_NE(endpoint.port(), 0);

        // The connections opened here cover the states a stop can meet: in a game, already
        // refused, without a game id yet, and plain TCP that never began a handshake.
        TestClient player(endpoint);
        const std::string player_address = text_of(player.socket().local_endpoint());
        ASSERT_EQ(player.exchange("5"), "(1)350:250");
        TestClient refused(endpoint);
        // Asked before the exchange that ends the connection, because a closed socket can no
        // longer tell its local endpoint.
        const std::string refused_address = text_of(refused.socket().local_endpoint());
        ASSERT_EQ(refused.exchange("five"), "closed 1008 bad game id");
        TestClient not_joined(endpoint);
        net::io_context ioc;
        tcp::socket no_handshake(ioc);
        ASSERT_FALSE(run_bounded(ioc, no_handshake, [&](auto done) { no_handshake.async_connect(endpoint, done); }));

        server.send_signal(signal);
        // Both clients get a proper close code. The bare socket below speaks no WebSocket, so for
        // it only the end of the connection can be checked.
        EXPECT_EQ(player.receive(), "closed 1001");
        EXPECT_EQ(not_joined.receive(), "closed 1001");
        // Reset when the server had not accepted it yet; closed either way.
        char byte = 0;
        const beast::error_code ec
            = run_bounded(ioc, no_handshake, [&](auto done) { no_handshake.async_read_some(net::buffer(&byte, 1), done); });
        EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
        EXPECT_EQ(server.wait_for_exit(), 0);

        const std::string log = server.err();
        // The line feed added to each text pins the end of the line. The start is left open,
        // because a time stamp comes before it, and the order of the lines is not checked.
        for (const std::string& line : std::initializer_list<std::string>{
                 "listening on " + text_of(endpoint) + " with " + threads + (threads == "1" ? " thread" : " threads"),
                 "join game 5 player 1 from " + player_address,
                 "refused " + refused_address + ": bad game id",
                 "stopping on " + name,
                 "leave game 5 player 1",
                 "stopped",
             })
            EXPECT_NE(log.find(line + "\n"), std::string::npos) << "no line \"" << line << "\" in\n" << log;
    };
    check(SIGTERM, "SIGTERM", "1");
    check(SIGINT, "SIGINT", "2");
}

// One GET of the metrics, read to the end: the server closes after its answer.
std::string scrape(const tcp::endpoint& endpoint)
{
    net::io_context ioc;
    tcp::socket socket(ioc);
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    if (run_bounded(ioc, socket, [&](auto done) { socket.async_connect(endpoint, done); })
        || run_bounded(ioc, socket, [&](auto done) { net::async_write(socket, net::buffer(request), done); }))
        return {};
    std::string answer;
    // The error is ignored on purpose: reading until the server closes normally finishes with end
    // of file, and `answer` then holds the headers and the body.
    run_bounded(ioc, socket, [&](auto done) { net::async_read(socket, net::dynamic_buffer(answer), done); });
    return answer;
}

TEST(ServerProcess, StatusLinesAndMetricsShowThePlayWithEveryLineTimed)
{
    ChildProcess server({TARNHOLT_SERVER, "--bind", "127.0.0.152", "--port", "0", "--threads", "2",
        "--stats-interval", "0.2", "--metrics", "127.0.0.152:0"});
    const std::string game_prefix = "listening on 127.0.0.152:";
    const std::string game_line = server.wait_for_line(game_prefix);
    const std::string metrics_prefix = "metrics on http://127.0.0.152:";
    const std::string metrics_line = server.wait_for_line(metrics_prefix);
    // Both lines must be there before stoi runs on them, since it throws when it finds no number.
    ASSERT_FALSE(game_line.empty() || metrics_line.empty()) << server.err();
    const tcp::endpoint game(net::ip::make_address("127.0.0.152"), static_cast<std::uint16_t>(std::stoi(game_line.substr(game_prefix.size()))));
    const tcp::endpoint metrics(net::ip::make_address("127.0.0.152"), static_cast<std::uint16_t>(std::stoi(metrics_line.substr(metrics_prefix.size()))));
    EXPECT_EQ(metrics_line, metrics_prefix + std::to_string(metrics.port()) + "/metrics");

    TestClient player(game);
    ASSERT_EQ(player.exchange("5"), "(1)350:250");
    // Three moves make three exchanges. The "5" before them joins the game and is not counted, so
    // the total expected further down is 3 and not 4.
    for (const char* move : {"up", "up", "left"})
        ASSERT_EQ(player.exchange(move).substr(0, 2), "5\n");

    // The first line after the play may still count part of it as the interval's: any line that
    // shows the player is enough.
    const std::string status = server.wait_for_line("stats: games 1, players 1, connections 1, exchanges/s ");
    const std::size_t rate_end = status.find(", refused: ");
    ASSERT_NE(rate_end, std::string::npos) << status;
    EXPECT_EQ(status.substr(rate_end), ", refused: bad_game_id 0, no_game_id 0, game_full 0, too_many_connections 0, "
                                       "too_many_from_address 0, handshake_failed 0, failed_before_join 0, "
                                       "log lines dropped 0");
    // 54 is the length of the text waited for above, from "stats: " to the blank after
    // "exchanges/s". The two must change together.
    const std::string rate = status.substr(54, rate_end - 54);
    // Asks for exactly one digit after the point, whatever the rate: in "15.0" the character
    // before the last is the point, and three characters are the least, as in "0.0".
    EXPECT_TRUE(rate.size() >= 3 && rate[rate.size() - 2] == '.') << status;

    // An answer is counted once handed to the write, which may already have delivered it.
    std::string answer;
    // The line feeds on both sides match one whole line, so neither a total of 30 nor the HELP and
    // TYPE lines of the same family can pass for it.
    for (int attempt = 0; attempt < 100 && answer.find("\ntarnholt_exchanges_total 3\n") == std::string::npos; ++attempt)
        answer = scrape(metrics);
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n") << answer;
    // The empty line ends the HTTP headers, so this also checks that the body starts directly with
    // the first family's HELP.
    EXPECT_NE(answer.find("\r\n\r\n# HELP tarnholt_games "), std::string::npos) << answer;
    EXPECT_NE(answer.find("\ntarnholt_exchanges_total 3\n"), std::string::npos) << answer;

    server.send_signal(SIGTERM);
    EXPECT_EQ(player.receive(), "closed 1001");
    EXPECT_EQ(server.wait_for_exit(), 0);
    // Read after the exit, so the check covers every line from the first to the last one written
    // while stopping.
    std::istringstream lines(server.err());
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(starts_with_log_stamp(line)) << line;
    EXPECT_NE(server.err().find(" stopped\n"), std::string::npos) << server.err();
}

TEST(ServerProcess, LinesForTheJournalCarryNoTime)
{
    // The final argument marks the captured standard error as the journal, and the interval of 0
    // turns the status lines off, which the last check confirms.
    ChildProcess server({TARNHOLT_SERVER, "--bind", "127.0.0.152", "--port", "0", "--stats-interval", "0"}, true);
    const std::string prefix = "listening on 127.0.0.152:";
    const std::string line = server.wait_for_line(prefix);
    ASSERT_FALSE(line.empty()) << server.err();
    // Once a player is answered, the server is past setting up its signals.
    TestClient player(tcp::endpoint(net::ip::make_address("127.0.0.152"), static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())))));
    ASSERT_EQ(player.exchange("5"), "(1)350:250");
    server.send_signal(SIGTERM);
    EXPECT_EQ(player.receive(), "closed 1001");
    EXPECT_EQ(server.wait_for_exit(), 0);
    // wait_for_line strips a stamp before it answers, so it cannot show that there was none. The
    // raw text has to begin with the message itself.
    EXPECT_EQ(server.err().substr(0, prefix.size()), prefix);
    EXPECT_NE(server.err().find("\njoin game 5 player 1 from "), std::string::npos) << server.err();
    EXPECT_TRUE(server.err().ends_with("\nstopped\n")) << server.err();
    EXPECT_EQ(server.err().find("stats:"), std::string::npos);
}

// A server on 127.0.0.8 with `options`, and its endpoint.
struct RunningServer {
    // A server that does not come up leaves port 0 in the endpoint. An ASSERT cannot stand in a
    // constructor, as it returns from the function around it, so each test checks the port itself
    // before going on.
    explicit RunningServer(std::vector<std::string> options)
        : process([&] {
            options.insert(options.begin(), {TARNHOLT_SERVER, "--bind", "127.0.0.8", "--port", "0"});
            return options;
        }())
        , endpoint(net::ip::make_address("127.0.0.8"), listening_port(process))
    {
    }

    // Has to stay declared before `endpoint`: members are initialised in the order of declaration,
    // and the endpoint's port is read from the log of the process already started.
    ChildProcess process;
    tcp::endpoint endpoint;
};

// What a bounded wait allows beyond the timeout it checks: far more than any healthy delay.
constexpr auto margin = std::chrono::seconds(5);

// What keeps a server busy when it is told to stop.
struct Peers {
    // Held by pointer, so the references joined() hands out stay valid when the vector grows and
    // moves its elements.
    std::vector<std::unique_ptr<TestClient>> clients;
    // Declared before `raw`, which is built on it. Members are destroyed in reverse order, so the
    // socket goes first and its context after it.
    net::io_context ioc;
    tcp::socket raw{ioc};

    // Everyone joins game 5, so all peers of one server are players of the same game and are
    // numbered in the order they joined.
    TestClient& joined(const tcp::endpoint& endpoint, int receive_buffer_size = 0)
    {
        clients.push_back(std::make_unique<TestClient>(endpoint, receive_buffer_size));
        EXPECT_EQ(clients.back()->exchange("5").front(), '(');
        return *clients.back();
    }
};

// Joins 30 idle players, then one that never reads the replies to its flood of commands; false
// when its replies never stalled.
bool stall_a_player(Peers& peers, const tcp::endpoint& endpoint)
{
    for (int i = 0; i < 30; ++i)
        peers.joined(endpoint);
    // The small receive buffer makes the unread replies back up towards the server sooner. With 30
    // players before it, this one is player 31 on a server that had none, a number another test
    // expects in the log.
    return stall_replies(peers.joined(endpoint, 4096));
}

TEST(ServerProcess, EveryStopEndsWithinTheCloseTimeoutWhateverThePeersDo)
{
    auto check = [](auto busy, std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        // Commands answered at once: a flood that is never read fills the buffers with replies.
        RunningServer server({"--close-timeout", "0.5", "--moves-per-second", "0"});
        ASSERT_NE(server.endpoint.port(), 0);
        // A well-behaved player beside the busy ones: it must get its close code whatever the
        // others are doing.
        TestClient reader(server.endpoint);
        ASSERT_EQ(reader.exchange("5").front(), '(');
        Peers peers;
        busy(peers, server.endpoint);

        server.process.send_signal(SIGTERM);
        EXPECT_EQ(reader.receive(), "closed 1001");
        // The server has 0.5 s for its peers plus the margin of 5 s, so 5.5 s in all. Having to
        // cut peers off is still an orderly stop, hence exit 0.
        EXPECT_EQ(server.process.wait_for_exit(std::chrono::milliseconds(500) + margin), 0) << server.process.err();
    };
    // Players who read nothing, as the client between its commands, cannot answer the close.
    check([](Peers& peers, const tcp::endpoint& endpoint) {
        for (int i = 0; i < 3; ++i)
            peers.joined(endpoint);
    });
    check([](Peers& peers, const tcp::endpoint& endpoint) {
        ASSERT_FALSE(run_bounded(peers.ioc, peers.raw, [&](auto done) { peers.raw.async_connect(endpoint, done); }));
        // The empty line that would end the headers is missing, so the server is still waiting for
        // the rest of the handshake when the signal comes.
        const std::string half_a_request = "GET / HTTP/1.1\r\nHost: 127.0.0.8\r\n";
        ASSERT_FALSE(run_bounded(peers.ioc, peers.raw, [&](auto done) { net::async_write(peers.raw, net::buffer(half_a_request), done); }));
    });
    check([](Peers& peers, const tcp::endpoint& endpoint) { ASSERT_TRUE(stall_a_player(peers, endpoint)); });
    check([](Peers& peers, const tcp::endpoint& endpoint) {
        TestClient& closer = peers.joined(endpoint);
        // A close frame made by hand: 0x88 is a final frame with the close opcode, 0x82 a masked
        // payload of 2 bytes, then four zero mask bytes that leave the payload as it is, and
        // 0x03e8 is 1000. The length 8 is passed because the zeros would otherwise end the string.
        const std::string close_1000 = std::string("\x88\x82\0\0\0\0\x03\xe8", 8);
        // Written to the bare socket and not through the client's own close, so that nobody on
        // this side reads the server's answer or finishes the closing.
        ASSERT_FALSE(closer.run([&](auto done) { net::async_write(closer.socket(), net::buffer(close_1000), done); }));
    });
}

TEST(ServerProcess, ASecondSignalDuringTheStopEndsTheServerAtOnce)
{
    // A minute of close timeout and a player who never answers the close: an exit within the 5 s
    // of the margin can then only come from the second signal.
    RunningServer server({"--close-timeout", "60"});
    ASSERT_NE(server.endpoint.port(), 0);
    Peers peers;
    peers.joined(server.endpoint);

    server.process.send_signal(SIGINT);
    // Two equal signals that are both pending merge into one, so the second is sent only once the
    // log shows that the first was handled.
    ASSERT_FALSE(server.process.wait_for_line("stopping on SIGINT").empty());
    server.process.send_signal(SIGINT);
    // SIGINT is 2, so 130 is expected here, where an orderly stop would give 0.
    EXPECT_EQ(server.process.wait_for_exit(margin), 128 + SIGINT);
    EXPECT_NE(server.process.err().find(" stopping at once on SIGINT\n"), std::string::npos) << server.process.err();
}

TEST(ServerProcess, AWriteThatMakesNoProgressEndsItsConnection)
{
    RunningServer server({"--write-timeout", "0.5", "--close-timeout", "0.5", "--moves-per-second", "0"});
    ASSERT_NE(server.endpoint.port(), 0);
    Peers peers;
    ASSERT_TRUE(stall_a_player(peers, server.endpoint));
    // The line is awaited by its beginning and then compared whole, so a write that failed for
    // another reason is shown in the failure.
    EXPECT_EQ(server.process.wait_for_line("dropped game 5 player 31: write: "),
        "dropped game 5 player 31: write: no progress for 0.5 s");
    // Being dropped must also take the player out of the game, not just end the connection.
    EXPECT_FALSE(server.process.wait_for_line("leave game 5 player 31").empty());
}

TEST(ServerProcess, ConnectionsAreLimitedPerAddress)
{
    RunningServer server({"--max-per-address", "2"});
    ASSERT_NE(server.endpoint.port(), 0);
    Peers peers;
    peers.joined(server.endpoint);
    peers.joined(server.endpoint);

    // Taken from a client's socket, because the system chooses the address a client connects from,
    // and the limit counts by that one.
    const std::string address = peers.clients.front()->socket().local_endpoint().address().to_string();

    TestClient third(server.endpoint);
    // The refusal comes instead of a completed handshake, so the client sees a handshake error and
    // not a close code.
    EXPECT_TRUE(third.handshake_error());
    // The refused client's port stands between the address and the reason and is not known here,
    // so the line is found by its start and checked by its end.
    const std::string line = server.process.wait_for_line("refused " + address + ":");
    EXPECT_TRUE(line.ends_with(": too many connections from " + address + " (limit 2)")) << line;
    // Refusing the third must leave those within the limit playing.
    EXPECT_EQ(peers.clients.front()->exchange("up").substr(0, 2), "5\n");
}

TEST(ServerProcess, AConnectionThatSendsNoGameIdIsClosedWith1008)
{
    RunningServer server({"--handshake-timeout", "0.5"});
    ASSERT_NE(server.endpoint.port(), 0);
    TestClient silent(server.endpoint);
    // The handshake itself succeeds, which shows that the 0.5 s also bound the wait for the game
    // id that should follow it.
    ASSERT_FALSE(silent.handshake_error());
    const std::string address = text_of(silent.socket().local_endpoint());

    EXPECT_EQ(silent.receive(), "closed 1008 no game id");
    EXPECT_EQ(server.process.wait_for_line("refused " + address), "refused " + address + ": no game id within 0.5 s");
}

TEST(ServerProcess, AConnectionClosedBeforeItsFirstByteIsCountedButNotLogged)
{
    // One thread: a status line comes before or after a connection's end, never during it.
    RunningServer server({"--stats-interval", "0.2", "--threads", "1"});
    ASSERT_NE(server.endpoint.port(), 0);
    net::io_context ioc;
    // Uses the plain blocking calls and returns the address the server saw, taken while the socket
    // is still open. Empty text sends nothing at all, so the server meets a connection that ends
    // without a byte.
    auto connect_and_close = [&](std::string_view sent) {
        tcp::socket socket(ioc);
        socket.connect(server.endpoint);
        net::write(socket, net::buffer(sent));
        const std::string peer = text_of(socket.local_endpoint());
        socket.close();
        return peer;
    };

    const std::string probe = connect_and_close("");
    ASSERT_FALSE(server.process
                     .wait_for_line("stats: games 0, players 0, connections 0, exchanges/s 0.0, refused: bad_game_id 0, "
                                    "no_game_id 0, game_full 0, too_many_connections 0, too_many_from_address 0, "
                                    "handshake_failed 1,")
                     .empty())
        << server.process.err();
    // A request cut short is still a handshake that failed, and says so; its line comes after
    // any the probe had.
    const std::string cut_short = connect_and_close("GET / HTTP/1.1\r\n");
    EXPECT_EQ(server.process.wait_for_line("refused " + cut_short), "refused " + cut_short + ": handshake: partial message");
    // Checked last: the later connection's line has arrived by now, so a line about the probe
    // would already be in the text.
    EXPECT_EQ(server.process.err().find(probe), std::string::npos) << server.process.err();
}

TEST(ServerProcess, AStandardErrorThatBlocksOrBreaksHoldsNoGame)
{
    auto check = [](bool reader_exits, std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        RunningServer server({});
        ASSERT_NE(server.endpoint.port(), 0);
        // The two ways differ for the server: a pipe that is open but unread makes its writes
        // block once full, and a pipe without a reader makes them fail.
        if (reader_exits)
            server.process.close_err();
        else
            server.process.stop_reading_err();

        // Each a refused handshake and a log line: far more than a pipe holds.
        net::io_context ioc;
        // Each socket is closed at the end of its round, so the refused connections do not pile up
        // on this side.
        for (int i = 0; i < 3000; ++i) {
            tcp::socket socket(ioc);
            ASSERT_FALSE(run_bounded(ioc, socket, [&](auto done) { socket.async_connect(server.endpoint, done); }));
            // The 5 leaves out the zero that ends the literal, which a buffer made from the array
            // alone would send as a sixth byte.
            ASSERT_FALSE(run_bounded(ioc, socket, [&](auto done) { net::async_write(socket, net::buffer("x\r\n\r\n", 5), done); }));
        }
        TestClient witness(server.endpoint);
        // Player 1 of a new game: none of the 3000 before it joined, and the server still answers
        // after all those log lines.
        EXPECT_EQ(witness.exchange("5"), "(1)350:250");
        // Writing to a pipe without a reader raises SIGPIPE, which by default ends a process, so
        // the server must have outlived that in the second case.
        EXPECT_TRUE(server.process.running());
    };
    check(false);
    check(true);
}

} // namespace
