#include "game_client.hpp"

#include "bundle.hpp"
#include "login_form.hpp"
#include "options.hpp"
#include "tarnholt/protocol.hpp"

#include <SFML/Graphics/Image.hpp>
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
#include <boost/system/system_error.hpp>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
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
// Relative to the resources directory.
constexpr char window_icon[] = "icons/tarnholt-48.png";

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

// The error's text as the network library words it, without the source location that Beast
// records in the codes it sets ("[boost.beast.websocket:1 at /usr/include/boost/beast/...]"):
// Boost 1.81 has no working switch to leave it out, as it has for Asio's.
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

// Ends the run on an error that nothing below could handle, saying why.
[[noreturn]] void fail(const std::exception& error)
{
    const auto* system_error = dynamic_cast<const boost::system::system_error*>(&error);
    std::cerr << "ERROR : " << (system_error ? described(*system_error) : error.what()) << std::endl;
    std::exit(1);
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

    // The icon of the desktop entry, for the title bar and the task switcher. It is no asset the
    // game needs: without it the window keeps the desktop's default icon and nothing is said.
    if (sf::Image icon; icon.loadFromFile(resources + window_icon))
        window.setIcon(icon.getSize().x, icon.getSize().y, icon.getPixelsPtr());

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
        // Nothing before this line set errno for it: the reason is the game id itself.
        errno = EINVAL;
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
            [this](auto handler) { ws.async_close(websocket::close_code::normal, std::move(handler)); }, std::nullopt,
            beast::error::timeout);
        if (ec)
            std::cerr << "Failed to close the connection to the server " << described(boost::system::system_error(ec))
                      << std::endl;
    }
    players.clear();
}

// Runs one asynchronous operation on `ws` or its socket until it completes and returns its outcome.
// With a `limit`, the operation gets that long; then the socket is closed, which ends the operation
// at once, and the outcome is `expired`. Once an open stream starts closing, whether we asked for it
// or the stream failed the connection itself on a bad message, the server gets the closing limit to
// finish the closing handshake, and no longer. Beast's own handshake_timeout does not serve: the
// close that a failed read performs never arms it.
template <class Start>
boost::system::error_code GameClient::run_to_completion(Start start, std::optional<std::chrono::milliseconds> limit,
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

void GameClient::read_message(beast::flat_buffer& buffer, std::optional<std::chrono::milliseconds> limit)
{
    const boost::system::error_code ec = run_to_completion(
        [this, &buffer](auto handler) { ws.async_read(buffer, std::move(handler)); }, limit, beast::error::timeout);
    if (ec)
        throw boost::system::system_error(ec);
}

tcp::endpoint GameClient::resolve_and_connect()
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

int GameClient::connect_to_server()
{
    // Failures to resolve, connect or shake hands leave as exceptions for start().
    const tcp::endpoint endpoint = resolve_and_connect();
    // Every command waits for its answer: nothing is gained by holding small writes back.
    ws.next_layer().set_option(tcp::no_delay(true));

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

int GameClient::send_message(std::string message)
{
    try {
        ws.write(net::buffer(message));
    } catch (const boost::system::system_error& error) {
        std::cerr << "Failed to send to the server at " << described(error) << std::endl;
        return -1;
    }
    return 0;
}

int GameClient::update_game_state()
{
    beast::flat_buffer buffer;
    try {
        read_message(buffer, std::nullopt);
    } catch (const boost::system::system_error& error) {
        std::cerr << "Failed to receive updates from the server " << described(error) << std::endl;
        return -1;
    }
    const net::const_buffer payload = buffer.cdata();
    apply_state_update({static_cast<const char*>(payload.data()), payload.size()}, game_id, player_id,
                       player_position, players, player_texture, update_log());
    return 0;
}

void GameClient::login_screen()
{
    sf::RectangleShape input_box(input_box_size);
    input_box.setFillColor(sf::Color::White);
    input_box.setOutlineColor(sf::Color::Black);
    input_box.setOutlineThickness(input_box_outline);

    sf::Text title;
    title.setFont(font);
    title.setString(login_title);
    title.setCharacterSize(login_title_size);
    title.setFillColor(sf::Color::White);

    sf::Text prompt;
    prompt.setFont(font);
    prompt.setString(login_prompt);
    prompt.setCharacterSize(login_text_size);
    prompt.setFillColor(sf::Color::White);

    sf::Text typed_text;
    typed_text.setFont(font);
    typed_text.setCharacterSize(login_text_size);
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
            // Keys go to whoever has the focus: without it nothing is sent and nothing drawn, and
            // nothing paces the loop. It waits for the window's next event then (the focus coming
            // back is one): asking the X server for the focus is a round trip that wakes both sides,
            // and asked at every pass it kept a core busy.
            if (!window.hasFocus()) {
                if (sf::Event event; window.waitEvent(event) && event.type == sf::Event::Closed)
                    window.close();
                continue;
            }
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
