#include "game_client.hpp"

#include "bundle.hpp"
#include "desktop.hpp"
#include "login_form.hpp"
#include "options.hpp"
#include "tarnholt/protocol.hpp"
#include "window_fit.hpp"

#include <SFML/Graphics/Image.hpp>
#include <SFML/Graphics/RectangleShape.hpp>
#include <SFML/Graphics/Text.hpp>
#include <SFML/Graphics/View.hpp>
#include <SFML/System/Err.hpp>
#include <SFML/Window/Event.hpp>
#include <SFML/Window/Keyboard.hpp>

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

namespace tarnholt {

namespace {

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

WindowPlacement GameClient::placement_on_desktop()
{
    try {
        return fit_window(usable_area());
    } catch (const std::exception& error) {
        fail(error);
    }
}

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
    window.create(sf::VideoMode(placement.size.x, placement.size.y, 32), "Tarnholt Game Client", sf::Style::Default);
    window.setVerticalSyncEnabled(true);
    if (placement.position)
        window.setPosition(*placement.position);
    // The whole field, whatever the window's size: a fitted window shows it scaled down.
    window.setView(sf::View(sf::FloatRect({0, 0}, sf::Vector2f(field_size))));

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
    background_sprite.setTextureRect(sf::IntRect({0, 0}, sf::Vector2i(field_size)));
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
    connection.close();
    players.clear();
}

int GameClient::connect_to_server()
{
    return connection.connect_to_server(host, game_id, player_id, player_position);
}

int GameClient::send_message(std::string message)
{
    return connection.send_message(std::move(message));
}

int GameClient::update_game_state()
{
    std::string_view payload;
    if (connection.receive_update(payload) != 0)
        return -1;
    apply_state_update(payload, game_id, player_id, player_position, players, player_texture, update_log());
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

    const LoginLayout layout = login_layout(window_size_in_field(), title.getGlobalBounds().width);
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
            || !movement_allowed(movement.command, player_position, window_size_in_field()))
            continue;
        // The update is awaited even after a failed send, so the two stay paired.
        int status = send_message(std::string(protocol::command_word(movement.command)));
        status += update_game_state();
        if (status != 0)
            return false;
    }
    return true;
}

sf::Vector2u GameClient::window_size_in_field() const
{
    return in_field_units(window.getSize(), placement.size);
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
