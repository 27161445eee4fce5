// The start of every game-loop test: a scripted server on the test's own loopback address, and a
// client whose player has typed a name and joined game 12345678 on it.
#pragma once

#include "picture.hpp"
#include "scripted_server.hpp"
#include "window_driver.hpp"

#include <SFML/System/Vector2.hpp>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnholt::ui_test {

// What the client sent, in order: the payload of each text message, and of any other "binary: "
// followed by its payload.
inline std::vector<std::string> texts(const test::Seen& seen)
{
    std::vector<std::string> payloads;
    for (const test::Message& message : seen.messages)
        payloads.push_back((message.type == test::Message::Type::text ? "" : "binary: ") + message.payload);
    return payloads;
}

// The commands the client sent after its join request, in order.
inline std::vector<std::string> commands(const test::Seen& seen)
{
    std::vector<std::string> words = texts(seen);
    if (!words.empty())
        words.erase(words.begin());
    return words;
}

inline long count(const std::vector<std::string>& words, const std::string& word)
{
    return std::count(words.begin(), words.end(), word);
}

// A server that welcomes player 7 at `position` (the text "x:y") and answers every command with
// an update that leaves it there.
inline test::Scenario standing_still(const std::string& position)
{
    return {
        .on_join = [position](const test::Message&) { return test::Reply{test::text("(7)" + position)}; },
        .on_message = [position](const test::Message&) { return test::Reply{test::text("12345678\n(7)" + position)}; },
    };
}

// A game frame as the client must draw it: the background tile repeated from the top-left corner,
// then the characters at twice the size of their image, each with its top-left corner at its
// position, in the order given (the local player first, then the others in ascending id).
inline sf::Image game_frame(const std::vector<sf::Vector2i>& characters)
{
    sf::Image tile;
    sf::Image character;
    if (!tile.loadFromFile(resources_directory() / "background/500x500.png")
        || !character.loadFromFile(resources_directory() / "sprites/characters/orc1.png"))
        throw std::runtime_error("cannot read the client's images");
    sf::Image frame = tiled(tile);
    for (const sf::Vector2i position : characters)
        draw(frame, character, position.x, position.y, 2);
    return frame;
}

// Where the name label of a player at `position` puts its ink: the 20 pixels above the sprite,
// as wide as the name's characters at 12 pixels each. Names without descenders stay clear of the
// sprite.
inline Area label_area(sf::Vector2i position, const std::string& name)
{
    return {position.x, position.y - 20, static_cast<int>(name.size()) * 12 + 2, 20};
}

struct Game {
    Game(const std::string& host, test::Scenario scenario, const std::string& typed_name = "Ann")
        : server(host, std::move(scenario)), client(host)
    {
        client.log_in(typed_name);
        if (!server.wait_until([](const test::Seen& seen) { return !seen.messages.empty(); }))
            throw std::runtime_error("the client did not join; its output:\n" + client.transcript());
    }

    // Waits until the server has seen `count` commands `word`; false when it has not in time.
    bool wait_for(const std::string& word, long times)
    {
        return server.wait_until([&](const test::Seen& seen) { return count(commands(seen), word) >= times; });
    }

    test::ScriptedServer server;
    Client client;
};

} // namespace tarnholt::ui_test
