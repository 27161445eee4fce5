// Every game the server holds, without any networking: who plays in which game, where each player
// stands, and the text that answers each message. The sessions of every thread share one object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarnholt::server {

class Games {
public:
    struct Options {
        float step = 5;
        // Positions stay within [0, field_width] and [0, field_height]: a character drawn 64
        // pixels wide then stays inside the 1920 by 1080 window.
        float field_width = 1856;
        float field_height = 1016;
        std::size_t max_players_per_game = 1000;
    };

    struct Joined {
        std::uint32_t player_id;
        std::string welcome;
    };

    explicit Games(Options options);

    // Adds a player to the game and returns its welcome reply; nothing when the game is full.
    std::optional<Joined> join(std::uint32_t game_id);

    // Applies a player's message (a movement command moves, anything else does not) and returns
    // the state update that answers it.
    std::string answer(std::uint32_t game_id, std::uint32_t player_id, std::string_view message);

    // Removes the player; a game left empty is forgotten.
    void leave(std::uint32_t game_id, std::uint32_t player_id);

    std::size_t game_count() const;

private:
    struct Player {
        float x;
        float y;
        // The player's line of every update, written again only when the player moves: a reply
        // then copies each line instead of formatting every position of the game anew.
        std::string record_line;
    };
    // Players by id, so an update lists them in ascending id without sorting.
    using Game = std::map<std::uint32_t, Player>;

    const Options options_;
    mutable std::mutex mutex_;
    std::map<std::uint32_t, Game> games_;
    // Wider than a player id so the end of the id range is noticed instead of wrapping to reuse ids.
    std::uint64_t next_player_id_ = 1;
};

} // namespace tarnholt::server
