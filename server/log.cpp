#include "log.hpp"

#include "log_stamp.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace tarnholt::server {

namespace {

// About a megabyte of lines: far more than a burst of refused connections writes before the
// writer catches up, and little enough to keep.
constexpr std::size_t queue_limit = 8192;

class LogQueue {
public:
    LogQueue()
    {
        // The writer takes no signal, so SIGINT and SIGTERM reach a thread that runs the server's
        // handlers. One given to a writer asleep for want of lines could wait with it: under
        // ThreadSanitizer, which holds a signal until its thread runs again, a stop was lost so.
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);
        std::thread([this] { write_forever(); }).detach();
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }

    void push(std::string_view line)
    {
        {
            const std::lock_guard lock(mutex_);
            if (lines_.size() >= queue_limit) {
                ++unreported_;
                dropped_.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            // Stamped as it happens, not as the writer gets to it.
            lines_.push_back(log_stamp_now().append(line));
        }
        wake_.notify_one();
    }

    std::uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

    bool flush(std::chrono::steady_clock::duration limit)
    {
        std::unique_lock lock(mutex_);
        return written_.wait_for(lock, limit, [this] { return lines_.empty() && !writing_; });
    }

private:
    void write_forever()
    {
        // Named, so that `top -H` and the tests can tell it from the server's own threads.
        pthread_setname_np(pthread_self(), "tarnholt-log");
        for (;;) {
            std::vector<std::string> batch;
            std::uint64_t dropped = 0;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !lines_.empty(); });
                batch.swap(lines_);
                dropped = std::exchange(unreported_, 0);
                writing_ = true;
            }
            std::string text;
            for (const std::string& line : batch)
                text.append(line).push_back('\n');
            // The lines dropped came after those queued before them.
            if (dropped > 0)
                text.append(log_stamp_now() + "dropped " + std::to_string(dropped) + " log lines\n");
            const bool written = write_all(text);
            {
                const std::lock_guard lock(mutex_);
                if (!written) {
                    unreported_ += batch.size();
                    dropped_.fetch_add(batch.size(), std::memory_order_relaxed);
                }
                writing_ = false;
            }
            written_.notify_all();
        }
    }

    // Blocks as long as standard error does: only this thread waits for it.
    static bool write_all(std::string_view text)
    {
        while (!text.empty()) {
            const ssize_t wrote = ::write(STDERR_FILENO, text.data(), text.size());
            if (wrote > 0) {
                text.remove_prefix(static_cast<std::size_t>(wrote));
            } else if (wrote < 0 && errno == EAGAIN) {
                // Someone made standard error non-blocking: wait for room instead of spinning.
                pollfd room{STDERR_FILENO, POLLOUT, 0};
                ::poll(&room, 1, 100);
            } else if (wrote < 0 && errno != EINTR) {
                return false;
            }
        }
        return true;
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable written_;
    std::vector<std::string> lines_;
    std::uint64_t unreported_ = 0;
    bool writing_ = false;
    std::atomic<std::uint64_t> dropped_{0};
};

// Never destroyed: at exit, the writer may still be blocked on a standard error nobody reads,
// and the process must end all the same.
LogQueue& queue()
{
    static LogQueue* const instance = new LogQueue;
    return *instance;
}

} // namespace

void log_line(std::string_view line)
{
    queue().push(line);
}

std::uint64_t log_lines_dropped()
{
    return queue().dropped();
}

bool flush_log(std::chrono::steady_clock::duration limit)
{
    return queue().flush(limit);
}

} // namespace tarnholt::server
