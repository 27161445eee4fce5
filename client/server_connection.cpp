#include "server_connection.hpp"

#include "tarnholt/protocol.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/system/system_error.hpp>

#include <iostream>
#include <memory>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace tarnholt {

// Boost 1.81 has no working switch to leave Beast's locations out ("[boost.beast.websocket:1 at
// /usr/include/boost/beast/...]"), as it has for Asio's.
std::string described(const boost::system::system_error& error)
{
    std::string text = error.what();
    const boost::system::error_code& code = error.code();
    const std::string located = code.what();
    if (code.has_location() && text.ends_with(located))
        text.replace(text.size() - located.size(), located.size(),
                     boost::system::error_code(code.value(), code.category()).what());
    return text;
}

// Runs one asynchronous operation on `ws` or its socket until it completes and returns its outcome.
// With a `limit`, the operation gets that long; then the socket is closed, which ends the operation
// at once, and the outcome is `expired`. Once an open stream starts closing, whether we asked for it
// or the stream failed the connection itself on a bad message, the server gets the closing limit to
// finish the closing handshake, and no longer. Beast's own handshake_timeout does not serve: the
// close that a failed read performs never arms it.
template <class Start>
boost::system::error_code ServerConnection::run_to_completion(Start start,
                                                              std::optional<std::chrono::milliseconds> limit,
                                                              boost::system::error_code expired)
{
    using Clock = std::chrono::steady_clock;
    // Before the start: a close leaves the stream closing as soon as it begins.
    const bool may_start_closing = ws.is_open();
    std::optional<boost::system::error_code> outcome;
    start([&outcome](boost::system::error_code ec, auto&&...) { outcome = ec; });

    net::steady_timer deadline(ioc);
    bool timed_out = false;
    const auto end_at = [&](Clock::time_point when) {
        deadline.expires_at(when);
        deadline.async_wait([&](boost::system::error_code ec) {
            if (ec)
                return; // cancelled: the operation ended in time, or a nearer end replaced this one
            timed_out = true;
            ws.next_layer().close(ec);
        });
    };
    if (limit)
        end_at(Clock::now() + *limit);

    bool closing = false;
    ioc.restart();
    while (!outcome) {
        if (may_start_closing && !closing && !ws.is_open()) {
            closing = true;
            const Clock::time_point closing_end = Clock::now() + time_limits.closing;
            if (!limit || closing_end < deadline.expiry())
                end_at(closing_end);
        }
        ioc.run_one();
    }
    // The cancelled deadline's handler runs here, not in the middle of the next operation.
    deadline.cancel();
    ioc.poll();
    return timed_out ? expired : *outcome;
}

void ServerConnection::read_message(beast::flat_buffer& buffer, std::chrono::milliseconds limit)
{
    const boost::system::error_code ec = run_to_completion(
        [this, &buffer](auto handler) { ws.async_read(buffer, std::move(handler)); }, limit, beast::error::timeout);
    if (ec)
        throw boost::system::system_error(ec);
}

tcp::endpoint ServerConnection::resolve_and_connect(const std::string& host)
{
    // A name server that never answers leaves the resolver's thread inside getaddrinfo, where nothing
    // can interrupt it. The answer therefore lives as long as the handler that may still bring it.
    struct Answer {
        std::optional<boost::system::error_code> outcome;
        tcp::resolver::results_type endpoints;
    };
    const auto answer = std::make_shared<Answer>();
    tcp::resolver resolver(ioc);
    resolver.async_resolve(host, protocol::port_text,
                           [answer](boost::system::error_code ec, tcp::resolver::results_type endpoints) {
                               answer->outcome = ec;
                               answer->endpoints = std::move(endpoints);
                           });
    const auto resolve_end = std::chrono::steady_clock::now() + time_limits.resolve;
    ioc.restart();
    while (!answer->outcome && ioc.run_one_until(resolve_end) != 0) {
    }
    // Given up on, the lookup fails as one does when the name server itself gives up.
    if (!answer->outcome)
        throw boost::system::system_error(net::error::host_not_found_try_again, "resolve");
    if (*answer->outcome)
        throw boost::system::system_error(*answer->outcome, "resolve");

    // Each address in turn, each with the whole limit; when none accepts, the last one's error.
    boost::system::error_code ec = net::error::not_found;
    for (const tcp::resolver::results_type::value_type& entry : answer->endpoints) {
        boost::system::error_code ignored;
        ws.next_layer().close(ignored);
        ec = run_to_completion(
            [this, &entry](auto handler) { ws.next_layer().async_connect(entry.endpoint(), std::move(handler)); },
            time_limits.connect, net::error::timed_out);
        if (!ec)
            return entry.endpoint();
    }
    throw boost::system::system_error(ec, "connect");
}

int ServerConnection::connect_to_server(const std::string& host, std::uint32_t game_id, std::uint32_t& player_id,
                                        sf::Vector2f& player_position)
{
    // Failures to resolve, connect or shake hands leave as exceptions for the caller.
    const tcp::endpoint endpoint = resolve_and_connect(host);
    // Every command waits for its answer: nothing is gained by holding small writes back.
    ws.next_layer().set_option(tcp::no_delay(true));
    // The kernel's probes keep an idle connection known to every router on the way, and find a
    // peer that vanished while the player stood still.
    ws.next_layer().set_option(net::socket_base::keep_alive(true));

    // The Host value keeps the name the player gave, not the address it resolved to.
    const std::string host_value = host + ":" + std::to_string(endpoint.port());
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.set(beast::http::field::user_agent, protocol::user_agent);
    }));
    const boost::system::error_code handshake_failure = run_to_completion(
        [this, &host_value](auto handler) { ws.async_handshake(host_value, protocol::target, std::move(handler)); },
        time_limits.handshake, beast::error::timeout);
    if (handshake_failure)
        throw boost::system::system_error(handshake_failure);

    try {
        boost::system::error_code ec;
        ws.write(net::buffer(protocol::join_request(game_id)), ec);
        if (ec) {
            std::cerr << "WebSocket write error: " << ec.message() << std::endl;
            return -1;
        }
    } catch (const boost::system::system_error&) {
        std::cerr << "Failed to send the game id" << std::endl;
        return -1;
    }

    beast::flat_buffer buffer;
    try {
        read_message(buffer, time_limits.welcome);
    } catch (const boost::system::system_error&) {
        std::cerr << "Failed to receive the player id and position" << std::endl;
        return -1;
    }

    const std::string reply = beast::buffers_to_string(buffer.data());
    std::cout << "The server sent : " << reply << std::endl;
    if (!protocol::read_welcome_reply(reply, player_id, player_position.x, player_position.y)) {
        std::cerr << "Failed to parse player id buffer" << std::endl;
        return -1;
    }
    std::cout << "Player id " << player_id << " Player pos " << player_position.x << "," << player_position.y
              << std::endl;
    return 0;
}

int ServerConnection::send_message(std::string message)
{
    try {
        ws.write(net::buffer(message));
    } catch (const boost::system::system_error& error) {
        std::cerr << "Failed to send to the server at " << described(error) << std::endl;
        return -1;
    }
    return 0;
}

int ServerConnection::receive_update(std::string_view& payload)
{
    update.clear();
    try {
        read_message(update, time_limits.update);
    } catch (const boost::system::system_error& error) {
        std::cerr << "Failed to receive updates from the server " << described(error) << std::endl;
        return -1;
    }
    const net::const_buffer bytes = update.cdata();
    payload = {static_cast<const char*>(bytes.data()), bytes.size()};
    return 0;
}

void ServerConnection::close()
{
    if (!ws.is_open())
        return;
    const boost::system::error_code ec = run_to_completion(
        [this](auto handler) { ws.async_close(websocket::close_code::normal, std::move(handler)); }, std::nullopt,
        beast::error::timeout);
    if (ec)
        std::cerr << "Failed to close the connection to the server " << described(boost::system::system_error(ec))
                  << std::endl;
}

} // namespace tarnholt
