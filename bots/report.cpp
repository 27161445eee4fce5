/*
 * Formats the settings and the results of a run as strings, and measures the process's CPU time.
 * Both reports draw on the same Summary, whose rates are computed on demand from the histogram's
 * total, so the exchange count has a single source. The text report leaves out round trips and CPU
 * when nothing was exchanged, whereas the JSON report keeps the same keys in every run. Printing
 * is left to the caller.
 */
#include "report.hpp"

#include <sys/resource.h>

#include <iomanip>
#include <sstream>
#include <string_view>

namespace tarnholt::bots {

namespace {

std::string json_string(std::string_view text)
{
    std::ostringstream out;
    out << '"';
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out << '\\' << c;
        else if (static_cast<unsigned char>(c) < 0x20)
            out << "\\u" << std::hex << std::setw(4) << std::setfill('0') << static_cast<int>(c) << std::dec;
        else
            out << c;
    }
    out << '"';
    return out.str();
}

} // namespace

// Expects elapsed_seconds to be set above 0 first, as it is the divisor: 5000 exchanges in 2.5 s
// give 2000.
double Summary::per_second() const
{
    return static_cast<double>(latency.total()) / elapsed_seconds;
}

// Half a second of CPU over 100000 exchanges gives 5 us. Without exchanges the result is 0 instead
// of a division by zero.
double Summary::cpu_microseconds_per_exchange() const
{
    return latency.total() == 0 ? 0 : cpu_seconds * 1e6 / static_cast<double>(latency.total());
}

// Covers all threads since the process started, so the cost of a run is the difference between two
// calls.
double cpu_seconds()
{
    rusage own{};
    getrusage(RUSAGE_SELF, &own);
    auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6; };
    return seconds(own.ru_utime) + seconds(own.ru_stime);
}

std::string what_runs(const Settings& settings, EngineKind engine)
{
    std::ostringstream out;
    out << "tarnholt-bots: " << settings.bots << (settings.bots == 1 ? " bot" : " bots") << " in " << settings.games
        << (settings.games == 1 ? " game" : " games") << " from " << settings.game_id << ", ";
    // A rate of 0 stands for no pacing, so it is put in words instead of as "0 commands/s".
    if (settings.rate == 0)
        out << "each as fast as replies come";
    else
        out << settings.rate << " commands/s each";
    out << ", " << settings.threads << (settings.threads == 1 ? " thread" : " threads") << " on " << engine_name(engine)
        << ", " << settings.seconds << " s against " << settings.host << ":" << settings.port;
    return out.str();
}

// `exchanges` is printed as a rate without any division, so the caller must pass the count of the
// last second, not the running total.
std::string progress_line(unsigned second, std::uint64_t exchanges, unsigned playing, std::uint64_t malformed)
{
    std::ostringstream out;
    out << second << " s: " << exchanges << " exchanges/s, " << playing << " bots playing, " << malformed << " malformed";
    return out.str();
}

std::string text_report(const Settings& settings, const Summary& summary)
{
    const LatencyHistogram& latency = summary.latency;
    std::ostringstream out;
    // The precision changes the doubles alone: 2.04 s prints as 2.0 and the rate without decimals,
    // while the integer counts and microseconds print whole.
    out << std::fixed << std::setprecision(1) << "exchanges: " << latency.total() << " in " << summary.elapsed_seconds
        << " s, " << std::setprecision(0) << summary.per_second() << " per second\n";
    if (latency.total() > 0)
        out << "round trip: p50 " << latency.percentile(0.50) << " us, p90 " << latency.percentile(0.90) << " us, p99 "
            << latency.percentile(0.99) << " us, p99.9 " << latency.percentile(0.999) << " us, max "
            << latency.max_microseconds() << " us\n"
            << std::setprecision(2) << "bots' CPU: " << summary.cpu_microseconds_per_exchange() << " us per exchange\n";
    out << "malformed replies: " << summary.malformed << "\n"
        << "failed bots: " << summary.failed << " of " << settings.bots << "\n";
    // The map orders the errors by their text, not by how many bots met them.
    for (const auto& [error, count] : summary.errors)
        out << "  " << count << (count == 1 ? " bot: " : " bots: ") << error << "\n";
    return out.str();
}

// With no exchanges the percentiles and the maximum come out as 0. Host and error texts go through
// json_string(); the engine's name is written as it is, so it must need no escaping.
std::string json_report(const Settings& settings, EngineKind engine, const Summary& summary)
{
    const LatencyHistogram& latency = summary.latency;
    std::ostringstream out;
    out << "{\"host\": " << json_string(settings.host) << ", \"port\": " << settings.port
        << ", \"game\": " << settings.game_id << ", \"games\": " << settings.games << ", \"bots\": " << settings.bots
        << ", \"rate\": " << settings.rate << ", \"threads\": " << settings.threads << ", \"engine\": \""
        << engine_name(engine) << '"' << ", \"seconds\": " << settings.seconds
        << ", \"elapsed_seconds\": " << summary.elapsed_seconds << ", \"exchanges\": " << latency.total()
        << ", \"exchanges_per_second\": " << summary.per_second() << ", \"round_trip_us\": {\"p50\": "
        << latency.percentile(0.50) << ", \"p90\": " << latency.percentile(0.90) << ", \"p99\": "
        << latency.percentile(0.99) << ", \"p99.9\": " << latency.percentile(0.999)
        << ", \"max\": " << latency.max_microseconds() << "}"
        << ", \"cpu_seconds\": " << summary.cpu_seconds
        << ", \"cpu_us_per_exchange\": " << summary.cpu_microseconds_per_exchange()
        << ", \"malformed\": " << summary.malformed << ", \"failed\": " << summary.failed << ", \"errors\": [";
    // Empty before the first error and a comma after it, so no comma trails; without errors the
    // array is [].
    const char* separator = "";
    for (const auto& [error, count] : summary.errors) {
        out << separator << "{\"count\": " << count << ", \"error\": " << json_string(error) << "}";
        separator = ", ";
    }
    out << "]}\n";
    return out.str();
}

} // namespace tarnholt::bots
