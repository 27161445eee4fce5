/*
 * Turns the waits of a connection into times for a single timer. Beginning a wait stores its kind
 * and its end; when the timer fires, expired reports the wait that ran out, a later time to fire
 * at, or nothing. Once a close has begun, no later call replaces it.
 */
#include "deadline.hpp"

namespace tarnholt::server {

std::optional<Deadline::Clock::time_point> Deadline::begin(Wait wait, Clock::time_point now)
{
    if (wait_ == Wait::close)
        return std::nullopt;
    wait_ = wait;
    switch (wait) {
    case Wait::none:
        return std::nullopt;
    case Wait::handshake:
    case Wait::join:
        at_ = now + timeouts_.handshake;
        break;
    case Wait::write:
        at_ = now + timeouts_.write;
        break;
    case Wait::close:
        at_ = now + timeouts_.close;
        break;
    case Wait::turn:
        // A turn is a time, not a timeout from now.
        return hold_until(now);
    }
    return at_;
}

std::optional<Deadline::Clock::time_point> Deadline::hold_until(Clock::time_point at)
{
    if (wait_ == Wait::close)
        return std::nullopt;
    wait_ = Wait::turn;
    at_ = at;
    return at_;
}

std::optional<Deadline::Clock::time_point> Deadline::write_begins(Clock::time_point now)
{
    if (wait_ == Wait::close)
        return std::nullopt;
    writing_ = true;
    last_progress_ = now;
    // The timer is already armed for a write, perhaps an earlier one; expired takes the new start
    // into account through last_progress_.
    if (wait_ == Wait::write)
        return std::nullopt;
    return begin(Wait::write, now);
}

void Deadline::progress(Clock::time_point now)
{
    if (writing_)
        last_progress_ = now;
}

Deadline::Expiry Deadline::expired(Clock::time_point now)
{
    // Set anew since: a later firing decides.
    if (now < at_)
        return {};
    if (wait_ == Wait::write) {
        // written only clears writing_, so the end of the wait is noticed here, and the next write
        // arms the timer again.
        if (!writing_) {
            wait_ = Wait::none;
            return {};
        }
        // With a write timeout of 10 s, a write begun at 0 that progressed at 7 fires at 10 and is
        // given until 17.
        if (now < last_progress_ + timeouts_.write) {
            at_ = last_progress_ + timeouts_.write;
            return {Wait::none, at_};
        }
    }
    return {wait_, std::nullopt};
}

std::optional<KeepAlive> keep_alive(std::chrono::seconds idle)
{
    if (idle == std::chrono::seconds::zero())
        return std::nullopt;
    KeepAlive settings{idle, std::chrono::seconds(10), 6, {}};
    // An idle time of 60 s gives 60 + 10 * 6 = 120 s, stored as 120000 ms.
    settings.user_timeout = idle + settings.interval * settings.probes;
    return settings;
}

} // namespace tarnholt::server
