#include "games.hpp"

#include "tarnholt/protocol.hpp"

#include <algorithm>
#include <limits>

namespace tarnholt::server {

namespace protocol = tarnholt::protocol;

Game::Game(std::uint32_t id, const GameOptions& options)
    : id_(id)
    , options_(options)
{
}

Update Game::answer(std::uint32_t player_id, std::string_view message, Clock::time_point now)
{
    const std::optional<protocol::Command> command = protocol::parse_command(message);

    const std::lock_guard lock(mutex_);
    Player& player = players_.at(player_id);
    if (command) {
        const bool horizontal = *command == protocol::Command::left || *command == protocol::Command::right;
        const bool backwards = *command == protocol::Command::up || *command == protocol::Command::left;
        MoveBudget& budget = horizontal ? player.horizontal : player.vertical;
        const auto distance = static_cast<float>(options_.step * budget.spend(now));
        float& coordinate = horizontal ? player.x : player.y;
        const float moved = std::clamp(coordinate + (backwards ? -distance : distance), 0.0f,
            horizontal ? options_.field_width : options_.field_height);
        // Standing still, for want of budget or at the edge, leaves the update as it is.
        if (moved != coordinate) {
            coordinate = moved;
            player.record_line = protocol::record_line({player_id, player.x, player.y});
            update_.reset();
        }
    }

    if (!update_) {
        std::string update = protocol::update_start(id_);
        // Room for lines of typical length, "\n(12)355:250" and a little more, so the text rarely grows.
        update.reserve(update.size() + players_.size() * 20);
        for (const auto& [id, other] : players_)
            update += other.record_line;
        update_ = std::make_shared<const std::string>(std::move(update));
    }
    return update_;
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
            std::shared_ptr<Game>& slot = games_[game_id];
            if (!slot)
                slot = std::make_shared<Game>(game_id, options_);
            game = slot;
        }

        std::optional<std::uint32_t> player_id;
        {
            const std::lock_guard lock(game->mutex_);
            // Forgotten between finding it and locking it: the next look finds a new one.
            if (game->closed_)
                continue;
            if (game->players_.size() < options_.max_players_per_game) {
                const std::uint64_t id = next_player_id_++;
                if (id <= std::numeric_limits<std::uint32_t>::max())
                    player_id = static_cast<std::uint32_t>(id);
            }
            if (player_id) {
                const MoveBudget budget(options_.moves_per_second);
                game->players_.emplace(*player_id,
                    Game::Player{start_x, start_y, budget, budget, protocol::record_line({*player_id, start_x, start_y})});
                game->update_.reset();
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
        game.players_.erase(player_id);
        game.update_.reset();
        empty = game.players_.empty();
    }
    if (empty)
        forget_if_empty(game);
}

void Games::forget_if_empty(Game& game)
{
    // The list first, then the game: the one order in which both are ever held.
    const std::lock_guard lock(mutex_);
    const std::lock_guard game_lock(game.mutex_);
    if (!game.players_.empty() || game.closed_)
        return;
    game.closed_ = true;
    const auto entry = games_.find(game.id());
    if (entry != games_.end() && entry->second.get() == &game)
        games_.erase(entry);
}

std::size_t Games::game_count() const
{
    const std::lock_guard lock(mutex_);
    return games_.size();
}

} // namespace tarnholt::server
