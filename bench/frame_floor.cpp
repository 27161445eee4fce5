// The floor of a frame: a bare SFML program that opens the client's window and draws the same
// scene in as few draws as it takes, every character quad in one sf::VertexArray. Nanoseconds of
// the process's CPU time per frame, as frame_client counts them, with 0, 100, 1,000 and 10,000
// other players; run it under Xvfb.
//
//   frame_floor RESOURCES_DIR      prints "frame.OTHERS.floor NS" lines

#include "client_assets.hpp"
#include "measure.hpp"
#include "scene.hpp"

#include <SFML/Graphics.hpp>

#include <cstdio>
#include <string>
#include <vector>

using namespace tarnholt::bench;

namespace {

// Two triangles that show the whole character texture at `position`, twice its size.
void append_character(sf::VertexArray& quads, sf::Vector2f position, sf::Vector2f texture_size)
{
    const sf::Vector2f size = texture_size * 2.f;
    const sf::Vertex top_left(position, {0, 0});
    const sf::Vertex top_right(position + sf::Vector2f(size.x, 0), {texture_size.x, 0});
    const sf::Vertex bottom_left(position + sf::Vector2f(0, size.y), {0, texture_size.y});
    const sf::Vertex bottom_right(position + size, texture_size);
    for (const sf::Vertex& corner : {top_left, top_right, bottom_right, top_left, bottom_right, bottom_left})
        quads.append(corner);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: frame_floor RESOURCES_DIR\n");
        return 2;
    }
    const std::string resources = std::string(argv[1]) + "/";
    sf::RenderWindow window;
    open_client_window(window);
    window.setVerticalSyncEnabled(false);

    ClientAssets assets;
    if (!assets.load(resources))
        return 1;
    assets.background.setRepeated(true);
    const sf::Sprite background_sprite(assets.background, {0, 0, 1920, 1080});
    sf::Text name_label(player_name, assets.font, 20);
    name_label.setPosition(local_player_position.x, local_player_position.y - 20);
    const sf::Vector2f character_size(assets.character.getSize());

    sf::VertexArray characters(sf::Triangles);
    auto draw_frame = [&](std::uint32_t other_players) {
        // The client places every character anew each frame; so does the floor.
        characters.clear();
        append_character(characters, local_player_position, character_size);
        for (std::uint32_t index = 0; index < other_players; ++index)
            append_character(characters, other_player_position(index), character_size);
        window.clear(sf::Color::White);
        window.draw(background_sprite);
        window.draw(name_label);
        window.draw(characters, &assets.character);
        window.display();
    };

    for (const std::uint32_t others : other_player_counts) {
        draw_frame(others);
        std::vector<double> round_times;
        for (int round = 0; round < rounds; ++round) {
            const int frames = frames_per_round(others);
            const ProcessClock::time_point start = ProcessClock::now();
            for (int frame = 0; frame < frames; ++frame)
                draw_frame(others);
            round_times.push_back(elapsed_ns(start) / frames);
        }
        report(stdout, "frame." + std::to_string(others) + ".floor", median(round_times));
    }
}
