/*
 * Takes a first snapshot, then waits, logs the change since the last snapshot and waits again. Its
 * state is touched only on the timer's executor, which run() and stop() hand their work to, so
 * there is no lock.
 */
#include "status_log.hpp"

#include "log.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace tarnholt::server {

namespace net = boost::asio;

StatusLog::StatusLog(net::any_io_executor executor, std::chrono::steady_clock::duration interval,
    std::function<StatsSnapshot()> read)
    : timer_(std::move(executor))
    , interval_(interval)
    , read_(std::move(read))
{
}

void StatusLog::run()
{
    net::dispatch(timer_.get_executor(), [self = shared_from_this()] {
        self->last_ = self->read_();
        self->last_time_ = std::chrono::steady_clock::now();
        self->wait();
    });
}

void StatusLog::stop()
{
    net::post(timer_.get_executor(), [self = shared_from_this()] {
        // cancel() cannot recall a wait that has already expired and whose handler is queued
        // without an error; the flag stops that one.
        self->stopped_ = true;
        self->timer_.cancel();
    });
}

void StatusLog::wait()
{
    timer_.expires_after(interval_);
    // The handler's reference keeps the object alive while it waits.
    timer_.async_wait([self = shared_from_this()](boost::system::error_code ec) { self->on_timer(ec); });
}

void StatusLog::on_timer(boost::system::error_code ec)
{
    if (ec || stopped_)
        return;
    const StatsSnapshot now = read_();
    // The rate is over the time that really passed, which a busy server may stretch.
    const auto now_time = std::chrono::steady_clock::now();
    log_line(status_line(last_, now, std::chrono::duration<double>(now_time - last_time_).count()));
    last_ = now;
    last_time_ = now_time;
    wait();
}

} // namespace tarnholt::server
