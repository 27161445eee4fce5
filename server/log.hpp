// The server's log: one line at a time on standard error.
#pragma once

#include <iostream>
#include <mutex>
#include <string_view>

namespace tarnholt::server {

// Sessions on different threads log at once; the lock keeps their lines whole.
inline void log_line(std::string_view line)
{
    static std::mutex mutex;
    const std::lock_guard lock(mutex);
    std::cerr << line << '\n';
}

} // namespace tarnholt::server
