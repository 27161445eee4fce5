/*
 * Keeps each game's update text in step with its sorted players, so that a move rewrites one
 * coordinate instead of the whole text. Games finds or makes a game under the list's mutex, then
 * adds the player under the game's own; answering needs only the latter. Each player remembers
 * where its line stands, so a change of length shifts the lines after it. A game that empties is
 * closed and taken off the list, and is not joined again.
 */
#include "games.hpp"

#include "tarnholt/protocol.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace tarnholt::server {

namespace protocol = tarnholt::protocol;

Game::Game(std::uint32_t id, const GameOptions& options)
    : id_(id)
    , options_(options)
    , update_(protocol::update_start(id))
{
}

Update Game::answer(std::uint32_t player_id, std::string_view message, Clock::time_point now)
{
    // Parsed before locking, so that the game's other players do not wait for it.
    const std::optional<protocol::Command> command = protocol::parse_command(message);

    const std::lock_guard lock(mutex_);
    const auto player = find(player_id);
    // find gives the next higher id when this one is absent, so the id itself must be compared.
    if (player == players_.end() || player->id != player_id)
        throw std::out_of_range("no player " + std::to_string(player_id) + " in game " + std::to_string(id_));
    if (command) {
        const bool horizontal = *command == protocol::Command::left || *command == protocol::Command::right;
        const bool backwards = *command == protocol::Command::up || *command == protocol::Command::left;
        MoveBudget& budget = horizontal ? player->horizontal : player->vertical;
        // Half a step of budget with a step of 5 moves 2.5. The budget is spent even when the edge
        // then stops the move.
        const auto distance = static_cast<float>(options_.step * budget.spend(now));
        float& coordinate = horizontal ? player->x : player->y;
        const float moved = std::clamp(coordinate + (backwards ? -distance : distance), 0.0f,
            horizontal ? options_.field_width : options_.field_height);
        // Standing still, for want of budget or at the edge, leaves the update as it is.
        if (moved != coordinate) {
            coordinate = moved;
            rewrite_line(player, horizontal);
        }
    }
    return update_.current();
}

// Relies on players_ being sorted by id; the caller holds the game's mutex.
std::vector<Game::Player>::iterator Game::find(std::uint32_t player_id)
{
    return std::lower_bound(players_.begin(), players_.end(), player_id,
        [](const Player& player, std::uint32_t id) { return player.id < id; });
}

void Game::add(Player player, std::string_view line)
{
    const auto place = find(player.id);
    player.line_at = place == players_.end() ? update_.view().size() : place->line_at;
    player.line_size = line.size();
    // Done before the insertion, which may invalidate place; the new player is not yet in the
    // list, so its own line does not shift it.
    replace(player.line_at, 0, line, place);
    players_.insert(place, player);
}

void Game::remove(std::vector<Player>::iterator player)
{
    // The text goes first, while the iterator still gives the line's place and length.
    replace(player->line_at, player->line_size, {}, player + 1);
    players_.erase(player);
}

void Game::rewrite_line(std::vector<Player>::iterator player, bool horizontal)
{
    // Only the coordinate that moved is written anew: the rest of "\n(12)355:250" stays as it is.
    const std::string_view line = update_.view().substr(player->line_at, player->line_size);
    // In "\n(12)355:250", a horizontal move replaces characters 5 to 7, a vertical one 9 to 11.
    // Writing "1000" over a three-digit coordinate makes line_size 13 instead of 12.
    const std::size_t from = (horizontal ? line.find(')') : line.find(':')) + 1;
    const std::size_t to = horizontal ? line.find(':') : line.size();
    const std::string coordinate = protocol::format_coordinate(horizontal ? player->x : player->y);
    player->line_size = player->line_size - (to - from) + coordinate.size();
    replace(player->line_at + from, to - from, coordinate, player + 1);
}

void Game::replace(std::size_t at, std::size_t size, std::string_view text, std::vector<Player>::iterator later)
{
    update_.replace(at, size, text);
    if (text.size() != size)
        for (auto player = later; player != players_.end(); ++player)
            player->line_at = player->line_at + text.size() - size;
}

Games::Games(Options options)
    : options_(options)
{
}

std::optional<Games::Joined> Games::join(std::uint32_t game_id)
{
    // A field smaller than the usual start still keeps its players inside.
    const float start_x = std::min(350.0f, options_.field_width);
    const float start_y = std::min(250.0f, options_.field_height);

    for (;;) {
        std::shared_ptr<Game> game;
        {
            const std::lock_guard lock(mutex_);
            // A new id gets a null slot here, which is filled before the list is unlocked.
            std::shared_ptr<Game>& slot = games_[game_id];
            if (!slot) {
                slot = std::make_shared<Game>(game_id, options_);
                if (watcher_)
                    watcher_->game_started(game_id);
            }
            game = slot;
        }

        std::optional<std::uint32_t> player_id;
        {
            const std::lock_guard lock(game->mutex_);
            // Forgotten between finding it and locking it: the next look finds a new one.
            if (game->closed_)
                continue;
            if (game->players_.size() < options_.max_players_per_game) {
                // Joins to different games hold different locks here, so the counter is atomic. A
                // full game uses up no id.
                const std::uint64_t id = next_player_id_++;
                if (id <= std::numeric_limits<std::uint32_t>::max())
                    player_id = static_cast<std::uint32_t>(id);
            }
            if (player_id) {
                const MoveBudget budget(options_.moves_per_second);
                game->add({*player_id, start_x, start_y, budget, budget, 0, 0},
                    protocol::record_line({*player_id, start_x, start_y}));
            }
        }
        if (!player_id) {
            // Out of ids, a game made for this join would stay behind empty.
            forget_if_empty(*game);
            return std::nullopt;
        }
        return Joined{std::move(game), *player_id, protocol::welcome_reply(*player_id, start_x, start_y)};
    }
}

void Games::leave(Game& game, std::uint32_t player_id)
{
    bool empty = false;
    {
        const std::lock_guard lock(game.mutex_);
        // A player no longer in the game is passed over, so leaving twice does no harm.
        if (const auto player = game.find(player_id); player != game.players_.end() && player->id == player_id)
            game.remove(player);
        empty = game.players_.empty();
    }
    if (empty)
        forget_if_empty(game);
}

// The caller must hold neither mutex, and must own a share of the game: erasing the entry drops
// the list's share while the game is still locked and its id is still needed.
void Games::forget_if_empty(Game& game)
{
    // The list first, then the game: the one order in which both are ever held.
    const std::lock_guard lock(mutex_);
    const std::lock_guard game_lock(game.mutex_);
    // A join may have slipped in since the caller saw the game empty, or another caller may have
    // closed it already; this keeps game_ended from being told twice.
    if (!game.players_.empty() || game.closed_)
        return;
    // A join that already holds this game sees the flag, looks again and makes a new game.
    game.closed_ = true;
    const auto entry = games_.find(game.id());
    if (entry != games_.end() && entry->second.get() == &game) {
        games_.erase(entry);
        if (watcher_)
            watcher_->game_ended(game.id());
    }
}

std::size_t Games::game_count() const
{
    const std::lock_guard lock(mutex_);
    return games_.size();
}

void Games::watch(GamesWatcher* watcher)
{
    // Starts and ends are told under this same mutex, so once watch returns, none is still being
    // told to the previous watcher.
    const std::lock_guard lock(mutex_);
    watcher_ = watcher;
}

} // namespace tarnholt::server
