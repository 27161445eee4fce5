// A connection's deadlines as tables of times: what the session begins when, where its timer is
// set, and what has run out when it fires.

#include "deadline.hpp"
#include "table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <source_location>
#include <sstream>
#include <string>

namespace {

using tarnholt::server::Deadline;
using Wait = Deadline::Wait;

// What happens to a connection at a time: a wait begins, a reply's write begins, takes bytes or
// ends, a command is held until this time, or the timer fires.
enum class Event { handshake, join, close, write, progress, written, hold, fire };

struct Step {
    double seconds;
    Event event;
};

const char* name(Wait wait)
{
    switch (wait) {
    case Wait::none:
        return "none";
    case Wait::handshake:
        return "handshake";
    case Wait::join:
        return "join";
    case Wait::write:
        return "write";
    case Wait::close:
        return "close";
    case Wait::turn:
        return "turn";
    }
    return "?";
}

// The handshake timeout 10 s, the write timeout 2 s, the close timeout 3 s. The trace lists, in
// turn, "arm T" for every time the timer is set to T seconds, and for every firing what ran out,
// "again T" or "none".
std::string trace(std::initializer_list<Step> steps)
{
    const Deadline::Clock::time_point start;
    auto at = [&start](double seconds) {
        return start + std::chrono::duration_cast<Deadline::Clock::duration>(std::chrono::duration<double>(seconds));
    };
    auto seconds = [&start](Deadline::Clock::time_point time) { return std::chrono::duration<double>(time - start).count(); };
    Deadline deadline({std::chrono::seconds(10), std::chrono::seconds(2), std::chrono::seconds(3)});
    std::ostringstream out;
    auto armed = [&](std::optional<Deadline::Clock::time_point> time) {
        if (time)
            out << "arm " << seconds(*time) << ", ";
    };
    for (const Step& step : steps) {
        const Deadline::Clock::time_point now = at(step.seconds);
        switch (step.event) {
        case Event::handshake:
            armed(deadline.begin(Wait::handshake, now));
            break;
        case Event::join:
            armed(deadline.begin(Wait::join, now));
            break;
        case Event::close:
            armed(deadline.begin(Wait::close, now));
            break;
        case Event::write:
            armed(deadline.write_begins(now));
            break;
        case Event::progress:
            deadline.progress(now);
            break;
        case Event::written:
            deadline.written();
            break;
        case Event::hold:
            armed(deadline.hold_until(now));
            break;
        case Event::fire: {
            const Deadline::Expiry expiry = deadline.expired(now);
            if (expiry.again)
                out << "again " << seconds(*expiry.again) << ", ";
            else
                out << name(expiry.ran_out) << ", ";
            break;
        }
        }
    }
    std::string text = out.str();
    return text.substr(0, text.size() - 2);
}

void check(std::initializer_list<Step> steps, std::string_view expected,
    std::source_location where = std::source_location::current())
{
    const tarnholt::test::Row row(where);
    EXPECT_EQ(trace(steps), expected);
}

TEST(Deadline, EachWaitRunsOutAfterItsTimeout)
{
    using enum Event;
    // The handshake, and the game id after it, each get the whole handshake timeout.
    check({{0, handshake}, {10, fire}}, "arm 10, handshake");
    check({{0, handshake}, {4, join}, {10, fire}, {14, fire}}, "arm 10, arm 14, none, join");
    // The welcome ends the wait for the game id.
    check({{0, join}, {1, write}, {1, written}, {10, fire}}, "arm 10, arm 3, none");
    check({{0, close}, {3, fire}}, "arm 3, close");
    // A close, once begun, is never replaced, and nothing outlasts it.
    check({{0, join}, {1, close}, {2, write}, {2, handshake}, {4, fire}}, "arm 10, arm 4, close");
}

TEST(Deadline, AWriteRunsOutTheWriteTimeoutAfterItsLastProgress)
{
    using enum Event;
    check({{0, write}, {2, fire}}, "arm 2, write");
    // Progress just before the timer fires gives the write its timeout from then, not a whole
    // timeout more from the firing.
    check({{0, write}, {1.5, progress}, {2, fire}, {3.5, fire}}, "arm 2, again 3.5, write");
    check({{0, write}, {1, progress}, {2, fire}, {2.9, progress}, {3, fire}, {4.8, progress}, {4.9, fire}, {6.8, fire}},
        "arm 2, again 3, again 4.9, again 6.8, write");
    // A train of replies costs one timer, which lapses once nothing is being written.
    check({{0, write}, {0.1, written}, {1, write}, {1.1, written}, {2, fire}}, "arm 2, none");
    check({{0, write}, {0.1, written}, {2, fire}, {5, write}, {7, fire}}, "arm 2, none, arm 7, write");
    // The next reply of a train starts its own count.
    check({{0, write}, {0.1, written}, {1.5, write}, {2, fire}, {3.4, fire}, {3.5, fire}}, "arm 2, again 3.5, none, write");
}

TEST(Deadline, AHeldCommandsTurnTakesTheTimerBetweenWrites)
{
    using enum Event;
    check({{0.5, hold}, {0.5, fire}}, "arm 0.5, turn");
    // Held after a reply is written: its answer's write is timed afresh, not by the timer the
    // turn took over.
    check({{0, write}, {0.1, written}, {0.5, hold}, {0.5, fire}, {0.5, write}, {2.5, fire}},
        "arm 2, arm 0.5, turn, arm 2.5, write");
    // A close ends the wait for a turn, and is not replaced by one.
    check({{0.5, hold}, {0.2, close}, {0.5, hold}, {3.2, fire}}, "arm 0.5, arm 3.2, close");
}

TEST(Deadline, KeepAliveGivesUpOnASilentPeerAMinuteAfterItsIdleTime)
{
    auto check = [](int idle, int user_timeout_seconds, std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        const std::optional<tarnholt::server::KeepAlive> settings = tarnholt::server::keep_alive(std::chrono::seconds(idle));
        ASSERT_TRUE(settings);
        EXPECT_EQ(settings->idle, std::chrono::seconds(idle));
        EXPECT_EQ(settings->interval, std::chrono::seconds(10));
        EXPECT_EQ(settings->probes, 6);
        EXPECT_EQ(settings->user_timeout, std::chrono::seconds(user_timeout_seconds));
    };
    check(1, 61);
    check(60, 120);
    check(32767, 32827);
    EXPECT_FALSE(tarnholt::server::keep_alive(std::chrono::seconds(0))) << "no probes at all";
}

} // namespace
