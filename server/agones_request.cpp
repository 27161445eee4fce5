/*
 * Carries one request to the sidecar over a connection of its own and puts the result into words.
 * send() blocks its thread while exchange() connects, writes and reads as a coroutine, leaving
 * either a failure or a status and body in the Answer. failure_of() turns that into the text
 * Link::record() takes, empty for success.
 */
#include "agones_request.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>

namespace tarnholt::server::agones {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Error bodies of the sidecar are short JSON objects.
constexpr std::uint64_t answer_limit = 64 * 1024;

// Operations hand back their error code as a value instead of throwing, so each step below tests
// its own.
constexpr auto no_throw = net::as_tuple(net::use_awaitable);

// `answer` is a reference and must outlive the coroutine; send() keeps it on its stack until run()
// returns.
net::awaitable<void> exchange(tcp::endpoint sidecar, Request request, Clock::duration limit, Answer& answer)
{
    beast::tcp_stream stream(co_await net::this_coro::executor);
    // One deadline for the whole exchange.
    stream.expires_after(limit);
    if (auto [ec] = co_await stream.async_connect(sidecar, no_throw); ec) {
        answer.failure = ec.message();
        co_return;
    }
    http::request<http::string_body> out{http::string_to_verb(method(request)), target(request), 11};
    out.set(http::field::host, sidecar.address().to_string() + ":" + std::to_string(sidecar.port()));
    out.set(http::field::content_type, "application/json");
    out.body() = body(request);
    // Sets the Content-Length from the body, so it has to follow the body.
    out.prepare_payload();
    if (auto [ec, written] = co_await http::async_write(stream, out, no_throw); ec) {
        answer.failure = ec.message();
        co_return;
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(answer_limit);
    if (auto [ec, read] = co_await http::async_read(stream, buffer, parser, no_throw); ec) {
        answer.failure = ec.message();
        co_return;
    }
    answer.status = parser.get().result_int();
    answer.body = std::move(parser.get().body());
    // The answer is already complete, so an error while closing must not turn it into a failure.
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
}

} // namespace

Answer send(net::io_context& ioc, const tcp::endpoint& sidecar, const Request& request, Clock::duration limit)
{
    Answer answer;
    net::co_spawn(ioc, exchange(sidecar, request, limit, answer), net::detached);
    // A run() that ended for lack of work leaves the context stopped, and without this the next
    // send() would return at once with an empty answer.
    ioc.restart();
    ioc.run();
    return answer;
}

std::string failure_of(const Request& request, const Answer& answer)
{
    if (!answer.failure.empty())
        return answer.failure;
    if (outcome_of(request, answer.status, answer.body) == Outcome::done)
        return {};
    // The sidecar's own words, kept to one short line of plain characters for the log.
    std::string message = error_message(answer.body).substr(0, 200);
    std::replace_if(message.begin(), message.end(), [](char c) { return c < ' ' || c > '~'; }, '?');
    return "HTTP " + std::to_string(answer.status) + (message.empty() ? "" : ": " + message);
}

} // namespace tarnholt::server::agones
