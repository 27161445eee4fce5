// The time at the start of each log line, left out when standard error is the journal, which
// stamps every line itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnholt::server {

// "2025-03-01T14:05:09.042Z ": ISO 8601 in UTC, to the millisecond, and a space.
std::string log_stamp(std::chrono::system_clock::time_point when);

// Whether systemd's JOURNAL_STREAM ("device:inode", both decimal) names this standard error's
// device and inode; no variable is no journal.
bool is_journal(std::optional<std::string_view> journal_stream, std::uint64_t device, std::uint64_t inode);

// log_stamp() of now, or nothing when standard error is the journal; that is looked at once.
std::string log_stamp_now();

} // namespace tarnholt::server
