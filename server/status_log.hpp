// Writes the status line to the log at a fixed interval until stopped.
#pragma once

#include "stats.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace tarnholt::server {

class StatusLog : public std::enable_shared_from_this<StatusLog> {
public:
    // `executor` must keep the handlers from overlapping (a strand); `read` takes a snapshot.
    StatusLog(boost::asio::any_io_executor executor, std::chrono::steady_clock::duration interval,
        std::function<StatsSnapshot()> read);

    void run();

    // Callable from any thread; no line is written after it.
    void stop();

private:
    void wait();
    void on_timer(boost::system::error_code ec);

    boost::asio::steady_timer timer_;
    const std::chrono::steady_clock::duration interval_;
    const std::function<StatsSnapshot()> read_;
    StatsSnapshot last_;
    std::chrono::steady_clock::time_point last_time_;
    bool stopped_ = false;
};

} // namespace tarnholt::server
