// Every game the server holds, without any networking: who plays in which game, where each player
// stands, and the text that answers each message. Each game has a lock of its own, so the players
// of unrelated games never wait for each other; the list of games is locked only to find, add or
// forget a game.
#pragma once

#include "budget.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tarnholt::server {

struct GameOptions {
    float step = 5;
    // Positions stay within [0, field_width] and [0, field_height]: a character drawn 64
    // pixels wide then stays inside the 1920 by 1080 window.
    float field_width = 1856;
    float field_height = 1016;
    std::size_t max_players_per_game = 1000;
    // Steps' worth of distance a player may walk per second on each axis; 0 for no limit.
    unsigned moves_per_second = 60;
};

// A game's current update, shared by every reply that carries it and never changed once made: a
// reply in flight keeps the text it was given while the game moves on.
using Update = std::shared_ptr<const std::string>;

class Games;

// One game: its players, their positions, and its current update.
class Game {
public:
    using Clock = MoveBudget::Clock;

    Game(std::uint32_t id, const GameOptions& options);

    std::uint32_t id() const { return id_; }

    // Applies a player's message at `now` (a movement command moves as far as the player's budget
    // allows, anything else does not) and returns the state update that answers it.
    Update answer(std::uint32_t player_id, std::string_view message, Clock::time_point now);

private:
    friend class Games;

    struct Player {
        float x;
        float y;
        // Left and right share one budget, up and down the other.
        MoveBudget horizontal;
        MoveBudget vertical;
        // The player's line of every update, written again only when the player moves.
        std::string record_line;
    };

    // Players by id, so an update lists them in ascending id without sorting.
    using Players = std::map<std::uint32_t, Player>;

    const std::uint32_t id_;
    const GameOptions options_;
    std::mutex mutex_;
    Players players_;
    // Null once a join, a move or a leave made it stale; the next answer writes it anew.
    Update update_;
    // Set when the last player left and the game was forgotten: a join that still found it must
    // look again.
    bool closed_ = false;
};

class Games {
public:
    using Options = GameOptions;

    struct Joined {
        std::shared_ptr<Game> game;
        std::uint32_t player_id;
        std::string welcome;
    };

    explicit Games(Options options);

    // Adds a player to the game and returns its welcome reply; nothing when the game is full.
    std::optional<Joined> join(std::uint32_t game_id);

    // Removes the player; a game left empty is forgotten.
    void leave(Game& game, std::uint32_t player_id);

    std::size_t game_count() const;

private:
    void forget_if_empty(Game& game);

    const Options options_;
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::shared_ptr<Game>> games_;
    // Wider than a player id so the end of the id range is noticed instead of wrapping to reuse ids.
    std::atomic<std::uint64_t> next_player_id_ = 1;
};

} // namespace tarnholt::server
