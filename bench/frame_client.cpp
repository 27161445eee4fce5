// A frame of the game loop as start draws it, in nanoseconds per frame, with 0, 100, 1,000 and
// 10,000 other players in the table; run it under Xvfb. Vertical synchronisation is turned off, so
// that a frame takes what its drawing takes. Frames are timed in the process's CPU time, which
// holds the software renderer's threads: what Xvfb spends on showing a frame is the same for the
// floor, frame_floor, and is left out of both.
//
// Prints "frame.OTHERS.figure NS" lines.

#include "game_client.hpp"
#include "measure.hpp"
#include "scene.hpp"

#include <SFML/Graphics/Text.hpp>

#include <string>
#include <vector>

namespace tarnholt {

// Fills the table of a client that has no server and draws its frames one at a time.
struct GameClientBenchmark {
    static void enter_scene(GameClient& client, std::uint32_t other_players)
    {
        client.window.setVerticalSyncEnabled(false);
        client.player_position = bench::local_player_position;
        client.players.clear();
        for (std::uint32_t index = 0; index < other_players; ++index)
            apply_other_player(client.players, client.players.end(), client.player_texture, index + 2, bench::other_player_position(index));
    }

    static double ns_per_frame(GameClient& client, sf::Text& name_label, int frames)
    {
        const bench::ProcessClock::time_point start = bench::ProcessClock::now();
        for (int frame = 0; frame < frames; ++frame)
            client.draw_frame(name_label);
        return bench::elapsed_ns(start) / frames;
    }

    static sf::Text name_label(const GameClient& client) { return sf::Text(bench::player_name, client.font, 20); }
};

} // namespace tarnholt

int main()
{
    using namespace tarnholt;
    std::FILE* results = bench::divert_standard_output("/dev/null");
    GameClient client;
    sf::Text name_label = GameClientBenchmark::name_label(client);

    for (const std::uint32_t others : bench::other_player_counts) {
        GameClientBenchmark::enter_scene(client, others);
        // The first frame uploads the label's glyphs; it is no frame of the game's steady pace.
        GameClientBenchmark::ns_per_frame(client, name_label, 1);
        std::vector<double> rounds;
        for (int round = 0; round < bench::rounds; ++round)
            rounds.push_back(GameClientBenchmark::ns_per_frame(client, name_label, bench::frames_per_round(others)));
        bench::report(results, "frame." + std::to_string(others) + ".figure", bench::median(rounds));
    }
}
