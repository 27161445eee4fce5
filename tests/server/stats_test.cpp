// The operator's view without a server: the status line and the Prometheus text made from fixed
// snapshots, the answer-time buckets, and the log's time stamp.

#include "log_stamp.hpp"
#include "prometheus_text.hpp"
#include "stats.hpp"
#include "table.hpp"

#include <gtest/gtest.h>

#include <source_location>
#include <string>

namespace {

using namespace std::chrono_literals;
using tarnholt::server::AgonesSnapshot;
using tarnholt::server::Refusal;
using tarnholt::server::Stats;
using tarnholt::server::StatsSnapshot;

// Two games, five players, six connections; 3 answers within 10 us, 1 within 1 ms and 1 over a
// second; a refusal of two kinds and one dropped line.
StatsSnapshot busy()
{
    StatsSnapshot now;
    now.games = 2;
    now.players = 5;
    now.connections = 6;
    // The entries follow the order in which the status line and the Prometheus text name the
    // reasons: 2 for bad_game_id, 1 for game_full, 4 for failed_before_join. A reason inserted in
    // the middle shifts these numbers.
    now.refusals = {2, 0, 1, 0, 0, 0, 4};
    now.log_lines_dropped = 1;
    // Each entry counts its own bucket alone, and adding up is left to the Prometheus text: index
    // 0 is the 10 us bucket, index 6 the 1 ms one, and the last has no upper bound. Together 3 + 1
    // + 1 gives the 5 exchanges the tests expect.
    now.answers[0] = 3;
    now.answers[6] = 1;
    now.answers.back() = 1;
    // The sum is set by hand, independent of the buckets. Its nine decimals show that the text
    // loses no nanosecond when it turns this into 1.234567891 seconds.
    now.answer_nanoseconds = 1'234'567'891;
    return now;
}

TEST(StatusLine, GivesTheGaugesNowAndTheRatesAndCountsOfTheInterval)
{
    // The default argument is evaluated where check is called, so `where` holds the line of the
    // table row and not that of this lambda.
    const auto check = [](const StatsSnapshot& before, const StatsSnapshot& now, double seconds,
                          const std::string& expected, std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        EXPECT_EQ(tarnholt::server::status_line(before, now, seconds), expected);
    };
    const std::string no_refusals = "refused: bad_game_id 0, no_game_id 0, game_full 0, too_many_connections 0, "
                                    "too_many_from_address 0, handshake_failed 0, failed_before_join 0, "
                                    "log lines dropped 0";
    check({}, {}, 60, "stats: games 0, players 0, connections 0, exchanges/s 0.0, " + no_refusals);
    // Gauges come from the later snapshot as they stand, while the rate and the counts are
    // differences: 5 answers more than the empty snapshot over 2 seconds make 2.5 exchanges/s.
    check({}, busy(), 2,
        "stats: games 2, players 5, connections 6, exchanges/s 2.5, refused: bad_game_id 2, no_game_id 0, game_full 1, "
        "too_many_connections 0, too_many_from_address 0, handshake_failed 0, failed_before_join 4, "
        "log lines dropped 1");
    // Only what happened since the line before counts.
    check(busy(), busy(), 0.2, "stats: games 2, players 5, connections 6, exchanges/s 0.0, " + no_refusals);
    StatsSnapshot later = busy();
    // The rate takes in answers from any bucket, not just those already in use: 3 more in 0.2
    // seconds make 15.0, with gauges and refusals unchanged.
    later.answers[3] += 3;
    check(busy(), later, 0.2, "stats: games 2, players 5, connections 6, exchanges/s 15.0, " + no_refusals);
    // A timer that fired at once divides by nothing.
    check({}, busy(), 0,
        "stats: games 2, players 5, connections 6, exchanges/s 0.0, refused: bad_game_id 2, no_game_id 0, game_full 1, "
        "too_many_connections 0, too_many_from_address 0, handshake_failed 0, failed_before_join 4, "
        "log lines dropped 1");
}

TEST(StatusLine, WithAgonesEndsInTheSdksState)
{
    const auto check = [](std::optional<AgonesSnapshot> before, AgonesSnapshot now, const std::string& expected,
                          std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        StatsSnapshot first;
        first.agones = before;
        StatsSnapshot second;
        second.agones = now;
        const std::string line = tarnholt::server::status_line(first, second, 60);
        // The comparison runs to the end of the line, so anything printed after the Agones part
        // fails it. If the part is absent, find gives npos and substr throws std::out_of_range,
        // which fails the test too.
        EXPECT_EQ(line.substr(line.find(", agones")), expected);
    };
    check(std::nullopt, {}, ", agones: not ready, no ping yet, failed requests 0");
    // With no Agones state in the earlier snapshot, failures count from zero, so all 7 appear.
    check(std::nullopt, {.ready = false, .ping_age_seconds = std::nullopt, .failures = 7},
        ", agones: not ready, no ping yet, failed requests 7");
    // Failed requests are the interval's share, 7 - 5 = 2, but readiness and ping age are taken
    // from the later snapshot alone. The age is rounded to one decimal, 1.24 to 1.2.
    check(AgonesSnapshot{.ready = false, .ping_age_seconds = 0.5, .failures = 5},
        {.ready = true, .ping_age_seconds = 1.24, .failures = 7}, ", agones: ready, last ping 1.2 s ago, failed requests 2");
}

TEST(PrometheusText, WithAgonesHasTheSdksState)
{
    StatsSnapshot now = busy();
    now.agones = AgonesSnapshot{.ready = true, .ping_age_seconds = 1.5, .failures = 3};
    const std::string text = tarnholt::server::prometheus_text(now);
    // Taking the text from the first Agones family to its end also pins these families as the last
    // ones. Unlike the status line, the counter shows the whole total, 3, since there is no
    // earlier snapshot to subtract.
    EXPECT_EQ(text.substr(text.find("# HELP tarnholt_agones")), R"(# HELP tarnholt_agones_ready 1 once the Agones SDK sidecar took Ready, else 0.
# TYPE tarnholt_agones_ready gauge
tarnholt_agones_ready 1
# HELP tarnholt_agones_last_ping_age_seconds Seconds since the Agones SDK sidecar last took a health ping.
# TYPE tarnholt_agones_last_ping_age_seconds gauge
tarnholt_agones_last_ping_age_seconds 1.5
# HELP tarnholt_agones_failed_requests_total Requests the Agones SDK sidecar did not take, health pings included.
# TYPE tarnholt_agones_failed_requests_total counter
tarnholt_agones_failed_requests_total 3
)");
    EXPECT_EQ(tarnholt::test::read_prometheus_text(text).errors, std::vector<std::string>{});
    // Before the first ping: the family without a sample, still well formed.
    now.agones = AgonesSnapshot{};
    // An AgonesSnapshot with default values is not the same as none: the families are still
    // written, ready is 0, and the ping age has no value to give.
    const tarnholt::test::PrometheusText before = tarnholt::test::read_prometheus_text(tarnholt::server::prometheus_text(now));
    EXPECT_EQ(before.errors, std::vector<std::string>{});
    EXPECT_FALSE(before.samples.contains("tarnholt_agones_last_ping_age_seconds"));
    // at() throws when the sample is missing, so this checks that it is present as well as that it
    // is 0.
    EXPECT_EQ(before.samples.at("tarnholt_agones_ready"), 0);
    // Without Agones, none of it.
    EXPECT_EQ(tarnholt::server::prometheus_text(busy()).find("agones"), std::string::npos);
}

TEST(PrometheusText, IsTheSnapshotInTheExpositionFormat)
{
    const std::string text = tarnholt::server::prometheus_text(busy());
    // The whole text is compared, so family order, wording and the closing line feed all count.
    // The buckets are running sums of the snapshot's entries: 3 up to 0.0005, 4 from 0.001 on, 5
    // at +Inf, which must equal the count and exchanges_total.
    EXPECT_EQ(text, R"(# HELP tarnholt_games Games with at least one player.
# TYPE tarnholt_games gauge
tarnholt_games 2
# HELP tarnholt_players Players in every game.
# TYPE tarnholt_players gauge
tarnholt_players 5
# HELP tarnholt_connections Open connections, joined or not.
# TYPE tarnholt_connections gauge
tarnholt_connections 6
# HELP tarnholt_exchanges_total Commands answered with a state update.
# TYPE tarnholt_exchanges_total counter
tarnholt_exchanges_total 5
# HELP tarnholt_refusals_total Connections that ended before their player joined, by reason.
# TYPE tarnholt_refusals_total counter
tarnholt_refusals_total{reason="bad_game_id"} 2
tarnholt_refusals_total{reason="no_game_id"} 0
tarnholt_refusals_total{reason="game_full"} 1
tarnholt_refusals_total{reason="too_many_connections"} 0
tarnholt_refusals_total{reason="too_many_from_address"} 0
tarnholt_refusals_total{reason="handshake_failed"} 0
tarnholt_refusals_total{reason="failed_before_join"} 4
# HELP tarnholt_log_lines_dropped_total Log lines lost because the log could not keep up.
# TYPE tarnholt_log_lines_dropped_total counter
tarnholt_log_lines_dropped_total 1
# HELP tarnholt_answer_seconds Time from reading a command to handing its update to the write.
# TYPE tarnholt_answer_seconds histogram
tarnholt_answer_seconds_bucket{le="0.00001"} 3
tarnholt_answer_seconds_bucket{le="0.000025"} 3
tarnholt_answer_seconds_bucket{le="0.00005"} 3
tarnholt_answer_seconds_bucket{le="0.0001"} 3
tarnholt_answer_seconds_bucket{le="0.00025"} 3
tarnholt_answer_seconds_bucket{le="0.0005"} 3
tarnholt_answer_seconds_bucket{le="0.001"} 4
tarnholt_answer_seconds_bucket{le="0.0025"} 4
tarnholt_answer_seconds_bucket{le="0.005"} 4
tarnholt_answer_seconds_bucket{le="0.01"} 4
tarnholt_answer_seconds_bucket{le="0.025"} 4
tarnholt_answer_seconds_bucket{le="0.05"} 4
tarnholt_answer_seconds_bucket{le="0.1"} 4
tarnholt_answer_seconds_bucket{le="0.25"} 4
tarnholt_answer_seconds_bucket{le="1"} 4
tarnholt_answer_seconds_bucket{le="+Inf"} 5
tarnholt_answer_seconds_sum 1.234567891
tarnholt_answer_seconds_count 5
)");
    EXPECT_EQ(tarnholt::test::read_prometheus_text(text).errors, std::vector<std::string>{});
    // A server that has answered nothing must still give a complete histogram, with its +Inf
    // bucket, sum and count.
    EXPECT_EQ(tarnholt::test::read_prometheus_text(tarnholt::server::prometheus_text({})).errors,
        std::vector<std::string>{});
}

// The reader the endpoint's test relies on must itself turn down what a scraper would.
TEST(PrometheusText, TheReaderTurnsDownBrokenTexts)
{
    const auto check = [](const std::string& text, const std::string& error,
                          std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        const std::vector<std::string> errors = tarnholt::test::read_prometheus_text(text).errors;
        // front() on an empty vector is undefined, so a text accepted by mistake has to stop here.
        // ASSERT returns from the lambda alone, and the rows after it still run.
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.front(), error);
    };
    const std::string head = "# HELP h Answers.\n# TYPE h histogram\n";
    check("# HELP g A gauge.\n# TYPE g gauge\ng 1", "the text does not end with a line feed");
    check("g 1\n", "a sample before its family's HELP and TYPE: g 1");
    check("# HELP g A gauge.\n# TYPE g gauge\ng one\n", "a value that is no number: g one");
    check("# HELP g A gauge.\n# TYPE g gauge\ng{a=b} 1\n", "not a sample: g{a=b} 1");
    check("# HELP g A gauge.\n# TYPE g gauge\n# TYPE g counter\ng 1\n", "a second TYPE: # TYPE g counter");
    // Apart from the fall from 2 to 1 the histogram is complete and its count matches +Inf, so the
    // error can come from that one bucket.
    check(head + "h_bucket{le=\"1\"} 2\nh_bucket{le=\"2\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 2\n",
        "a bucket below the one before: buckets are cumulative: h_bucket{le=\"2\"} 1");
    // Both finite buckets hold 1, which keeps them cumulative and leaves the order of the bounds
    // as the fault.
    check(head + "h_bucket{le=\"2\"} 1\nh_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 2\n",
        "a bucket out of order: h_bucket{le=\"1\"} 1");
    check(head + "h_bucket{le=\"1\"} 1\nh_bucket{le=\"+Inf\"} 2\nh_sum 1\nh_count 3\n",
        "a count that is not the +Inf bucket: h_count 3");
    // This message names the family and no sample line, because what is missing has no line to
    // quote.
    check(head + "h_bucket{le=\"1\"} 1\nh_sum 1\n", "histogram h lacks its +Inf bucket, _sum or _count");
}

TEST(Stats, AnAnswerCountsInTheFirstBucketThatHoldsIt)
{
    const auto check = [](std::chrono::nanoseconds took, std::size_t bucket,
                          std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        Stats stats;
        stats.answered(took);
        const StatsSnapshot now = stats.snapshot(0);
        // decltype of a plain member access gives the member's declared type, so `expected` can be
        // changed although `now` is const, and its size follows the snapshot's.
        decltype(now.answers) expected{};
        expected[bucket] = 1;
        EXPECT_EQ(now.answers, expected);
        EXPECT_EQ(now.answer_nanoseconds, static_cast<std::uint64_t>(took.count()));
        EXPECT_EQ(now.exchanges(), 1u);
    };
    check(0ns, 0);
    check(10us, 0);
    // Bounds hold by the whole microsecond: 10'999 ns still counts as 10 us, and 11 us is the
    // first value in the next bucket. The nanosecond sum keeps the full 10'999.
    check(10'999ns, 0);
    check(11us, 1);
    // An upper bound belongs to its own bucket, as `le` demands: exactly 1 ms lands in index 6,
    // and one microsecond more moves on to 7.
    check(1ms, 6);
    check(1001us, 7);
    check(1s, 14);
    check(1001ms, 15);
    // The last bucket takes whatever exceeds 1 s. An hour is 3.6e12 ns, which would not fit a
    // 32-bit sum.
    check(1h, 15);
}

TEST(Stats, GaugesRiseAndFallAndRefusalsCountByReason)
{
    Stats stats;
    stats.connection_opened();
    stats.connection_opened();
    stats.player_joined();
    // Closing a connection lowers the connections from 2 to 1 and leaves the players alone; the
    // two gauges move separately.
    stats.connection_closed();
    stats.refused(Refusal::handshake_failed);
    stats.refused(Refusal::handshake_failed);
    stats.refused(Refusal::too_many_connections);
    // The number of games is not counted by Stats but handed in by the caller, and comes back
    // unchanged.
    const StatsSnapshot now = stats.snapshot(7);
    EXPECT_EQ(now.games, 7u);
    EXPECT_EQ(now.connections, 1u);
    EXPECT_EQ(now.players, 1u);
    // Index 3 is too_many_connections and index 5 handshake_failed. The outer parentheses are
    // needed because the preprocessor would split the macro's arguments at the commas inside the
    // braces.
    EXPECT_EQ(now.refusals, (decltype(now.refusals){0, 0, 0, 1, 0, 2, 0}));
}

TEST(LogStamp, IsIso8601InUtcToTheMillisecond)
{
    const auto check = [](std::chrono::system_clock::duration since_epoch, const std::string& expected,
                          std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        EXPECT_EQ(tarnholt::server::log_stamp(std::chrono::system_clock::time_point(since_epoch)), expected);
    };
    check(0s, "1970-01-01T00:00:00.000Z ");
    // The microseconds past the millisecond are cut off, not rounded: 42'999 us gives .042. Each
    // expected stamp also ends in a space.
    check(1'740'837'909'042'999us, "2025-03-01T14:05:09.042Z ");
    // This row and the next stand on either side of midnight before 29 February 2000, a leap day
    // because 2000 divides by 400.
    check(951'782'400s - 1ms, "2000-02-28T23:59:59.999Z ");
    check(951'782'400s, "2000-02-29T00:00:00.000Z ");
    // Before the epoch the split into seconds and milliseconds has to round down: -1 ms is second
    // -1 plus 999 ms. Rounding towards zero would put it in 1970.
    check(-1ms, "1969-12-31T23:59:59.999Z ");
}

TEST(LogStamp, TheJournalIsStandardErrorOnlyWhenJournalStreamNamesIt)
{
    const auto check = [](std::optional<std::string_view> variable, bool expected,
                          std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        // 25 and 1234567 stand for the device and inode of standard error, which systemd writes
        // into JOURNAL_STREAM as "device:inode".
        EXPECT_EQ(tarnholt::server::is_journal(variable, 25, 1234567), expected);
    };
    check(std::nullopt, false);
    check("25:1234567", true);
    check("25:1234568", false);
    check("26:1234567", false);
    check("", false);
    // The entire value must match, so a correct pair followed by a colon, or preceded by a space
    // as in the next row, is not enough.
    check("25:1234567:", false);
    check(" 25:1234567", false);
}

} // namespace
