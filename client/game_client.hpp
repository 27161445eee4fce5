// The one object of the client: it owns the window and its assets, the connection to the game
// server (a ServerConnection), the options and the client's copy of the game, and runs the whole
// game on the main thread.
#pragma once

#include "game_state.hpp"
#include "server_connection.hpp"
#include "window_fit.hpp"

#include <SFML/Graphics/Font.hpp>
#include <SFML/Graphics/RenderWindow.hpp>
#include <SFML/Graphics/Sprite.hpp>
#include <SFML/Graphics/Text.hpp>
#include <SFML/Graphics/Texture.hpp>
#include <SFML/System/Vector2.hpp>

#include <atomic>
#include <cstdint>
#include <string>

namespace tarnholt {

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
    // Waits for one state update, at most 10 s, and applies it. 0, or -1 after an error line.
    int update_game_state();
    // Stops the game, closes the connection with 1000 if it is open and forgets the other players.
    void terminate();
    // Prints the game id.
    void get_state();

private:
    // The frame benchmark fills the table without a server and draws single frames.
    friend struct GameClientBenchmark;

    // Sends one command and applies its update for every held movement key the position allows.
    // False when an exchange failed.
    bool exchange_held_keys();
    void draw_frame(sf::Text& name_label);
    // The window's size in the field's units, which bounds the keys and lays out the login form.
    sf::Vector2u window_size_in_field() const;
    // The window for this desktop; without a display, ends the process with one line and status 1.
    static WindowPlacement placement_on_desktop();

    // Declaration order is construction order: each texture outlives the sprites that show it.
    std::atomic<bool> running{false};
    ServerConnection connection;
    std::string host;
    // Where the window opens, and at what size: a smaller one shows the field scaled. Known before
    // the window exists, which without a display would abort the process.
    const WindowPlacement placement = placement_on_desktop();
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
};

} // namespace tarnholt
