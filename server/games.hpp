// Every game the server holds, without any networking: who plays in which game, where each player
// stands, and the text that answers each message. Each game has a lock of its own, so the players
// of unrelated games never wait for each other; the list of games is locked only to find, add or
// forget a game.
#pragma once

#include "budget.hpp"
#include "update_text.hpp"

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
#include <vector>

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

class Games;

// Told of the games' lives and of their players. Called from the players' threads, possibly at
// once; a game's start and end while the list of games is locked, so that they come in the order
// they happened: it must only note or pass on what it hears.
class GamesWatcher {
public:
    // A game gained its first player.
    virtual void game_started(std::uint32_t game_id) = 0;
    // A game lost its last player.
    virtual void game_ended(std::uint32_t game_id) = 0;
    // A player joined or left, and the count in Stats says so already.
    virtual void players_changed() = 0;

protected:
    ~GamesWatcher() = default;
};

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
        std::uint32_t id;
        float x;
        float y;
        // Left and right share one budget, up and down the other.
        MoveBudget horizontal;
        MoveBudget vertical;
        // Where the player's record line ("\n(12)355:250") stands in the update, and its length.
        std::size_t line_at;
        std::size_t line_size;
    };

    // The player with `player_id`, or where one with that id would go.
    std::vector<Player>::iterator find(std::uint32_t player_id);
    // Adds a player, with the line the update lists it on.
    void add(Player player, std::string_view line);
    void remove(std::vector<Player>::iterator player);
    // Writes the player's line anew after a move along one axis.
    void rewrite_line(std::vector<Player>::iterator player, bool horizontal);
    // Puts `text` in place of `size` characters of the update at `at`, and moves the lines of the
    // players from `later` on by the difference.
    void replace(std::size_t at, std::size_t size, std::string_view text, std::vector<Player>::iterator later);

    const std::uint32_t id_;
    const GameOptions options_;
    std::mutex mutex_;
    // In ascending id, as an update lists them.
    std::vector<Player> players_;
    // A join, a move or a leave changes only its player's line.
    UpdateText update_;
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

    // Tells `watcher` of every game that starts or ends from now on; null for no one.
    void watch(GamesWatcher* watcher);

private:
    void forget_if_empty(Game& game);

    const Options options_;
    mutable std::mutex mutex_;
    std::map<std::uint32_t, std::shared_ptr<Game>> games_;
    GamesWatcher* watcher_ = nullptr;
    // Wider than a player id so the end of the id range is noticed instead of wrapping to reuse ids.
    std::atomic<std::uint64_t> next_player_id_ = 1;
};

} // namespace tarnholt::server
