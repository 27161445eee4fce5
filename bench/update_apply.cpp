// Reading and applying a state update, in nanoseconds per record, at 1, 100, 10,000 and 865,000
// records (the last a 16 MiB update), into a table that already holds those players ("held") and
// into an empty one ("fresh"), against the floor of updates.hpp. The local player is player 1, so
// the one-record update is the lone player's own. The log goes to a stream that drops everything:
// what its lines cost is measured by log_lines.
//
// Prints "apply.STATE.COUNT.figure NS" and "apply.STATE.COUNT.floor NS" lines.

#include "measure.hpp"
#include "updates.hpp"

#include <SFML/Graphics/Texture.hpp>

#include <malloc.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

using namespace tarnholt;
using namespace tarnholt::bench;

namespace {

constexpr std::uint32_t player_id = 1;

// What an update changes: the client's own position and its table of the others.
struct GameCopy {
    sf::Vector2f player_position;
    PlayerTable players;
};

// Applies `payload` to every copy, timed, after `prepare` has readied each copy untimed; returns
// CPU nanoseconds per record.
template <class Prepare, class Apply>
double ns_per_record(std::vector<GameCopy>& copies, std::uint32_t count, Prepare prepare, Apply apply)
{
    for (GameCopy& copy : copies)
        prepare(copy);
    const ThreadClock::time_point start = ThreadClock::now();
    for (GameCopy& copy : copies)
        apply(copy);
    return elapsed_ns(start) / (static_cast<double>(count) * static_cast<double>(copies.size()));
}

} // namespace

int main()
{
    // Emptied tables keep their memory in the allocator, so that every fresh round does the same
    // work: otherwise whichever of figure and floor runs first after the tables were emptied gets
    // the freed pages back, and the other pays the kernel for new ones.
    mallopt(M_TRIM_THRESHOLD, std::numeric_limits<int>::max());
    // An empty texture costs a new sprite the same work as the character image, and needs no file.
    const sf::Texture texture;
    std::ostream dropped_log(nullptr);

    for (const std::uint32_t count : {1u, 100u, 10'000u, 865'000u}) {
        const std::string payload = sample_update(count);
        // Enough copies that a round handles some 100,000 records, so short updates are timed in bulk.
        const std::size_t copies_per_round = std::max<std::size_t>(1, 100'000 / count);
        const int rounds = count > 100'000 ? 5 : 11;

        auto figure = [&](GameCopy& copy) {
            apply_state_update(payload, game_id, player_id, copy.player_position, copy.players, texture, dropped_log);
        };
        auto floor = [&](GameCopy& copy) {
            apply_update_floor(payload, player_id, copy.player_position, copy.players, texture);
        };
        auto empty = [](GameCopy& copy) { copy.players.clear(); };
        auto keep = [](GameCopy&) {};

        // Figure and floor take turns on the same copies: both then meet the same memory, where
        // tables of their own would differ in where the allocator put them, and so in cache misses.
        std::vector<GameCopy> copies(copies_per_round);
        const FigureAndFloor fresh = alternate(
            rounds, [&] { return ns_per_record(copies, count, empty, figure); },
            [&] { return ns_per_record(copies, count, empty, floor); });
        report(stdout, "apply.fresh." + std::to_string(count), fresh);

        // The copies hold every player now: from here on each update only moves them.
        const FigureAndFloor held = alternate(
            rounds, [&] { return ns_per_record(copies, count, keep, figure); },
            [&] { return ns_per_record(copies, count, keep, floor); });
        report(stdout, "apply.held." + std::to_string(count), held);
    }
    report(stdout, "apply.update_bytes.865000", static_cast<double>(sample_update(865'000).size()));
}
