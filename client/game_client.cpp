#include "game_client.hpp"

#include "bundle.hpp"
#include "login_form.hpp"
#include "options.hpp"
#include "tarnholt/protocol.hpp"

#include <SFML/Graphics/RectangleShape.hpp>
#include <SFML/Graphics/Text.hpp>
#include <SFML/System/Err.hpp>
#include <SFML/Window/Event.hpp>
#include <SFML/Window/Keyboard.hpp>

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace tarnholt {

namespace {

constexpr unsigned window_width = 1920;
constexpr unsigned window_height = 1080;

// How long a closing handshake may wait for the server to finish it. Without a bound, a server
// that keeps the socket open after a close would hang the client for good.
constexpr auto closing_time_limit = std::chrono::seconds(5);

struct MovementKey {
    sf::Keyboard::Key key;
    protocol::Command command;
};

// Tested in this order every frame.
constexpr MovementKey movement_keys[] = {
    {sf::Keyboard::W, protocol::Command::up},
    {sf::Keyboard::A, protocol::Command::left},
    {sf::Keyboard::S, protocol::Command::down},
    {sf::Keyboard::D, protocol::Command::right},
};

// Keeps SFML's own load diagnostics, which name the file's path, off standard error while it
// lives: a failed load is reported by our own line, which names only the asset.
class QuietGraphicsErrors {
public:
    QuietGraphicsErrors() : saved(sf::err().rdbuf(nullptr)) {}
    ~QuietGraphicsErrors() { sf::err().rdbuf(saved); }
    QuietGraphicsErrors(const QuietGraphicsErrors&) = delete;
    QuietGraphicsErrors& operator=(const QuietGraphicsErrors&) = delete;

private:
    std::streambuf* saved;
};

[[noreturn]] void fail(const char* line)
{
    std::cerr << line << std::endl;
    std::exit(1);
}

// Ends the run on an error that nothing below could handle, saying why.
[[noreturn]] void fail(const std::exception& error)
{
    std::cerr << "ERROR : " << error.what() << std::endl;
    std::exit(1);
}

// Runs one asynchronous operation on `ws` until it completes and returns its outcome. Once the
// stream is closing, whether we asked for it or the stream failed the connection itself on a bad
// message, the server gets `closing_time_limit` to finish the closing handshake; then the socket
// is closed and the operation ends with a timeout. Beast's own handshake_timeout does not serve:
// the close that a failed read performs never arms it. Until then the wait has no limit.
template <class Start>
boost::system::error_code run_to_completion(net::io_context& ioc, websocket::stream<tcp::socket>& ws, Start start)
{
    std::optional<boost::system::error_code> outcome;
    start([&outcome](boost::system::error_code ec, auto&&...) { outcome = ec; });

    net::steady_timer closing_deadline(ioc);
    bool closing = false;
    bool timed_out = false;
    ioc.restart();
    while (!outcome) {
        if (!closing && !ws.is_open()) {
            closing = true;
            closing_deadline.expires_after(closing_time_limit);
            closing_deadline.async_wait([&](boost::system::error_code ec) {
                if (ec)
                    return; // cancelled: the operation ended in time
                timed_out = true;
                ws.next_layer().close(ec);
            });
        }
        ioc.run_one();
    }
    if (closing) {
        // The cancelled deadline's handler runs here, not in the middle of the next operation.
        closing_deadline.cancel();
        ioc.poll();
    }
    return timed_out ? beast::error::timeout : *outcome;
}

// Where the log lines of state updates go: standard output, one write per line, unless it is
// the null device. There nothing could ever read them, and a crowded game would spend most of
// each exchange on two system calls per record for nothing.
std::ostream& update_log()
{
    static std::ostream discarded(nullptr);
    static const bool output_is_discarded = [] {
        struct stat output {};
        struct stat null_device {};
        return ::fstat(STDOUT_FILENO, &output) == 0 && ::stat("/dev/null", &null_device) == 0
            && S_ISCHR(output.st_mode) && S_ISCHR(null_device.st_mode) && output.st_rdev == null_device.st_rdev;
    }();
    return output_is_discarded ? discarded : std::cout;
}

} // namespace

std::string getResourcePath()
{
    const bundle::Bundle* main_bundle = bundle::main_bundle();
    std::cout << static_cast<const void*>(main_bundle) << std::endl;
    const std::unique_ptr<bundle::Url> resources_url = bundle::copy_resources_directory_url(main_bundle);
    // When no directory is found the path stays empty, so the first load fails with its own line.
    char path[1024] = "";
    if (!bundle::file_system_representation(resources_url.get(), path, sizeof path))
        std::cerr << "Failed to get resources " << std::endl;
    return std::string(path) + "/";
}

GameClient::GameClient()
{
    window.create(sf::VideoMode(window_width, window_height, 32), "Tarnholt Game Client", sf::Style::Default);
    window.setVerticalSyncEnabled(true);

    const std::string resources = getResourcePath();
    std::cout << "The resource path is " << resources << std::endl;

    const QuietGraphicsErrors quiet;
    if (!font.loadFromFile(resources + "fonts/mono.ttf"))
        fail("Failed to load font ");

    if (!player_texture.loadFromFile(resources + "sprites/characters/orc1.png"))
        fail("Failed to load player sprite ");
    player_sprite.setTexture(player_texture);
    player_sprite.setPosition(player_position);
    player_sprite.setScale(character_scale, character_scale);

    if (!background_texture.loadFromFile(resources + "background/500x500.png"))
        fail("Failed to load background texture ");
    background_texture.setRepeated(true);
    // The rectangle comes first so that the texture keeps it: the tile repeats over the whole field.
    background_sprite.setTextureRect({0, 0, static_cast<int>(window_width), static_cast<int>(window_height)});
    background_sprite.setTexture(background_texture);

    std::cout << "GameClient initialized" << std::endl;
}

GameClient::~GameClient()
{
    try {
        terminate();
    } catch (...) {
        // terminate reports its own failures; a destructor lets nothing out.
    }
}

void GameClient::parse_config(int argc, char** argv)
{
    parse_options(argc, argv, game_id, host, std::cout);
    if (game_id == 0) {
        std::perror("failed to set game id");
        std::exit(1);
    }
}

void GameClient::get_state()
{
    std::cout << "Client connected to Game " << game_id << std::endl;
}

void GameClient::terminate()
{
    std::cout << "Received signal to terminate client..." << std::endl;
    running = false;
    if (ws.is_open()) {
        const boost::system::error_code ec = run_to_completion(
            ioc, ws, [this](auto handler) { ws.async_close(websocket::close_code::normal, std::move(handler)); });
        if (ec)
            std::cerr << "Failed to close the connection to the server " << boost::system::system_error(ec).what()
                      << std::endl;
    }
    players.clear();
}

void GameClient::read_message(beast::flat_buffer& buffer)
{
    const boost::system::error_code ec = run_to_completion(
        ioc, ws, [this, &buffer](auto handler) { ws.async_read(buffer, std::move(handler)); });
    if (ec)
        throw boost::system::system_error(ec);
}

int GameClient::connect_to_server()
{
    // Resolve, then try each address in turn: failures here leave as exceptions for start().
    tcp::resolver resolver(ioc);
    const tcp::resolver::results_type endpoints = resolver.resolve(host, protocol::port_text);
    const tcp::endpoint endpoint = net::connect(ws.next_layer(), endpoints);
    // Every command waits for its answer: nothing is gained by holding small writes back.
    ws.next_layer().set_option(tcp::no_delay(true));

    // The Host value keeps the name the player gave, not the address it resolved to.
    const std::string host_value = host + ":" + std::to_string(endpoint.port());
    ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.set(beast::http::field::user_agent, protocol::user_agent);
    }));
    ws.handshake(host_value, protocol::target);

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
        read_message(buffer);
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

int GameClient::send_message(std::string message)
{
    try {
        ws.write(net::buffer(message));
    } catch (const boost::system::system_error& error) {
        std::cerr << "Failed to send to the server at " << error.what() << std::endl;
        return -1;
    }
    return 0;
}

int GameClient::update_game_state()
{
    beast::flat_buffer buffer;
    try {
        read_message(buffer);
    } catch (const boost::system::system_error& error) {
        std::cerr << "Failed to receive updates from the server " << error.what() << std::endl;
        return -1;
    }
    const net::const_buffer payload = buffer.cdata();
    apply_state_update({static_cast<const char*>(payload.data()), payload.size()}, game_id, player_id,
                       player_position, players, player_texture, update_log());
    return 0;
}

void GameClient::login_screen()
{
    sf::RectangleShape input_box({400.f, 50.f});
    input_box.setFillColor(sf::Color::White);
    input_box.setOutlineColor(sf::Color::Black);
    input_box.setOutlineThickness(2.f);

    sf::Text title;
    title.setFont(font);
    title.setString("Quorrendal");
    title.setCharacterSize(72);
    title.setFillColor(sf::Color::White);

    sf::Text prompt;
    prompt.setFont(font);
    prompt.setString("Enter your name:");
    prompt.setCharacterSize(24);
    prompt.setFillColor(sf::Color::White);

    sf::Text typed_text;
    typed_text.setFont(font);
    typed_text.setCharacterSize(24);
    typed_text.setFillColor(sf::Color::Black);

    const LoginLayout layout = login_layout(window.getSize(), title.getGlobalBounds().width);
    title.setPosition(layout.title);
    input_box.setPosition(layout.input_box);
    prompt.setPosition(layout.prompt);
    typed_text.setPosition(layout.typed_text);

    std::string typed_name;
    while (!name_entered && window.isOpen()) {
        // Events queued behind an accepted name are still handled: they may edit and accept it again.
        for (sf::Event event; window.pollEvent(event);) {
            if (event.type == sf::Event::Closed) {
                window.close();
                return;
            }
            if (event.type == sf::Event::TextEntered && edit_name(typed_name, event.text.unicode) == NameEdit::accepted) {
                player_name = typed_name;
                name_entered = true;
            }
        }

        typed_text.setString(typed_name);
        window.clear(sf::Color(40, 40, 40, 255));
        window.draw(title);
        window.draw(input_box);
        window.draw(prompt);
        window.draw(typed_text);
        window.display();
    }
}

void GameClient::start()
{
    if (running)
        return;

    // Closing the window here does not skip the connection: the loop below then ends at once.
    login_screen();

    try {
        if (connect_to_server() != 0)
            fail("ERROR : connecting to server failed. Try again later");
    } catch (const std::exception& error) {
        fail(error);
    }

    sf::Text name_label(player_name, font, 20);
    running = true;

    try {
        while (window.isOpen()) {
            for (sf::Event event; window.pollEvent(event);) {
                if (event.type == sf::Event::Closed)
                    window.close();
            }
            // Keys go to whoever has the focus: without it nothing is sent and nothing drawn.
            if (!window.hasFocus())
                continue;
            if (!exchange_held_keys())
                break;
            draw_frame(name_label);
        }
    } catch (const std::exception& error) {
        fail(error);
    }

    std::cout << "Disconnecting now ..." << std::endl;
}

bool GameClient::exchange_held_keys()
{
    for (const MovementKey& movement : movement_keys) {
        if (!sf::Keyboard::isKeyPressed(movement.key)
            || !movement_allowed(movement.command, player_position, window.getSize()))
            continue;
        // The update is awaited even after a failed send, so the two stay paired.
        int status = send_message(std::string(protocol::command_word(movement.command)));
        status += update_game_state();
        if (status != 0)
            return false;
    }
    return true;
}

void GameClient::draw_frame(sf::Text& name_label)
{
    player_sprite.setPosition(player_position);
    window.clear(sf::Color::White);
    window.draw(background_sprite);
    window.draw(player_sprite);
    name_label.setPosition(player_position.x, player_position.y - 20);
    window.draw(name_label);
    // Ascending id: where players overlap, the higher id lies on top.
    for (auto& [id, entry] : players) {
        entry.sprite.setPosition(entry.position);
        window.draw(entry.sprite);
    }
    window.display();
}

} // namespace tarnholt
