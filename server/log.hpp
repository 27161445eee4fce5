// The server's log: one line per event on standard error. A game never waits for the log: the
// I/O threads only queue their lines, and one thread of the log's own writes them out. When
// standard error is slower than the lines come (a pipe nobody reads), the queue fills and further
// lines are dropped and counted; once writing goes on, "dropped N log lines" says how many.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tarnholt::server {

// Queues one line, without its newline; never blocks on standard error.
void log_line(std::string_view line);

// Lines lost since the start: the queue was full, or standard error failed (its reader gone).
std::uint64_t log_lines_dropped();

// Waits until every queued line is written, at most `limit`; false when some are still queued.
bool flush_log(std::chrono::steady_clock::duration limit);

} // namespace tarnholt::server
