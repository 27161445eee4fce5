// The server's log: one line at a time on standard error.
#pragma once

#include "log_stamp.hpp"

#include <iostream>
#include <mutex>
#include <string_view>

namespace tarnholt::server {

// Sessions on different threads log at once; the lock keeps their lines whole. A log that drops
// lines counts them in log_lines_dropped (stats.hpp).
inline void log_line(std::string_view line)
{
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    std::cerr << log_stamp_now() << line << '\n';
}

} // namespace tarnholt::server
