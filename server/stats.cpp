/*
 * Counts answers into a histogram with relaxed atomics, copies the counters into a plain snapshot,
 * and formats snapshots as text. The status line takes two snapshots and reports what the counters
 * gained between them, while the Prometheus text takes one and gives the totals. Buckets are
 * stored one by one and summed only when read, so an answer touches one bucket and the time total.
 * The number of exchanges is derived from the same buckets and has no counter of its own.
 */
#include "stats.hpp"

#include "log.hpp"

#include <algorithm>
#include <charconv>
#include <numeric>

namespace tarnholt::server {

namespace {

// The shortest decimal that reads back as `value`, never in exponent form: "0.00001", "1".
std::string decimal(double value)
{
    char text[64];
    const auto [end, ec] = std::to_chars(std::begin(text), std::end(text), value, std::chars_format::fixed);
    return std::string(text, end);
}

// Rounds to one digit after the point and keeps it even when it is zero: 12.34 gives "12.3", 5
// gives "5.0".
std::string one_decimal(double value)
{
    char text[64];
    const auto [end, ec] = std::to_chars(std::begin(text), std::end(text), value, std::chars_format::fixed, 1);
    return std::string(text, end);
}

void metric_header(std::string& text, std::string_view name, std::string_view type, std::string_view help)
{
    text.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text.append("# TYPE ").append(name).append(" ").append(type).append("\n");
}

// `labels` comes with its braces, or empty for a metric without any: {reason="game_full"} and 3
// give name{reason="game_full"} 3.
void sample(std::string& text, std::string_view name, std::string_view labels, std::string_view value)
{
    text.append(name).append(labels).append(" ").append(value).append("\n");
}

} // namespace

std::uint64_t StatsSnapshot::exchanges() const
{
    // The initial value sets the type of the sum; a plain 0 would add up in int.
    return std::accumulate(answers.begin(), answers.end(), std::uint64_t{0});
}

void Stats::answered(std::chrono::steady_clock::duration took)
{
    const auto nanoseconds = static_cast<std::uint64_t>(std::chrono::nanoseconds(took).count());
    // Whole microseconds, to compare with the bounds: 30,500 ns becomes 30, whose first bound at
    // or above is 50, so bucket 2. 2,000,000 us is past every bound and gives index 15, the extra
    // last element.
    const std::uint64_t microseconds = nanoseconds / 1000;
    // The first bound at or above the time; past the last, the +Inf bucket.
    const auto bucket = static_cast<std::size_t>(
        std::lower_bound(answer_bucket_bounds_us.begin(), answer_bucket_bounds_us.end(), microseconds)
        - answer_bucket_bounds_us.begin());
    answers_[bucket].fetch_add(1, std::memory_order_relaxed);
    // The total keeps nanoseconds, so the fractions cut off for the bucket are not lost from the
    // sum, however many short answers there are.
    answer_nanoseconds_.fetch_add(nanoseconds, std::memory_order_relaxed);
}

StatsSnapshot Stats::snapshot(std::uint64_t games) const
{
    // Each counter is loaded on its own, so an answer given meanwhile may be in the buckets and
    // not yet in the time total, or the other way round. The Agones part stays empty here.
    StatsSnapshot now;
    now.games = games;
    now.players = players_.load(std::memory_order_relaxed);
    now.connections = connections_.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < refusals_.size(); ++i)
        now.refusals[i] = refusals_[i].load(std::memory_order_relaxed);
    now.log_lines_dropped = log_lines_dropped();
    for (std::size_t i = 0; i < answers_.size(); ++i)
        now.answers[i] = answers_[i].load(std::memory_order_relaxed);
    now.answer_nanoseconds = answer_nanoseconds_.load(std::memory_order_relaxed);
    return now;
}

std::string status_line(const StatsSnapshot& before, const StatsSnapshot& now, double seconds)
{
    // `before` must be the earlier snapshot: the counts are unsigned, and a negative difference
    // would wrap to a huge number.
    const auto exchanges = static_cast<double>(now.exchanges() - before.exchanges());
    // Games, players and connections are levels and are printed as they are now. The rate is a
    // difference over time: 30 exchanges in 60 seconds print as 0.5, and a span of zero prints 0.0
    // instead of dividing by it.
    std::string line = "stats: games " + std::to_string(now.games) + ", players " + std::to_string(now.players)
        + ", connections " + std::to_string(now.connections) + ", exchanges/s "
        + one_decimal(seconds > 0 ? exchanges / seconds : 0) + ", refused:";
    for (std::size_t i = 0; i < refusal_names.size(); ++i)
        line.append(i == 0 ? " " : ", ")
            .append(refusal_names[i])
            .append(" ")
            .append(std::to_string(now.refusals[i] - before.refusals[i]));
    line += ", log lines dropped " + std::to_string(now.log_lines_dropped - before.log_lines_dropped);
    if (const std::optional<AgonesSnapshot>& agones = now.agones) {
        line += agones->ready ? ", agones: ready" : ", agones: not ready";
        line += agones->ping_age_seconds ? ", last ping " + one_decimal(*agones->ping_age_seconds) + " s ago" : ", no ping yet";
        // An earlier snapshot without Agones counts as zero failures, so the line then shows all
        // of them so far.
        line += ", failed requests "
            + std::to_string(agones->failures - (before.agones ? before.agones->failures : 0));
    }
    return line;
}

std::string prometheus_text(const StatsSnapshot& now)
{
    std::string text;
    metric_header(text, "tarnholt_games", "gauge", "Games with at least one player.");
    sample(text, "tarnholt_games", "", std::to_string(now.games));
    metric_header(text, "tarnholt_players", "gauge", "Players in every game.");
    sample(text, "tarnholt_players", "", std::to_string(now.players));
    metric_header(text, "tarnholt_connections", "gauge", "Open connections, joined or not.");
    sample(text, "tarnholt_connections", "", std::to_string(now.connections));
    metric_header(text, "tarnholt_exchanges_total", "counter", "Commands answered with a state update.");
    sample(text, "tarnholt_exchanges_total", "", std::to_string(now.exchanges()));
    metric_header(text, "tarnholt_refusals_total", "counter", "Connections that ended before their player joined, by reason.");
    // Every reason gets a sample, even at zero, so that its series exists before the first
    // refusal.
    for (std::size_t i = 0; i < refusal_names.size(); ++i)
        sample(text, "tarnholt_refusals_total", "{reason=\"" + std::string(refusal_names[i]) + "\"}",
            std::to_string(now.refusals[i]));
    metric_header(text, "tarnholt_log_lines_dropped_total", "counter", "Log lines lost because the log could not keep up.");
    sample(text, "tarnholt_log_lines_dropped_total", "", std::to_string(now.log_lines_dropped));

    metric_header(text, "tarnholt_answer_seconds", "histogram",
        "Time from reading a command to handing its update to the write.");
    // Prometheus buckets are cumulative, each holding all answers up to its bound: stored counts
    // of 3, 2, 0 are written as 3, 5, 5.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < answer_bucket_bounds_us.size(); ++i) {
        cumulative += now.answers[i];
        // Bounds are kept in microseconds but published in seconds, the unit in the metric's name:
        // 250 becomes le="0.00025".
        sample(text, "tarnholt_answer_seconds_bucket",
            "{le=\"" + decimal(static_cast<double>(answer_bucket_bounds_us[i]) / 1e6) + "\"}", std::to_string(cumulative));
    }
    // The last element has no bound in the array, so the loop leaves it out; adding it makes the
    // total of all answers.
    cumulative += now.answers.back();
    sample(text, "tarnholt_answer_seconds_bucket", "{le=\"+Inf\"}", std::to_string(cumulative));
    sample(text, "tarnholt_answer_seconds_sum", "", decimal(static_cast<double>(now.answer_nanoseconds) / 1e9));
    // The same total as the +Inf bucket, as the format requires of a histogram's count; both come
    // from one copy of the buckets and cannot differ.
    sample(text, "tarnholt_answer_seconds_count", "", std::to_string(cumulative));

    // Without an Agones state the three metrics are left out altogether, headers included, and not
    // shown as zero.
    if (const std::optional<AgonesSnapshot>& agones = now.agones) {
        metric_header(text, "tarnholt_agones_ready", "gauge", "1 once the Agones SDK sidecar took Ready, else 0.");
        sample(text, "tarnholt_agones_ready", "", agones->ready ? "1" : "0");
        // No sample before the first ping: there is no age to give.
        metric_header(text, "tarnholt_agones_last_ping_age_seconds", "gauge",
            "Seconds since the Agones SDK sidecar last took a health ping.");
        if (agones->ping_age_seconds)
            sample(text, "tarnholt_agones_last_ping_age_seconds", "", decimal(*agones->ping_age_seconds));
        metric_header(text, "tarnholt_agones_failed_requests_total", "counter",
            "Requests the Agones SDK sidecar did not take, health pings included.");
        sample(text, "tarnholt_agones_failed_requests_total", "", std::to_string(agones->failures));
    }
    return text;
}

} // namespace tarnholt::server
