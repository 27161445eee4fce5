/*
 * Runs a small HTTP server on one background thread that plays the sidecar and records what it was
 * asked. The constructor binds, queues the first accept and starts the thread; each connection
 * then gets its own coroutine, which reads a request, picks a reply by the current mode, records
 * the exchange and writes the reply. The test's thread and the server's thread meet in the mode
 * and the record, both guarded by one mutex. A recorded request wakes the waiting test before its
 * reply is written, so a test can see a request whose answer is still on its way.
 */
#include "scripted_sidecar.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <charconv>

namespace tarnholt::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = boost::json;
using tcp = net::ip::tcp;

namespace {

// Failed awaits hand back their error code as the first tuple element instead of throwing, so a
// dropped connection ends its coroutine by a plain return.
constexpr auto no_throw = net::as_tuple(net::use_awaitable);

std::string error(std::string message)
{
    return json::serialize(json::object{{"code", 2}, {"message", std::move(message)}, {"details", json::array{}}});
}

// The string member `key` of a JSON object, or nothing.
std::optional<std::string> member(const std::string& body, std::string_view key)
{
    boost::system::error_code ec;
    const json::value value = json::parse(body, ec);
    if (ec || !value.is_object())
        return std::nullopt;
    const json::value* found = value.as_object().if_contains(key);
    if (!found || !found->is_string())
        return std::nullopt;
    return std::string(found->as_string());
}

} // namespace

ScriptedSidecar::ScriptedSidecar(const std::string& address, std::uint16_t port, std::size_t games_capacity,
    std::function<void(const SidecarRequest&)> on_request)
    : games_capacity_(games_capacity)
    , on_request_(std::move(on_request))
{
    const tcp::endpoint endpoint(net::ip::make_address(address), port);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    // Asked back from the socket, because with port 0 the system chooses the number during bind.
    port_ = acceptor_.local_endpoint().port();
    // Must come before the thread starts: run() returns at once when the context has no work.
    accept();
    thread_ = std::thread([this] { ioc_.run(); });
}

ScriptedSidecar::~ScriptedSidecar()
{
    // Without the stop, the pending accept would keep run() busy and the join would never return.
    ioc_.stop();
    thread_.join();
}

void ScriptedSidecar::set_mode(Mode mode)
{
    const std::lock_guard lock(mutex_);
    mode_ = mode;
}

SidecarSeen ScriptedSidecar::seen() const
{
    const std::lock_guard lock(mutex_);
    return seen_;
}

bool ScriptedSidecar::wait_until(const std::function<bool(const SidecarSeen&)>& done, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(mutex_);
    // `done` runs with the mutex held, so it must look only at its argument: calling seen() or
    // set_mode() from it would deadlock. On a timeout the result is that of one last check.
    return changed_.wait_for(lock, limit, [&] { return done(seen_); });
}

// The caller must hold the mutex, since this reads and changes the record without locking. Refused
// requests return before they change anything.
std::pair<unsigned, std::string> ScriptedSidecar::answer(const std::string& method, const std::string& target,
    const std::string& body)
{
    const bool post = method == "POST";
    if (post && (target == "/ready" || target == "/health" || target == "/shutdown")) {
        boost::system::error_code ec;
        const json::value value = json::parse(body, ec);
        if (ec || !value.is_object())
            return {400, error("unexpected end of JSON input")};
        seen_.ready = seen_.ready || target == "/ready";
        seen_.shutdown = seen_.shutdown || target == "/shutdown";
        // Adds 1 for a health ping and 0 for the other two targets.
        seen_.pings += target == "/health";
        return {200, "{}"};
    }
    const std::string list = "/v1beta1/lists/games";
    if (post && (target == list + ":addValue" || target == list + ":removeValue")) {
        const std::optional<std::string> value = member(body, "value");
        if (!value)
            return {400, error("invalid value")};
        const auto at = std::find(seen_.games.begin(), seen_.games.end(), *value);
        if (target.ends_with(":addValue")) {
            // Duplicates are tested before capacity: with capacity 2 and games a and b, adding b
            // again reports "already exists.", while adding c reports "out of range."
            if (at != seen_.games.end())
                return {500, error("already exists. Value: " + *value + " already in List: games")};
            if (seen_.games.size() >= games_capacity_)
                return {500, error("out of range. No available capacity. Current Capacity: "
                        + std::to_string(games_capacity_) + ", List Size: " + std::to_string(seen_.games.size()))};
            seen_.games.push_back(*value);
        } else {
            if (at == seen_.games.end())
                return {500, error("not found. Value: " + *value + " not in List: games")};
            seen_.games.erase(at);
        }
        json::array values(seen_.games.begin(), seen_.games.end());
        return {200, json::serialize(json::object{
                         {"name", "games"}, {"capacity", std::to_string(games_capacity_)}, {"values", values}})};
    }
    if (method == "PATCH" && target == "/v1beta1/counters/players") {
        const std::optional<std::string> count = member(body, "count");
        std::int64_t number = 0;
        // "-1" parses but is refused by the sign test; a number too large for 64 bits is refused
        // by from_chars.
        if (!count || std::from_chars(count->data(), count->data() + count->size(), number).ec != std::errc{} || number < 0)
            return {400, error("invalid count")};
        seen_.players = number;
        return {200, json::serialize(json::object{{"name", "players"}, {"count", *count}, {"capacity", "1000"}})};
    }
    // Also reached by known names with another method or verb, so a GET of the games list gets
    // this 500 and a GET of /ready the 404 below.
    if (target.starts_with("/v1beta1/lists/") || target.starts_with("/v1beta1/counters/"))
        return {500, error("not found. " + target)};
    return {404, error("Not Found")};
}

void ScriptedSidecar::accept()
{
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec)
            return;
        net::co_spawn(ioc_, serve(std::move(socket)), net::detached);
        // Each accept takes one connection, so the next must be queued here; after an error none
        // is.
        accept();
    });
}

net::awaitable<void> ScriptedSidecar::serve(tcp::socket socket)
{
    // Outlives the single request, because a read may take in bytes of the next one.
    beast::flat_buffer buffer;
    for (;;) {
        http::request<http::string_body> request;
        if (auto [ec, n] = co_await http::async_read(socket, buffer, request, no_throw); ec)
            co_return;
        SidecarRequest seen{std::chrono::steady_clock::now(), std::string(request.method_string()),
            std::string(request.target()), request.body()};
        Mode mode;
        http::response<http::string_body> response{http::status::ok, request.version()};
        {
            const std::lock_guard lock(mutex_);
            // Copied once, so a set_mode() during this exchange affects only the next request.
            mode = mode_;
            if (mode == Mode::answer) {
                auto [status, body] = answer(seen.method, seen.target, seen.body);
                response.result(status);
                response.body() = std::move(body);
            } else if (mode == Mode::fail) {
                response.result(http::status::service_unavailable);
                response.body() = R"({"code":14,"message":"unavailable"})";
            }
            seen.status = mode == Mode::answer || mode == Mode::fail ? response.result_int() : 0;
            seen_.requests.push_back(seen);
        }
        changed_.notify_all();
        // Called after the lock is released, so the callback may itself use seen() or set_mode().
        if (on_request_)
            on_request_(seen);
        if (mode == Mode::reset) {
            // With a linger time of zero, closing the socket on return sends a reset instead of an
            // orderly end.
            socket.set_option(net::socket_base::linger(true, 0));
            co_return;
        }
        if (mode == Mode::silent) {
            // Holds the connection, unanswered, until the sidecar goes.
            net::steady_timer never(socket.get_executor(), net::steady_timer::time_point::max());
            co_await never.async_wait(no_throw);
            co_return;
        }
        response.set(http::field::content_type, "application/json");
        response.keep_alive(request.keep_alive());
        // Sets the content length from the body, so it has to follow the last change to it.
        response.prepare_payload();
        if (auto [ec, n] = co_await http::async_write(socket, response, no_throw); ec || !response.keep_alive())
            co_return;
    }
}

} // namespace tarnholt::test
