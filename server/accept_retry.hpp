// What an acceptor does after a failed accept, written once for the game port and the metrics
// endpoint: the failure is typically a lack of file descriptors, so retrying at once would only
// spin; the next accept waits a tenth of a second.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <utility>

namespace tarnholt::server {

class AcceptRetry {
public:
    // `executor` is the acceptor's: the retry runs in turn with its other handlers.
    template <class Executor>
    explicit AcceptRetry(const Executor& executor)
        : timer_(executor)
    {
    }

    // Calls `accept` after the pause, unless cancelled first.
    template <class Accept>
    void after_failure(Accept&& accept)
    {
        timer_.expires_after(std::chrono::milliseconds(100));
        timer_.async_wait([accept = std::forward<Accept>(accept)](const boost::system::error_code& ec) mutable {
            if (!ec)
                accept();
        });
    }

    // Called as the acceptor closes, on its executor.
    void cancel() { timer_.cancel(); }

private:
    boost::asio::steady_timer timer_;
};

} // namespace tarnholt::server
