// What the bots say: the line of what runs, a progress line each second, and the summary at the
// end, as text or as one JSON object. Plain strings, so that they are tested as they are printed.
#pragma once

#include "engine.hpp"
#include "latency_histogram.hpp"
#include "settings.hpp"

#include <cstdint>
#include <map>
#include <string>

namespace tarnholt::bots {

// What every bot found, for the summary.
struct Summary {
    double elapsed_seconds = 0;
    // The bots' own CPU time, user and system, over the run.
    double cpu_seconds = 0;
    LatencyHistogram latency;
    // Each kind of error once, with the count of bots that failed with it.
    std::map<std::string, unsigned> errors;
    std::uint64_t malformed = 0;
    unsigned failed = 0;

    double per_second() const;
    double cpu_microseconds_per_exchange() const;
};

// The CPU time, user and system, that this process has spent so far.
double cpu_seconds();

// "tarnholt-bots: 8 bots in 3 games from 4294967293, 50 commands/s each, 2 threads on io_uring, 2 s against ...".
std::string what_runs(const Settings& settings, EngineKind engine);

// "3 s: 5000 exchanges/s, 10 bots playing, 0 malformed".
std::string progress_line(unsigned second, std::uint64_t exchanges, unsigned playing, std::uint64_t malformed);

// The summary as lines of text: exchanges, round trips, the bots' CPU, malformed replies, failed
// bots and each error with its count.
std::string text_report(const Settings& settings, const Summary& summary);

// The same, with the settings, as one JSON object on one line.
std::string json_report(const Settings& settings, EngineKind engine, const Summary& summary);

} // namespace tarnholt::bots
