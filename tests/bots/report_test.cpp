// The bots' summary as it is printed: the text lines, and the JSON object read back by a JSON parser.

#include "report.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using namespace std::chrono_literals;
using namespace tarnholt::bots;
namespace json = boost::json;

// A run of 1,000 exchanges in 2 s: 900 of 100 us, 90 of 2 ms, 10 of 30 ms; three bots failed.
Summary a_summary()
{
    Summary summary;
    summary.elapsed_seconds = 2.0;
    summary.cpu_seconds = 0.25;
    // Of 1,000 sorted samples the 500th and 900th are still 100 us, the 990th is the last of 2 ms
    // and the 999th is one of 30 ms, so p90 and p99 each sit on the last sample of their group.
    for (int i = 0; i < 900; ++i)
        summary.latency.add(100us);
    for (int i = 0; i < 90; ++i)
        summary.latency.add(2ms);
    for (int i = 0; i < 10; ++i)
        summary.latency.add(30ms);
    // The counts add up to the three failed bots. The second text holds a quote, a backslash, a
    // control character and a newline, all of which JSON must escape. Both reports are expected to
    // put it first, although it is listed second here.
    summary.errors = {{"update: timed out", 2}, {"close: \"quoted\\\" \x01\n", 1}};
    summary.malformed = 4;
    summary.failed = 3;
    return summary;
}

Settings some_settings()
{
    // The run length and the number of games keep their defaults, which the tests expect to show
    // as 10 s and 1 game.
    Settings settings;
    settings.host = "a\"b\\c";
    settings.port = 50001;
    // The largest 32-bit unsigned value, which would come out negative if it passed through a
    // signed 32-bit type.
    settings.game_id = 4294967295;
    settings.bots = 20;
    settings.rate = 0;
    settings.threads = 2;
    return settings;
}

TEST(Report, TextLines)
{
    // The text report prints errors unescaped, so the newline inside the close error leaves an
    // empty line after it. CPU time is 0.25 s over 1,000 exchanges, or 250 us each.
    EXPECT_EQ(text_report(some_settings(), a_summary()),
        "exchanges: 1000 in 2.0 s, 500 per second\n"
        "round trip: p50 100 us, p90 100 us, p99 2000 us, p99.9 30000 us, max 30000 us\n"
        "bots' CPU: 250.00 us per exchange\n"
        "malformed replies: 4\n"
        "failed bots: 3 of 20\n"
        "  1 bot: close: \"quoted\\\" \x01\n\n"
        "  2 bots: update: timed out\n");
    EXPECT_EQ(what_runs(some_settings(), EngineKind::epoll),
        "tarnholt-bots: 20 bots in 1 game from 4294967295, each as fast as replies come, 2 threads on epoll, 10 s "
        "against a\"b\\c:50001");
    EXPECT_EQ(progress_line(3, 5000, 10, 0), "3 s: 5000 exchanges/s, 10 bots playing, 0 malformed");
}

TEST(Report, JsonIsOneObjectOnOneLine)
{
    const std::string text = json_report(some_settings(), EngineKind::io_uring, a_summary());
    // The first newline must be the last character, so the one inside the error text has to be
    // escaped.
    ASSERT_EQ(text.find('\n'), text.size() - 1);
    json::error_code ec;
    const json::value value = json::parse(text, ec);
    ASSERT_FALSE(ec) << ec.message() << " in " << text;
    const json::object& object = value.as_object();

    EXPECT_EQ(object.at("host"), "a\"b\\c");
    EXPECT_EQ(object.at("port"), 50001);
    EXPECT_EQ(object.at("game"), 4294967295);
    EXPECT_EQ(object.at("games"), 1);
    EXPECT_EQ(object.at("bots"), 20);
    EXPECT_EQ(object.at("rate"), 0);
    EXPECT_EQ(object.at("threads"), 2);
    EXPECT_EQ(object.at("engine"), "io_uring");
    EXPECT_EQ(object.at("seconds"), 10);
    // Converted before comparing, since a whole number may be parsed as an integer or as a double
    // depending on how it was written.
    EXPECT_EQ(json::value_to<double>(object.at("elapsed_seconds")), 2.0);
    EXPECT_EQ(object.at("exchanges"), 1000);
    EXPECT_EQ(json::value_to<double>(object.at("exchanges_per_second")), 500.0);
    EXPECT_EQ(object.at("round_trip_us"), (json::object{{"p50", 100}, {"p90", 100}, {"p99", 2000}, {"p99.9", 30000}, {"max", 30000}}));
    EXPECT_EQ(json::value_to<double>(object.at("cpu_seconds")), 0.25);
    EXPECT_EQ(json::value_to<double>(object.at("cpu_us_per_exchange")), 250.0);
    EXPECT_EQ(object.at("malformed"), 4);
    EXPECT_EQ(object.at("failed"), 3);
    EXPECT_EQ(object.at("errors"),
        (json::array{json::object{{"count", 1}, {"error", "close: \"quoted\\\" \x01\n"}},
            json::object{{"count", 2}, {"error", "update: timed out"}}}));
    // Matches the keys checked above, so a key added to the report fails here until it gets its
    // own check.
    EXPECT_EQ(object.size(), 18u);
}

TEST(Report, JsonOfARunWithoutExchanges)
{
    Summary summary;
    summary.elapsed_seconds = 0.5;
    summary.failed = 20;
    summary.errors = {{"connect: Connection refused", 20}};
    json::error_code ec;
    const json::value value = json::parse(json_report(some_settings(), EngineKind::epoll, summary), ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(value.at("exchanges"), 0);
    // With no exchanges there is nothing to divide by: the report must give 0, as JSON has no way
    // to write NaN or infinity.
    EXPECT_EQ(json::value_to<double>(value.at("cpu_us_per_exchange")), 0.0);
    EXPECT_EQ(value.at("round_trip_us"), (json::object{{"p50", 0}, {"p90", 0}, {"p99", 0}, {"p99.9", 0}, {"max", 0}}));
}

} // namespace
