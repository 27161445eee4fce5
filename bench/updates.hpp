// State updates for the benchmarks, and the floor that reading and applying one is compared with.
#pragma once

#include "game_state.hpp"
#include "tarnholt/protocol.hpp"

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarnholt::bench {

inline constexpr std::uint32_t game_id = 12345678;

// An update as the server writes it, with `count` records for the players 1 to `count` in
// ascending id, the order of the server's own table. Half the coordinates have a fraction, so
// that both kinds of number are read; 865,000 records make a 16 MiB update.
inline std::string sample_update(std::uint32_t count)
{
    std::vector<protocol::PlayerRecord> records;
    records.reserve(count);
    for (std::uint32_t id = 1; id <= count; ++id)
        records.push_back({id, static_cast<float>(id % 1920), static_cast<float>(id % 1080) + (id % 2 ? 0.5f : 0.0f)});
    return protocol::state_update(game_id, records);
}

// The least that reading an update can cost: the same text taken with std::from_chars alone,
// which knows nothing of white space, signs, hexadecimal or delimiters out of order. Calls
// on_record(id, position) for each record.
template <class OnRecord>
void read_update_floor(std::string_view payload, OnRecord&& on_record)
{
    const char* next = payload.data();
    const char* const end = next + payload.size();
    std::uint64_t update_game = 0;
    next = std::from_chars(next, end, update_game).ptr;
    if (static_cast<std::uint32_t>(update_game) != game_id)
        return;
    while (next < end) {
        std::uint32_t id = 0;
        sf::Vector2f position;
        next = std::from_chars(next + 2, end, id).ptr;               // after "\n("
        next = std::from_chars(next + 1, end, position.x).ptr;       // after ")"
        next = std::from_chars(next + 1, end, position.y).ptr;       // after ":"
        on_record(id, position);
    }
}

// The table changes of one update, made as apply_state_update makes them: the local player's
// record moves `player_position`, every other goes to `players`, each looked for after the last.
class RecordApplier {
public:
    RecordApplier(std::uint32_t player_id, sf::Vector2f& player_position, PlayerTable& players, const sf::Texture& texture)
        : player_id_(player_id), player_position_(player_position), players_(players), texture_(texture),
          next_entry_(players.begin())
    {
    }

    void operator()(std::uint32_t id, sf::Vector2f position)
    {
        if (id == player_id_)
            player_position_ = position;
        else
            next_entry_ = apply_other_player(players_, next_entry_, texture_, id, position);
    }

private:
    std::uint32_t player_id_;
    sf::Vector2f& player_position_;
    PlayerTable& players_;
    const sf::Texture& texture_;
    PlayerTable::const_iterator next_entry_;
};

// The floor of apply_state_update without its log: the floor's reading, the client's table changes.
inline void apply_update_floor(std::string_view payload, std::uint32_t player_id, sf::Vector2f& player_position,
                               PlayerTable& players, const sf::Texture& texture)
{
    read_update_floor(payload, RecordApplier(player_id, player_position, players, texture));
}

} // namespace tarnholt::bench
