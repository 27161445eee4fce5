// The client's copy of the game: the other players it has heard of, and how a state update from
// the server changes them and the local player's position.
#pragma once

#include "tarnholt/protocol.hpp"

#include <SFML/Graphics/Sprite.hpp>
#include <SFML/Graphics/Texture.hpp>
#include <SFML/System/Vector2.hpp>

#include <cstdint>
#include <iosfwd>
#include <map>
#include <string_view>

namespace tarnholt {

// Every character is drawn at twice the size of its image.
inline constexpr float character_scale = 2.f;

struct PlayerEntry {
    sf::Sprite sprite;     // shows the shared character texture, which must outlive the table
    sf::Vector2f position; // the latest position the server reported; the sprite is moved there when drawn
};

// Every other player, in ascending id: the order in which they are drawn, so a higher id lies on top.
// Entries are never removed while the game runs: a player who left stays where last seen.
using PlayerTable = std::map<std::uint32_t, PlayerEntry>;

// Records another player's position: a new entry gets a sprite of `texture` at that position,
// scaled like every character; a known entry changes its position only. The entry is looked for
// first at `hint`, then in the whole table; the return is the place after it, where the next id
// in ascending order is found at once, whether it is known or new.
PlayerTable::iterator apply_other_player(PlayerTable& players, PlayerTable::const_iterator hint,
                                         const sf::Texture& texture, std::uint32_t id, sf::Vector2f position);

// Applies one state update for `game_id`: each record is logged on `log` (two lines, three for the
// local player), then moves `player_position` when it names `player_id` and goes to `players`
// otherwise. An update for another game changes and logs nothing.
void apply_state_update(std::string_view payload, std::uint32_t game_id, std::uint32_t player_id,
                        sf::Vector2f& player_position, PlayerTable& players, const sf::Texture& texture,
                        std::ostream& log);

// Whether a held key may ask the server for `command` from `position`: never from the top or left
// edge or beyond it, but still from the bottom or right edge of the window. A position that is not a
// number asks for nothing.
bool movement_allowed(protocol::Command command, sf::Vector2f position, sf::Vector2u window_size);

} // namespace tarnholt
