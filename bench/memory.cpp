// Memory per entry of the table of other players at 1,000,000 entries: what the allocator hands
// out for the table, its own rounding and bookkeeping included, divided by the entries.
//
// Prints "memory.bytes_per_entry BYTES" and, to tell the entry from its overhead, "memory.entry_size BYTES".

#include "game_state.hpp"
#include "measure.hpp"

#include <SFML/Graphics/Texture.hpp>

#include <malloc.h>

#include <cstdint>
#include <cstdio>

int main()
{
    constexpr std::uint32_t entries = 1'000'000;
    const sf::Texture texture;

    const std::size_t before = mallinfo2().uordblks;
    tarnholt::PlayerTable players;
    for (std::uint32_t id = 1; id <= entries; ++id)
        tarnholt::apply_other_player(players, players.end(), texture, id, {static_cast<float>(id % 1920), static_cast<float>(id % 1080)});
    const std::size_t after = mallinfo2().uordblks;

    tarnholt::bench::report(stdout, "memory.bytes_per_entry", static_cast<double>(after - before) / entries);
    tarnholt::bench::report(stdout, "memory.entry_size", sizeof(tarnholt::PlayerTable::value_type));
}
