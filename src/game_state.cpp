/*
 * Turns a state update into table changes: each record the protocol reader hands over either moves
 * the current player's position or goes to the other players' table, whose entries are created on
 * first sight. Nothing here removes an entry.
 */
#include "game_state.hpp"

#include <ostream>

namespace tarnholt {

void apply_other_player(PlayerTable& players, const sf::Texture& texture, std::uint32_t id, sf::Vector2f position)
{
    auto [entry, created] = players.try_emplace(id);
    if (created) {
        // The sprite keeps a pointer to the texture, so the texture must outlive the table's
        // entries.
        entry->second.sprite.setTexture(texture);
        entry->second.sprite.setPosition(position);
        entry->second.sprite.setScale(character_scale, character_scale);
    }
    // Runs for known players too, and leaves the sprite where it was first placed.
    entry->second.position = position;
}

void apply_state_update(std::string_view payload, std::uint32_t game_id, std::uint32_t player_id,
                        sf::Vector2f& player_position, PlayerTable& players, const sf::Texture& texture,
                        std::ostream& log)
{
    protocol::read_state_update(payload, game_id, [&](const protocol::PlayerRecord& record) {
        log << "the player id is " << record.id << " x " << record.x << " y" << record.y << std::endl;
        log << "the current player id is " << player_id << std::endl;
        if (record.id == player_id) {
            player_position = {record.x, record.y};
            log << "updated the current player's location " << record.id << std::endl;
        } else {
            apply_other_player(players, texture, record.id, {record.x, record.y});
        }
    });
}

bool movement_allowed(protocol::Command command, sf::Vector2f position, sf::Vector2u window_size)
{
    // Tests the position as given, before any step: at y = 0 up is refused, at y = 0.5 it is
    // allowed.
    switch (command) {
    case protocol::Command::up: return position.y > 0;
    case protocol::Command::left: return position.x > 0;
    case protocol::Command::down: return position.y <= static_cast<float>(window_size.y);
    case protocol::Command::right: return position.x <= static_cast<float>(window_size.x);
    }
    return false;
}

} // namespace tarnholt
