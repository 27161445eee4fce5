/*
 * Keeps the Agones sidecar informed from two threads that share one mutex and one condition
 * variable. Calls from the server change the plan and wake the threads; the worker asks the plan
 * what to send, sends it with the mutex released and hands the outcome back, while the pinger
 * sends health requests on its own schedule. Both threads pass their outcomes through note, and
 * both end once the destructor sets the stop flag.
 */
#include "agones_sdk.hpp"

#include "agones_request.hpp"
#include "log.hpp"

#include <cstdlib>
#include <charconv>

namespace tarnholt::server::agones {

namespace net = boost::asio;
using tcp = net::ip::tcp;

std::optional<tcp::endpoint> sidecar_from_environment()
{
    const char* text = std::getenv("AGONES_SDK_HTTP_PORT");
    std::uint16_t port = 9358;
    if (text) {
        const std::string_view value(text);
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
        // The whole value must be a number: "9358x" stops before the end and "70000" does not fit
        // 16 bits, so both are refused. 0 parses, hence its own test.
        if (ec != std::errc{} || end != value.data() + value.size() || port == 0)
            return std::nullopt;
    }
    return tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), port);
}

// The threads run as soon as they are constructed, so they must stay the last members declared:
// everything they touch is initialised before them.
Sdk::Sdk(const tcp::endpoint& sidecar, Plan::Options options)
    : sidecar_(sidecar)
    , plan_(options)
    , pinger_([this] { ping(); })
    , worker_([this] { work(); })
{
}

Sdk::~Sdk()
{
    {
        const std::lock_guard lock(mutex_);
        // Set under the mutex, so that a thread between testing the flag and starting to wait
        // cannot miss the notification.
        stopping_ = true;
    }
    changed_.notify_all();
    pinger_.join();
    worker_.join();
}

void Sdk::listening(const tcp::endpoint&)
{
    const std::lock_guard lock(mutex_);
    plan_.listening();
    changed_.notify_all();
}

void Sdk::game_started(std::uint32_t id)
{
    const std::lock_guard lock(mutex_);
    plan_.game_started(id);
    changed_.notify_all();
}

void Sdk::game_ended(std::uint32_t id)
{
    const std::lock_guard lock(mutex_);
    plan_.game_ended(id);
    changed_.notify_all();
}

void Sdk::players(std::uint64_t count)
{
    const std::lock_guard lock(mutex_);
    plan_.players(count, Clock::now());
    changed_.notify_all();
}

SdkStatus Sdk::status() const
{
    const std::lock_guard lock(mutex_);
    SdkStatus status{.ready = plan_.ready(), .ping_age = std::nullopt, .failures = failures_};
    // The age is taken at the moment of asking, so it keeps growing while pings fail.
    if (last_ping_)
        status.ping_age = Clock::now() - *last_ping_;
    return status;
}

void Sdk::report(StatsSnapshot& snapshot) const
{
    const SdkStatus now = status();
    snapshot.agones = AgonesSnapshot{.ready = now.ready,
        .ping_age_seconds = now.ping_age ? std::optional(std::chrono::duration<double>(*now.ping_age).count())
                                         : std::nullopt,
        .failures = now.failures};
}

void Sdk::note(const std::string& failure)
{
    if (!failure.empty())
        ++failures_;
    // The link hears of successes too, and decides whether an outcome deserves a line; failures_
    // counts each failure, logged or not.
    if (const std::optional<std::string> line = link_.record(failure))
        log_line(*line);
}

void Sdk::ping()
{
    net::io_context ioc;
    const Request health{Request::Kind::health};
    std::unique_lock lock(mutex_);
    // The first ping goes at once.
    Clock::time_point last_start = Clock::now() - ping_period;
    // True only when stopping. Notifications meant for the worker wake this wait too, but the
    // predicate sends it back to sleep until the ping is due.
    while (!changed_.wait_until(lock, next_ping(last_start, Clock::now()), [this] { return stopping_; })) {
        last_start = Clock::now();
        // Released while the request runs, or the server's calls would wait for the sidecar.
        lock.unlock();
        const std::string failure = failure_of(health, send(ioc, sidecar_, health, request_limit));
        lock.lock();
        if (failure.empty())
            last_ping_ = Clock::now();
        note(failure);
    }
}

void Sdk::work()
{
    net::io_context ioc;
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        const Plan::Next next = plan_.next(Clock::now());
        if (!next.request) {
            // With no time to wake at, only a notification ends the wait. Neither wait needs a
            // predicate: after any wakeup the loop asks the plan again.
            if (next.wake == Clock::time_point::max())
                changed_.wait(lock);
            else
                changed_.wait_until(lock, next.wake);
            continue;
        }
        lock.unlock();
        const std::string failure = failure_of(*next.request, send(ioc, sidecar_, *next.request, request_limit));
        lock.lock();
        // Events may have changed the plan during the request. Their notifications are not missed,
        // since the plan is asked again before the next wait.
        plan_.answered(*next.request, failure.empty() ? Outcome::done : Outcome::failed, Clock::now());
        if (failure.empty() && next.request->kind == Request::Kind::ready)
            log_line("agones: ready");
        if (failure.empty() && next.request->kind == Request::Kind::shutdown)
            log_line("agones: asked to be shut down, having had no player for the idle time");
        note(failure);
    }
}

} // namespace tarnholt::server::agones
