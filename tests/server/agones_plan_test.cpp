// The SDK client's decisions with the time passed in: what goes over the wire, which answers count
// as done, the backoff, the order of the requests, the counter's pace and the idle shutdown.

#include "agones_plan.hpp"
#include "table.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace tarnholt::server::agones;
using namespace std::chrono_literals;
using Kind = Request::Kind;
using tarnholt::test::Row;

const Clock::time_point t0 = Clock::time_point() + 1000s;

TEST(AgonesPlan, RequestsOnTheWire)
{
    auto check = [](Request request, std::string_view verb, std::string_view path, std::string_view json,
                     std::source_location where = std::source_location::current()) {
        const Row row(where);
        EXPECT_EQ(method(request), verb);
        EXPECT_EQ(target(request), path);
        EXPECT_EQ(body(request), json);
    };
    check({Kind::ready}, "POST", "/ready", "{}");
    check({Kind::health}, "POST", "/health", "{}");
    check({Kind::shutdown}, "POST", "/shutdown", "{}");
    check({Kind::add_game, 7}, "POST", "/v1beta1/lists/games:addValue", R"({"value":"7"})");
    check({Kind::remove_game, 4294967295}, "POST", "/v1beta1/lists/games:removeValue", R"({"value":"4294967295"})");
    check({Kind::players, 18446744073709551615u}, "PATCH", "/v1beta1/counters/players",
        R"({"count":"18446744073709551615"})");
}

TEST(AgonesPlan, WhichAnswersCountAsDone)
{
    auto check = [](Kind kind, unsigned status, std::string_view answer, Outcome expected,
                     std::source_location where = std::source_location::current()) {
        const Row row(where);
        EXPECT_EQ(outcome_of(Request{kind, 7}, status, answer), expected);
    };
    const std::string_view exists = R"({"code":2,"message":"already exists. Value: 7 already in List: games","details":[]})";
    const std::string_view missing = R"({"code": 2, "message" : "not found. Value: 7 not in List: games"})";
    check(Kind::health, 200, "{}", Outcome::done);
    check(Kind::ready, 204, "", Outcome::done);
    check(Kind::add_game, 500, exists, Outcome::done);
    check(Kind::remove_game, 500, missing, Outcome::done);
    // Only for the change it answers: a removal told "already exists." was not done.
    check(Kind::remove_game, 500, exists, Outcome::failed);
    check(Kind::add_game, 500, missing, Outcome::failed);
    check(Kind::add_game, 500, R"({"message":"out of range. No available capacity."})", Outcome::failed);
    check(Kind::add_game, 503, exists, Outcome::failed);
    check(Kind::health, 400, R"({"message":"unexpected end of JSON input"})", Outcome::failed);
    check(Kind::players, 500, "<html>proxy error</html>", Outcome::failed);
}

TEST(AgonesPlan, ErrorMessage)
{
    auto check = [](std::string_view answer, std::string_view expected,
                     std::source_location where = std::source_location::current()) {
        const Row row(where);
        EXPECT_EQ(error_message(answer), expected);
    };
    check(R"({"code":2,"message":"not found. x"})", "not found. x");
    check(R"({"message" :	"a \"quoted\" word"})", R"(a "quoted" word)");
    check(R"({"message":"cut)", "cut");
    check(R"({"message":"ends in \)", "ends in ");
    check(R"({"message":7})", "");
    check(R"({"message")", "");
    check("", "");
}

TEST(AgonesPlan, BackoffIsBounded)
{
    const std::vector<std::pair<unsigned, Clock::duration>> table = {
        {0, 0ms}, {1, 100ms}, {2, 200ms}, {3, 400ms}, {6, 3200ms}, {7, 5s}, {40, 5s}, {4'000'000'000u, 5s}};
    for (const auto& [failures, expected] : table)
        EXPECT_EQ(backoff(failures), expected) << failures << " failures";
}

TEST(AgonesPlan, PingsKeepTheirPeriodWithoutBursts)
{
    EXPECT_EQ(next_ping(t0, t0), t0 + 2s);
    EXPECT_EQ(next_ping(t0, t0 + 1500ms), t0 + 2s);
    // A ping that took longer than a period: the next goes at once, and only one.
    EXPECT_EQ(next_ping(t0, t0 + 7s), t0 + 7s);
}

// A plan driven by a script of events and answers, one step a row.
struct Step {
    Clock::duration at;
    enum class Event { none, listening, started, ended, players, answer_done, answer_failed } event;
    std::uint64_t value = 0;
    // What next() says after the event: the request, or nothing and when to wake.
    std::optional<Request> request{};
    Clock::duration wake = Clock::duration::max();
};

void walk(Plan::Options options, const std::vector<Step>& steps, std::source_location where = std::source_location::current())
{
    const Row row(where);
    Plan plan(options);
    // The request under way: one at a time, as the SDK's thread makes them.
    std::optional<Request> asked;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        const Clock::time_point now = t0 + step.at;
        switch (step.event) {
        case Step::Event::none: break;
        case Step::Event::listening: plan.listening(); break;
        case Step::Event::started: plan.game_started(static_cast<std::uint32_t>(step.value)); break;
        case Step::Event::ended: plan.game_ended(static_cast<std::uint32_t>(step.value)); break;
        case Step::Event::players: plan.players(step.value, now); break;
        case Step::Event::answer_done:
        case Step::Event::answer_failed:
            ASSERT_TRUE(asked) << "step " << i << " answers nothing";
            plan.answered(*asked, step.event == Step::Event::answer_done ? Outcome::done : Outcome::failed, now);
            asked.reset();
            break;
        }
        const Plan::Next next = plan.next(now);
        EXPECT_EQ(next.request, step.request) << "step " << i;
        if (!next.request) {
            const Clock::time_point wake = step.wake == Clock::duration::max() ? Clock::time_point::max() : t0 + step.wake;
            EXPECT_EQ(next.wake, wake) << "step " << i;
        }
        if (!asked)
            asked = next.request;
    }
}

using E = Step::Event;

TEST(AgonesPlan, ReadyOnlyOnceListeningAndBeforeAnythingElse)
{
    walk({}, {
        {0s, E::started, 7},
        {0s, E::players, 1},
        {1s, E::listening, 0, Request{Kind::ready}},
        {1s, E::answer_failed, 0, std::nullopt, 1100ms},
        {1100ms, E::none, 0, Request{Kind::ready}},
        {1200ms, E::answer_done, 0, Request{Kind::add_game, 7}},
        {1300ms, E::answer_done, 0, Request{Kind::players, 1}},
        {1400ms, E::answer_done, 0, std::nullopt},
    });
}

TEST(AgonesPlan, TheListFollowsTheGames)
{
    walk({}, {
        {0s, E::listening, 0, Request{Kind::ready}},
        // A game that starts and ends while another request is under way costs none.
        {0s, E::started, 8, Request{Kind::ready}},
        {0s, E::ended, 8, Request{Kind::ready}},
        {0s, E::answer_done, 0, Request{Kind::players, 0}},
        {0s, E::answer_done},
        {0s, E::started, 7, Request{Kind::add_game, 7}},
        // The game ends while it is being added: once added, it is removed.
        {0s, E::ended, 7},
        {0s, E::answer_done, 0, Request{Kind::remove_game, 7}},
        {0s, E::answer_done},
        // Failures back off, doubling, and the work waits behind them.
        {2s, E::started, 9, Request{Kind::add_game, 9}},
        {2s, E::answer_failed, 0, std::nullopt, 2100ms},
        {2100ms, E::none, 0, Request{Kind::add_game, 9}},
        {2100ms, E::answer_failed, 0, std::nullopt, 2300ms},
        {2200ms, E::started, 10, std::nullopt, 2300ms},
        {2300ms, E::none, 0, Request{Kind::add_game, 9}},
        {2300ms, E::answer_done, 0, Request{Kind::add_game, 10}},
        {2300ms, E::answer_done},
    });
}

TEST(AgonesPlan, TheCounterAtMostOnceASecondWhenItChanged)
{
    walk({}, {
        {0s, E::listening, 0, Request{Kind::ready}},
        // The first count goes at once, zero too: a restarted container's counter starts over.
        {0s, E::answer_done, 0, Request{Kind::players, 0}},
        {0s, E::answer_done},
        {300ms, E::players, 1, std::nullopt, 1s},
        {600ms, E::players, 2, std::nullopt, 1s},
        {1s, E::none, 0, Request{Kind::players, 2}},
        {1100ms, E::answer_done, 0, std::nullopt},
        // Back to what was sent before the second is over: nothing to send.
        {1500ms, E::players, 3, std::nullopt, 2100ms},
        {1800ms, E::players, 2},
        {5s, E::players, 1, Request{Kind::players, 1}},
        {5s, E::answer_failed, 0, std::nullopt, 5100ms},
        {5100ms, E::none, 0, Request{Kind::players, 1}},
    });
}

TEST(AgonesPlan, IdleShutdownAfterTheLastPlayerLeft)
{
    const std::vector<Step> start = {
        {0s, E::listening, 0, Request{Kind::ready}},
        {0s, E::answer_done, 0, Request{Kind::players, 0}},
        {0s, E::answer_done},
    };
    auto with = [&start](std::vector<Step> rest) {
        rest.insert(rest.begin(), start.begin(), start.end());
        return rest;
    };
    // Never before a player came, however long the server waits.
    walk({.idle_shutdown = 30s}, with({{1000s, E::none}}));
    walk({.idle_shutdown = 30s}, with({
        {10s, E::players, 1, Request{Kind::players, 1}},
        {10s, E::answer_done},
        {20s, E::players, 0, Request{Kind::players, 0}},
        {20s, E::answer_done, 0, std::nullopt, 50s},
        // A player who comes and goes starts the wait over.
        {40s, E::players, 1, Request{Kind::players, 1}},
        {40s, E::answer_done},
        {45s, E::players, 0, Request{Kind::players, 0}},
        {45s, E::answer_done, 0, std::nullopt, 75s},
        {75s, E::none, 0, Request{Kind::shutdown}},
        {75s, E::answer_failed, 0, std::nullopt, 75100ms},
        {75100ms, E::none, 0, Request{Kind::shutdown}},
        // Once asked, nothing more.
        {75100ms, E::answer_done},
        {80s, E::started, 3},
    }));
    // Off: never.
    walk({}, with({
        {10s, E::players, 1, Request{Kind::players, 1}},
        {10s, E::answer_done},
        {20s, E::players, 0, Request{Kind::players, 0}},
        {20s, E::answer_done},
        {100000s, E::none},
    }));
}

TEST(AgonesPlan, TheLinkIsLoggedOnlyWhenItChanges)
{
    Link link;
    EXPECT_EQ(link.record("Connection refused"),
        "agones: the SDK sidecar does not answer (Connection refused); trying again with a backoff");
    EXPECT_EQ(link.record("Connection refused"), std::nullopt);
    EXPECT_EQ(link.record("HTTP 503"), std::nullopt);
    EXPECT_EQ(link.record(""), "agones: the SDK sidecar answers again after 3 failed requests");
    EXPECT_EQ(link.record(""), std::nullopt);
    EXPECT_EQ(link.record("The socket was closed due to a timeout"),
        "agones: the SDK sidecar does not answer (The socket was closed due to a timeout); trying again with a backoff");
    EXPECT_EQ(Link().record(""), "agones: the SDK sidecar answers");
}

} // namespace
