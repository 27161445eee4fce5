// The one object of the client: it owns the window and its assets, the connection to the game
// server, the options and the client's copy of the game, and runs the whole game on the main thread.
#pragma once

#include "game_state.hpp"

#include <SFML/Graphics/Font.hpp>
#include <SFML/Graphics/RenderWindow.hpp>
#include <SFML/Graphics/Sprite.hpp>
#include <SFML/Graphics/Text.hpp>
#include <SFML/Graphics/Texture.hpp>
#include <SFML/System/Vector2.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tarnholt {

// How long each wait before the game may last. Without a bound, a server that takes the connection
// and never answers would freeze the login screen for good. Waiting for a state update during the
// game has no limit: the server answers when it has something to say.
inline constexpr std::chrono::milliseconds resolve_time_limit = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds connect_time_limit = std::chrono::seconds(10); // each address
inline constexpr std::chrono::milliseconds handshake_time_limit = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds welcome_time_limit = std::chrono::seconds(10);
// How long a closing handshake may wait for the server to finish it, whoever began it.
inline constexpr std::chrono::milliseconds closing_time_limit = std::chrono::seconds(5);

struct TimeLimits {
    std::chrono::milliseconds resolve = resolve_time_limit;
    std::chrono::milliseconds connect = connect_time_limit;
    std::chrono::milliseconds handshake = handshake_time_limit;
    std::chrono::milliseconds welcome = welcome_time_limit;
    std::chrono::milliseconds closing = closing_time_limit;
};

// The resources directory of the running program, with "/" appended.
std::string getResourcePath();

class GameClient {
public:
    // Opens the window and loads the font and images; a missing file ends the process with status 1.
    GameClient();
    // Runs terminate once more; nothing escapes.
    ~GameClient();
    GameClient(const GameClient&) = delete;
    GameClient& operator=(const GameClient&) = delete;

    // Reads --id/-i and --hostname/-h; game 0 ends the process with status 1.
    void parse_config(int argc, char** argv);
    // The login screen, the connection and the game loop; returns when the game is over.
    void start();
    // Lets the player type a name into `player_name`, until one is accepted or the window closes.
    void login_screen();
    // Connects, performs the WebSocket handshake and joins `game_id`. 0, or -1 after an error line;
    // failures to resolve, connect or shake hands leave as boost::system::system_error.
    int connect_to_server();
    // Sends one text message. 0, or -1 after an error line.
    int send_message(std::string message);
    // Waits for one state update and applies it. 0, or -1 after an error line.
    int update_game_state();
    // Stops the game, closes the connection with 1000 if it is open and forgets the other players.
    void terminate();
    // Prints the game id.
    void get_state();
    // Tests shorten the limits so that a silent server costs them little time; the program never
    // changes them.
    void set_time_limits(const TimeLimits& limits) { time_limits = limits; }

private:
    // The frame benchmark fills the table without a server and draws single frames.
    friend struct GameClientBenchmark;

    // Reads one whole message, waiting at most `limit` when one is given; a failure raises
    // boost::system::system_error.
    void read_message(boost::beast::flat_buffer& buffer, std::optional<std::chrono::milliseconds> limit);
    // Runs one asynchronous operation on `ws` or its socket to its end; see game_client.cpp.
    template <class Start>
    boost::system::error_code run_to_completion(Start start, std::optional<std::chrono::milliseconds> limit,
                                                boost::system::error_code expired);
    // Resolves `host` and connects to the first address that accepts, each step within its limit;
    // a failure raises boost::system::system_error. The endpoint that accepted.
    boost::asio::ip::tcp::endpoint resolve_and_connect();
    // Sends one command and applies its update for every held movement key the position allows.
    // False when an exchange failed.
    bool exchange_held_keys();
    void draw_frame(sf::Text& name_label);

    // Declaration order is construction order: each texture outlives the sprites that show it, and
    // the I/O context outlives the stream whose socket it serves.
    std::atomic<bool> running{false};
    boost::asio::io_context ioc;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};
    std::string host;
    sf::RenderWindow window;
    sf::Texture background_texture;
    sf::Sprite background_sprite;
    sf::Texture player_texture;
    sf::Sprite player_sprite;
    sf::Vector2f player_position{350.f, 250.f};
    sf::Font font;
    bool name_entered = false;
    PlayerTable players;
    std::uint32_t game_id = 0;
    std::uint32_t player_id = 0; // set by the join; nothing reads it before
    std::string player_name;
    TimeLimits time_limits;
};

} // namespace tarnholt
