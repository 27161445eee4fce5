// Every wait of a connection is bounded, by one rule over time and one timer. The session says
// what it begins and when, arms its timer where this says, and asks this what ran out when the
// timer fires; nothing here reads a clock, so each rule is a table of times.
//
// Four waits are timed here: the opening handshake and then the game id, each by the handshake
// timeout; a reply's write, by the write timeout counted from the write's last progress; and every
// close, whoever starts it, by the close timeout. The fifth, a peer that vanished while its
// player stands idle, is the kernel's to find: keep-alive probes, whose settings are made here.
// The same timer also holds a command that came too soon (budget.hpp) until its turn.
#pragma once

#include <chrono>
#include <optional>

namespace tarnholt::server {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    enum class Wait { none, handshake, join, write, close, turn };

    struct Timeouts {
        Clock::duration handshake;
        Clock::duration write;
        Clock::duration close;
    };

    explicit Deadline(const Timeouts& timeouts)
        : timeouts_(timeouts)
    {
    }

    Wait waiting_for() const { return wait_; }

    // Begins the handshake, the wait for the game id, or a close, at `now`, and says when the timer
    // must fire. A close, once begun, is never replaced: then nothing changes.
    std::optional<Clock::time_point> begin(Wait wait, Clock::time_point now);

    // A reply's write begins at `now`. The time the timer must fire, unless it is set for a write
    // already: one timer serves a train of replies, and finds out for itself when it fires
    // whether a write is still pending.
    std::optional<Clock::time_point> write_begins(Clock::time_point now);
    // The write took bytes at `now`: it may wait the write timeout again from here.
    void progress(Clock::time_point now);
    // The reply is written.
    void written() { writing_ = false; }
    // A command waits for its turn, `at`: the time the timer must fire, unless a close is begun.
    // Nothing is written meanwhile, so no write deadline is lost.
    std::optional<Clock::time_point> hold_until(Clock::time_point at);

    struct Expiry {
        // What ran out; none when nothing did.
        Wait ran_out = Wait::none;
        // When to fire again, when something is still waited for.
        std::optional<Clock::time_point> again;
    };
    // The timer fired at `now`.
    Expiry expired(Clock::time_point now);

private:
    const Timeouts timeouts_;
    Wait wait_ = Wait::none;
    // When what is waited for runs out.
    Clock::time_point at_{};
    bool writing_ = false;
    Clock::time_point last_progress_{};
};

// How the kernel finds a peer that vanished without a word (a laptop shut, a network gone): after
// `idle` without data it probes every `interval`, and the connection ends once `probes` go
// unanswered; the user timeout ends one whose data goes unanswered as long. A player who merely
// stands still answers the probes from its kernel.
struct KeepAlive {
    std::chrono::seconds idle;
    std::chrono::seconds interval;
    int probes;
    std::chrono::milliseconds user_timeout;
};

// Nothing for an idle time of zero: no probes at all.
std::optional<KeepAlive> keep_alive(std::chrono::seconds idle);

} // namespace tarnholt::server
