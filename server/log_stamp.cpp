/*
 * Builds the prefix of a log line. log_stamp_now() settles on its first call whether a time is
 * needed and keeps that answer; log_stamp() and is_journal() depend on their arguments alone.
 */
#include "log_stamp.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>

namespace tarnholt::server {

std::string log_stamp(std::chrono::system_clock::time_point when)
{
    // Whole seconds and milliseconds must split at the same point: 1.5 s before 1970 gives second
    // -2 and 500 ms.
    const auto second = std::chrono::floor<std::chrono::seconds>(when);
    const std::time_t seconds = std::chrono::system_clock::to_time_t(second);
    // In [0, 999], before 1970 too: the floor above rounds down, never toward zero.
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(when - second).count();
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    // Three digits: 42 ms is ".042".
    return std::string(text, length) + "." + std::to_string(1000 + milliseconds).substr(1) + "Z ";
}

bool is_journal(std::optional<std::string_view> journal_stream, std::uint64_t device, std::uint64_t inode)
{
    return journal_stream && *journal_stream == std::to_string(device) + ":" + std::to_string(inode);
}

std::string log_stamp_now()
{
    // Worked out once, by whichever thread logs first; the others wait for it.
    static const bool journal = [] {
        struct stat status{};
        const char* variable = std::getenv("JOURNAL_STREAM");
        // Checked first, since a string_view cannot be made from a null pointer.
        if (variable == nullptr || fstat(STDERR_FILENO, &status) != 0)
            return false;
        return is_journal(variable, status.st_dev, status.st_ino);
    }();
    return journal ? std::string() : log_stamp(std::chrono::system_clock::now());
}

} // namespace tarnholt::server
