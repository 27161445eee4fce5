#include "log_stamp.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace tarnholt::server {

std::string log_stamp(std::chrono::system_clock::time_point when)
{
    const auto since_epoch = when.time_since_epoch();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::system_clock::time_point(std::chrono::floor<std::chrono::seconds>(since_epoch)));
    const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(since_epoch).count() % 1000;
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", utc.tm_year + 1900, utc.tm_mon + 1,
        utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(milliseconds));
    return text;
}

bool is_journal(std::optional<std::string_view> journal_stream, std::uint64_t device, std::uint64_t inode)
{
    return journal_stream && *journal_stream == std::to_string(device) + ":" + std::to_string(inode);
}

std::string log_stamp_now()
{
    static const bool journal = [] {
        struct stat status{};
        const char* variable = std::getenv("JOURNAL_STREAM");
        if (variable == nullptr || fstat(STDERR_FILENO, &status) != 0)
            return false;
        return is_journal(variable, status.st_dev, status.st_ino);
    }();
    return journal ? std::string() : log_stamp(std::chrono::system_clock::now());
}

} // namespace tarnholt::server
