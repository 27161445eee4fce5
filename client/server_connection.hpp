// The client's one connection to the game server: resolving, connecting, the WebSocket handshake,
// the join, and then one command out and one state update in at a time. It opens no window, so it
// is tested against a scripted server without a display.
#pragma once

#include <SFML/System/Vector2.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarnholt {

// How long each wait may last. Without a bound, a server that takes the connection and never
// answers would freeze the login screen for good, and one that stops answering during the game
// would freeze the window, close button and all.
inline constexpr std::chrono::milliseconds resolve_time_limit = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds connect_time_limit = std::chrono::seconds(10); // each address
inline constexpr std::chrono::milliseconds handshake_time_limit = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds welcome_time_limit = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds update_time_limit = std::chrono::seconds(10);
// How long a closing handshake may wait for the server to finish it, whoever began it.
inline constexpr std::chrono::milliseconds closing_time_limit = std::chrono::seconds(5);

struct TimeLimits {
    std::chrono::milliseconds resolve = resolve_time_limit;
    std::chrono::milliseconds connect = connect_time_limit;
    std::chrono::milliseconds handshake = handshake_time_limit;
    std::chrono::milliseconds welcome = welcome_time_limit;
    std::chrono::milliseconds update = update_time_limit;
    std::chrono::milliseconds closing = closing_time_limit;
};

class ServerConnection {
public:
    ServerConnection() = default;
    ServerConnection(const ServerConnection&) = delete;
    ServerConnection& operator=(const ServerConnection&) = delete;

    // Connects to `host`, performs the WebSocket handshake and joins `game_id`; the welcome reply
    // sets `player_id` and `player_position` (as far as it reads). 0, or -1 after an error line;
    // failures to resolve, connect or shake hands leave as boost::system::system_error.
    int connect_to_server(const std::string& host, std::uint32_t game_id, std::uint32_t& player_id,
                          sf::Vector2f& player_position);
    // Sends one text message. 0, or -1 after an error line.
    int send_message(std::string message);
    // Waits for one state update, at most the update limit. 0 with `payload` viewing it until the
    // next call, or -1 after an error line.
    int receive_update(std::string_view& payload);
    // Closes the connection with 1000 if it is open; a failure is reported on standard error.
    void close();

    // Tests shorten the limits so that a silent server costs them little time; the program never
    // changes them.
    void set_time_limits(const TimeLimits& limits) { time_limits = limits; }

private:
    // Runs one asynchronous operation on `ws` or its socket to its end; see server_connection.cpp.
    template <class Start>
    boost::system::error_code run_to_completion(Start start, std::optional<std::chrono::milliseconds> limit,
                                                boost::system::error_code expired);
    // Reads one whole message into `buffer` within `limit`; a failure raises boost::system::system_error.
    void read_message(boost::beast::flat_buffer& buffer, std::chrono::milliseconds limit);
    // Resolves `host` and connects to the first address that accepts, each step within its limit;
    // a failure raises boost::system::system_error. The endpoint that accepted.
    boost::asio::ip::tcp::endpoint resolve_and_connect(const std::string& host);

    // The I/O context outlives the stream whose socket it serves.
    boost::asio::io_context ioc;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};
    boost::beast::flat_buffer update; // the last state update, reused from one to the next
    TimeLimits time_limits;
};

// The error's text as the network library words it, without the source location that Beast
// records in the codes it sets.
std::string described(const boost::system::system_error& error);

} // namespace tarnholt
