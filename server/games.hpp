// Every game the server holds, without any networking: who plays in which game, where each player
// stands, and the text that answers each message. Each game has a lock of its own, so the players
// of unrelated games never wait for each other; the list of games is locked only to find, add or
// forget a game.
#pragma once

#include "budget.hpp"
#include "update.hpp"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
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
    // An update that only the game holds, to write the next one in.
    Update take_room();

    // Replies to one turn of the server's loop (up to 128 ready connections) go out before any of
    // their writes ends, so as many updates may be held at once: that many are kept for reuse, and
    // never more than a mebibyte of them.
    static constexpr std::size_t kept_updates = 128;
    static constexpr std::size_t kept_bytes = std::size_t{1} << 20;

    const std::uint32_t id_;
    const GameOptions options_;
    std::mutex mutex_;
    // In ascending id, as an update lists them.
    std::vector<Player> players_;
    // Always up to date: a join, a move or a leave changes only its player's line. Replies share it.
    Update update_;
    // Updates that replies still held when they were replaced, oldest first: the next change is
    // written in the room of the oldest once no reply holds it any more, instead of a new one.
    std::deque<Update> retired_;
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
