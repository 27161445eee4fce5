/*
 * Decides what to tell the sidecar and learns from its answers. Events record what is true now;
 * next() compares that with what the sidecar has accepted and returns the first difference as a
 * request, or the time to ask again. Only answered() moves the accepted side, so a failed request
 * needs no queue: the difference remains, and next() finds it again after the backoff. The free
 * functions give a request its HTTP form and judge the reply, and Link reduces results to log
 * lines.
 */
#include "agones_plan.hpp"

#include <algorithm>

namespace tarnholt::server::agones {

namespace {

// Nothing is escaped, so the text must hold no quote or backslash; the callers here pass only
// decimal digits.
std::string quoted(std::string_view text)
{
    // Appended in steps: GCC 12 at -O2 warns, wrongly, of overlapping copies in "\"" + std::string.
    std::string result(1, '"');
    result += text;
    result += '"';
    return result;
}

bool begins_with(std::string_view text, std::string_view start)
{
    return text.substr(0, start.size()) == start;
}

} // namespace

std::string_view method(const Request& request)
{
    return request.kind == Request::Kind::players ? "PATCH" : "POST";
}

std::string target(const Request& request)
{
    const std::string list = "/v1beta1/lists/" + std::string(games_list);
    switch (request.kind) {
    case Request::Kind::ready: return "/ready";
    case Request::Kind::health: return "/health";
    case Request::Kind::add_game: return list + ":addValue";
    case Request::Kind::remove_game: return list + ":removeValue";
    case Request::Kind::players: return "/v1beta1/counters/" + std::string(players_counter);
    case Request::Kind::shutdown: return "/shutdown";
    }
    return {};
}

std::string body(const Request& request)
{
    switch (request.kind) {
    case Request::Kind::add_game:
    case Request::Kind::remove_game: return "{\"value\":" + quoted(std::to_string(request.value)) + "}";
    // A 64-bit number goes as a JSON string.
    case Request::Kind::players: return "{\"count\":" + quoted(std::to_string(request.value)) + "}";
    default: return "{}";
    }
}

std::string error_message(std::string_view answer)
{
    const std::size_t key = answer.find("\"message\"");
    if (key == std::string_view::npos)
        return {};
    std::size_t at = answer.find_first_not_of(" \t\r\n", key + 9);
    if (at == std::string_view::npos || answer[at] != ':')
        return {};
    at = answer.find_first_not_of(" \t\r\n", at + 1);
    if (at == std::string_view::npos || answer[at] != '"')
        return {};
    std::string message;
    for (++at; at < answer.size() && answer[at] != '"'; ++at) {
        // The backslash is dropped and the character after it kept as it is, so an escaped quote
        // does not end the string. A backslash at the very end leaves the loop before anything is
        // read past the text.
        if (answer[at] == '\\' && ++at == answer.size())
            break;
        message += answer[at];
    }
    return message;
}

Outcome outcome_of(const Request& request, unsigned status, std::string_view answer)
{
    if (status >= 200 && status < 300)
        return Outcome::done;
    // Counted as failed, this request would come back from next() again and again, for instance
    // when an earlier try was carried out but its answer got lost.
    if (status == 500 && request.kind == Request::Kind::add_game
        && begins_with(error_message(answer), "already exists."))
        return Outcome::done;
    if (status == 500 && request.kind == Request::Kind::remove_game && begins_with(error_message(answer), "not found"))
        return Outcome::done;
    return Outcome::failed;
}

Clock::duration backoff(unsigned failures)
{
    constexpr Clock::duration first = std::chrono::milliseconds(100);
    constexpr Clock::duration last = std::chrono::seconds(5);
    // Zero must leave first, since failures - 1 would wrap round and give the longest wait. One
    // failure gives 100 ms, four give 800 ms, and seven give 6.4 s, cut to 5 s.
    if (failures == 0)
        return Clock::duration::zero();
    // 100 ms << 6 is already past the bound.
    return std::min(last, first * (1 << std::min(failures - 1, 6u)));
}

Clock::time_point next_ping(Clock::time_point last_start, Clock::time_point now)
{
    return std::max(last_start + ping_period, now);
}

Plan::Plan(Options options)
    : options_(options)
{
}

void Plan::listening()
{
    listening_ = true;
}

void Plan::game_started(std::uint32_t id)
{
    playing_.insert(id);
}

void Plan::game_ended(std::uint32_t id)
{
    playing_.erase(id);
}

void Plan::players(std::uint64_t count, Clock::time_point now)
{
    // Only the step from some players to none starts the idle time; a repeated zero does not
    // restart it, and a server nobody has joined yet has none running.
    if (count == 0 && players_ > 0)
        empty_since_ = now;
    else if (count > 0)
        empty_since_.reset();
    players_ = count;
}

Plan::Next Plan::next(Clock::time_point now) const
{
    if (!listening_ || shutdown_sent_)
        return {};
    // The backoff holds back every kind of request here, not just the one that failed.
    const Clock::time_point retry = last_failure_ + backoff(failures_);
    if (failures_ > 0 && now < retry)
        return {.request = std::nullopt, .wake = retry};

    if (!ready_sent_)
        return {Request{Request::Kind::ready}};
    for (const std::uint32_t id : playing_)
        if (!listed_.contains(id))
            return {Request{Request::Kind::add_game, id}};
    for (const std::uint32_t id : listed_)
        if (!playing_.contains(id))
            return {Request{Request::Kind::remove_game, id}};
    Next next;
    // Until a first count is accepted, players_sent_ is empty and differs even from 0, so an
    // initial 0 is sent too.
    if (players_sent_ != players_) {
        // A count accepted at 10.0 s and changed at 10.3 s waits until 11.0 s; changes in between
        // merge into the latest.
        const Clock::time_point due = players_sent_ ? players_sent_at_ + counter_period : now;
        if (now >= due)
            return {Request{Request::Kind::players, players_}};
        next.wake = due;
    }
    if (options_.idle_shutdown > Clock::duration::zero() && empty_since_) {
        const Clock::time_point due = *empty_since_ + options_.idle_shutdown;
        if (now >= due)
            return {Request{Request::Kind::shutdown}};
        next.wake = std::min(next.wake, due);
    }
    return next;
}

void Plan::answered(const Request& request, Outcome outcome, Clock::time_point now)
{
    if (outcome == Outcome::failed) {
        ++failures_;
        last_failure_ = now;
        return;
    }
    failures_ = 0;
    switch (request.kind) {
    case Request::Kind::ready: ready_sent_ = true; break;
    case Request::Kind::health: break;
    // Whatever the game has come to since, the list holds what was just done.
    case Request::Kind::add_game: listed_.insert(static_cast<std::uint32_t>(request.value)); break;
    case Request::Kind::remove_game: listed_.erase(static_cast<std::uint32_t>(request.value)); break;
    case Request::Kind::players:
        // The count that was sent, not players_, which may have moved on meanwhile; next() then
        // still sees the difference.
        players_sent_ = request.value;
        players_sent_at_ = now;
        break;
    case Request::Kind::shutdown: shutdown_sent_ = true; break;
    }
}

std::optional<std::string> Link::record(const std::string& failure)
{
    // Before the first result up_ is empty and equals neither true nor false, so that result gives
    // a line either way.
    if (failure.empty()) {
        const bool was_down = up_ == false;
        const std::uint64_t failed = failures_in_row_;
        failures_in_row_ = 0;
        if (up_ == true)
            return std::nullopt;
        up_ = true;
        if (!was_down)
            return "agones: the SDK sidecar answers";
        return "agones: the SDK sidecar answers again after " + std::to_string(failed) + " failed "
            + (failed == 1 ? "request" : "requests");
    }
    ++failures_in_row_;
    if (up_ == false)
        return std::nullopt;
    up_ = false;
    return "agones: the SDK sidecar does not answer (" + failure + "); trying again with a backoff";
}

} // namespace tarnholt::server::agones
