// Timing shared by the benchmark programs.
//
// The machines these run on are shared and noisy, so absolute times say little: each figure is
// compared with a floor measured in the same process, the two timed in alternation round after
// round, and each keeps the median of its rounds. Work that is done by the program itself is timed
// in CPU time, which other programs on the machine do not inflate. Results go out as "name value"
// lines, which scripts/bench gathers into its table.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

namespace tarnholt::bench {

using Clock = std::chrono::steady_clock;

// CPU time, user and system, of the calling thread or of the whole process: it stands still while
// the program waits its turn on a busy machine.
template <clockid_t clock_id>
struct CpuClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<CpuClock>;
    static constexpr bool is_steady = true;

    static time_point now()
    {
        timespec now{};
        clock_gettime(clock_id, &now);
        return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
    }
};

using ThreadClock = CpuClock<CLOCK_THREAD_CPUTIME_ID>;
using ProcessClock = CpuClock<CLOCK_PROCESS_CPUTIME_ID>;

// Nanoseconds on `since`'s clock from `since` until now.
template <class AnyClock, class Duration>
double elapsed_ns(std::chrono::time_point<AnyClock, Duration> since)
{
    return std::chrono::duration<double, std::nano>(AnyClock::now() - since).count();
}

// The value that `fraction` of `values` do not exceed: 0.5 for the median, 1 for the largest.
inline double percentile(std::vector<double> values, double fraction)
{
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[index];
}

inline double median(std::vector<double> values)
{
    return percentile(std::move(values), 0.5);
}

// Nanoseconds that one call of `run` takes, timed over `calls` calls in a row so that the clock's
// own cost vanishes when a call is short.
template <class Run>
double ns_per_call(int calls, Run& run)
{
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < calls; ++i)
        run();
    return elapsed_ns(start) / calls;
}

struct FigureAndFloor {
    double figure;
    double floor;
};

// The medians of `rounds` rounds of each, the figure and the floor taking turns.
template <class Figure, class Floor>
FigureAndFloor alternate(int rounds, Figure&& figure_round, Floor&& floor_round)
{
    std::vector<double> figures;
    std::vector<double> floors;
    for (int round = 0; round < rounds; ++round) {
        figures.push_back(figure_round());
        floors.push_back(floor_round());
    }
    return {median(figures), median(floors)};
}

// Points standard output at the file `path` and returns a stream on what standard output was
// before, for the results: the client's own lines then go to `path` and keep out of the results.
inline std::FILE* divert_standard_output(const char* path)
{
    const int file = ::open(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::FILE* results = ::fdopen(::dup(STDOUT_FILENO), "w");
    std::fflush(stdout);
    if (file < 0 || !results || ::dup2(file, STDOUT_FILENO) < 0) {
        std::perror(path);
        std::exit(1);
    }
    ::close(file);
    return results;
}

inline void report(std::FILE* out, const std::string& name, double value)
{
    std::fprintf(out, "%s %.6g\n", name.c_str(), value);
    std::fflush(out);
}

inline void report(std::FILE* out, const std::string& name, FigureAndFloor result)
{
    report(out, name + ".figure", result.figure);
    report(out, name + ".floor", result.floor);
}

} // namespace tarnholt::bench
