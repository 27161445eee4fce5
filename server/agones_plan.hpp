// What the server tells the Agones SDK sidecar, and when: every decision of the SDK client, with the
// time passed in. No socket, no thread, no clock of its own, so that each rule is a table in the
// tests. agones_sdk.hpp carries the requests out.
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <optional>
#include <string>
#include <string_view>

namespace tarnholt::server::agones {

using Clock = std::chrono::steady_clock;

// The list and the counter the fleet declares (deploy/agones/fleet.yaml).
inline constexpr std::string_view games_list = "games";
inline constexpr std::string_view players_counter = "players";

// A health ping goes out this often, whatever else happens; the fleet's health settings allow a few
// to be lost.
inline constexpr Clock::duration ping_period = std::chrono::seconds(2);
// Each request to the sidecar, connection included, gets at most this long.
inline constexpr Clock::duration request_limit = std::chrono::seconds(1);
// The counter of players changes at most this often.
inline constexpr Clock::duration counter_period = std::chrono::seconds(1);

// One request to the sidecar.
struct Request {
    enum class Kind { ready, health, add_game, remove_game, players, shutdown };
    Kind kind;
    // The game's id, or the number of players.
    std::uint64_t value = 0;
    bool operator==(const Request&) const = default;
};

// How it goes over HTTP.
std::string_view method(const Request& request);
std::string target(const Request& request);
std::string body(const Request& request);

enum class Outcome {
    done,
    // The sidecar did not take it: refused, reset, timed out, or any answer but the ones that count
    // as done. Tried again after a backoff.
    failed,
};

// Reads the sidecar's answer to `request`. A 2xx is done; so is an HTTP 500 whose message begins
// "already exists." for an added game and "not found" for a removed one: the list already says so.
Outcome outcome_of(const Request& request, unsigned status, std::string_view answer);

// The "message" string of an error's JSON body, escapes undone; empty when it has none.
std::string error_message(std::string_view answer);

// How long to wait before trying again after `failures` failures in a row: nothing before the
// first, then 100 ms doubling up to 5 s.
Clock::duration backoff(unsigned failures);

// When the next health ping is due: one period after the last one started, or at once when that is
// already past (a slow ping does not make the next ones come in a burst).
Clock::time_point next_ping(Clock::time_point last_start, Clock::time_point now);

// Everything but the health pings, which have a thread of their own: Ready once the game port
// accepts connections, the games list, the players counter and the idle shutdown, one request at
// a time, in that order of importance.
class Plan {
public:
    struct Options {
        // With no player for this long after the last one left, the server asks to be shut down;
        // zero for never.
        Clock::duration idle_shutdown{};
    };

    explicit Plan(Options options);

    // The game port accepts connections.
    void listening();
    // A game gained its first player, or lost its last.
    void game_started(std::uint32_t id);
    void game_ended(std::uint32_t id);
    // The number of joined players at `now`.
    void players(std::uint64_t count, Clock::time_point now);

    struct Next {
        // The request to make now, if any.
        std::optional<Request> request;
        // Otherwise: when to ask again, unless an event comes first (Clock::time_point::max() when
        // only an event can bring work).
        Clock::time_point wake = Clock::time_point::max();
    };
    Next next(Clock::time_point now) const;

    // The request that next() gave has been answered at `now`.
    void answered(const Request& request, Outcome outcome, Clock::time_point now);

    bool ready() const { return ready_sent_; }

private:
    const Options options_;
    bool listening_ = false;
    bool ready_sent_ = false;
    // The games that have players, and the ones the sidecar's list holds: each difference is a
    // request to make. A game that started and ended before either was sent is in neither.
    std::set<std::uint32_t> playing_;
    std::set<std::uint32_t> listed_;
    std::uint64_t players_ = 0;
    std::optional<std::uint64_t> players_sent_;
    Clock::time_point players_sent_at_{};
    // Since when no player has been joined, once one has left.
    std::optional<Clock::time_point> empty_since_;
    bool shutdown_sent_ = false;
    unsigned failures_ = 0;
    Clock::time_point last_failure_{};
};

// The sidecar's link as the log tells it: up or down. Each change gives one line; the tries in
// between give none.
class Link {
public:
    // A request's end: `failure` is empty when it was done, else what went wrong ("connection
    // refused", "HTTP 503"). Returns the line to log when the link changed.
    std::optional<std::string> record(const std::string& failure);

private:
    std::optional<bool> up_;
    std::uint64_t failures_in_row_ = 0;
};

} // namespace tarnholt::server::agones
