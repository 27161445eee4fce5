// What an operator sees of a running server: counters the sessions bump as things happen, a
// snapshot of them, and the two texts made from a snapshot: the log's status line and the
// Prometheus text that the metrics endpoint serves.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnholt::server {

// Why a connection ended before its player joined: every "refused" line of the log has one.
enum class Refusal {
    bad_game_id,
    no_game_id,
    game_full,
    too_many_connections,
    too_many_from_address,
    handshake_failed,
    failed_before_join,
};

// Each reason's name in the status line and the metrics, in the order of the enum.
inline constexpr std::array<std::string_view, 7> refusal_names = {"bad_game_id", "no_game_id", "game_full",
    "too_many_connections", "too_many_from_address", "handshake_failed", "failed_before_join"};

// Upper bounds of the answer-time histogram, in microseconds: answers take tens of microseconds
// when all is well and milliseconds when a game's lock is contended. Above the last: +Inf.
inline constexpr std::array<std::uint64_t, 15> answer_bucket_bounds_us
    = {10, 25, 50, 100, 250, 500, 1'000, 2'500, 5'000, 10'000, 25'000, 50'000, 100'000, 250'000, 1'000'000};

// The Agones SDK client's state, on a server started with --agones.
struct AgonesSnapshot {
    // The sidecar took Ready.
    bool ready = false;
    // Since the sidecar last took a health ping; nothing before the first.
    std::optional<double> ping_age_seconds;
    // Requests the sidecar did not take, pings included.
    std::uint64_t failures = 0;
};

struct StatsSnapshot {
    std::uint64_t games = 0;
    std::uint64_t players = 0;
    std::uint64_t connections = 0;
    std::array<std::uint64_t, refusal_names.size()> refusals{};
    std::uint64_t log_lines_dropped = 0;
    // Answers per bucket, not cumulative; the last one counts those above every bound.
    std::array<std::uint64_t, answer_bucket_bounds_us.size() + 1> answers{};
    std::uint64_t answer_nanoseconds = 0;
    std::optional<AgonesSnapshot> agones;

    // Every command answered with an update, which is every answer timed.
    std::uint64_t exchanges() const;
};

// Counters bumped from every session's thread. Relaxed: each is read on its own, and a scrape
// that is a moment behind is still right.
class Stats {
public:
    void connection_opened() { connections_.fetch_add(1, std::memory_order_relaxed); }
    void connection_closed() { connections_.fetch_sub(1, std::memory_order_relaxed); }
    void player_joined() { players_.fetch_add(1, std::memory_order_relaxed); }
    void player_left() { players_.fetch_sub(1, std::memory_order_relaxed); }
    void refused(Refusal why) { refusals_[static_cast<std::size_t>(why)].fetch_add(1, std::memory_order_relaxed); }
    // One command answered: the time from reading it to handing its reply to the write.
    void answered(std::chrono::steady_clock::duration took);

    // `games` comes from the games themselves, which know how many there are.
    StatsSnapshot snapshot(std::uint64_t games) const;
    std::uint64_t players() const { return players_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::uint64_t> connections_{0};
    std::atomic<std::uint64_t> players_{0};
    std::array<std::atomic<std::uint64_t>, refusal_names.size()> refusals_{};
    std::array<std::atomic<std::uint64_t>, answer_bucket_bounds_us.size() + 1> answers_{};
    std::atomic<std::uint64_t> answer_nanoseconds_{0};
};

// Times one answer: from `start`, when its message was taken, to the end of the scope, where the
// reply has been handed to the write. The start is the time the game was given, read once.
class AnswerTimer {
public:
    AnswerTimer(Stats& stats, std::chrono::steady_clock::time_point start) : stats_(stats), start_(start) {}
    ~AnswerTimer() { stats_.answered(std::chrono::steady_clock::now() - start_); }
    AnswerTimer(const AnswerTimer&) = delete;
    AnswerTimer& operator=(const AnswerTimer&) = delete;

private:
    Stats& stats_;
    const std::chrono::steady_clock::time_point start_;
};

// The log's status line for the `seconds` between two snapshots: the games, players and
// connections now, and the exchanges per second, refusals and dropped log lines of that while;
// with Agones, its state now and the requests it failed in that while.
std::string status_line(const StatsSnapshot& before, const StatsSnapshot& now, double seconds);

// The snapshot in the Prometheus text exposition format, version 0.0.4.
std::string prometheus_text(const StatsSnapshot& now);

} // namespace tarnholt::server
