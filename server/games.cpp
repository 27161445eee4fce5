#include "games.hpp"

#include "tarnholt/protocol.hpp"

#include <algorithm>
#include <limits>

namespace tarnholt::server {

namespace protocol = tarnholt::protocol;

Games::Games(Options options)
    : options_(options)
{
}

std::optional<Games::Joined> Games::join(std::uint32_t game_id)
{
    // A field smaller than the usual start still keeps its players inside.
    const float start_x = std::min(350.0f, options_.field_width);
    const float start_y = std::min(250.0f, options_.field_height);

    const std::lock_guard lock(mutex_);
    const auto game = games_.find(game_id);
    const std::size_t players = game == games_.end() ? 0 : game->second.size();
    if (players >= options_.max_players_per_game || next_player_id_ > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;

    const auto player_id = static_cast<std::uint32_t>(next_player_id_++);
    games_[game_id].emplace(player_id, Player{start_x, start_y, protocol::record_line({player_id, start_x, start_y})});
    return Joined{player_id, protocol::welcome_reply(player_id, start_x, start_y)};
}

std::string Games::answer(std::uint32_t game_id, std::uint32_t player_id, std::string_view message)
{
    const std::lock_guard lock(mutex_);
    Game& game = games_.at(game_id);
    Player& player = game.at(player_id);

    if (const std::optional<protocol::Command> command = protocol::parse_command(message)) {
        switch (*command) {
        case protocol::Command::up: player.y -= options_.step; break;
        case protocol::Command::down: player.y += options_.step; break;
        case protocol::Command::left: player.x -= options_.step; break;
        case protocol::Command::right: player.x += options_.step; break;
        }
        player.x = std::clamp(player.x, 0.0f, options_.field_width);
        player.y = std::clamp(player.y, 0.0f, options_.field_height);
        player.record_line = protocol::record_line({player_id, player.x, player.y});
    }

    std::string update = protocol::update_start(game_id);
    // Room for lines of typical length, "\n(12)355:250" and a little more, so the text rarely grows.
    update.reserve(update.size() + game.size() * 20);
    for (const auto& [id, other] : game)
        update += other.record_line;
    return update;
}

void Games::leave(std::uint32_t game_id, std::uint32_t player_id)
{
    const std::lock_guard lock(mutex_);
    const auto game = games_.find(game_id);
    if (game == games_.end())
        return;
    game->second.erase(player_id);
    if (game->second.empty())
        games_.erase(game);
}

std::size_t Games::game_count() const
{
    const std::lock_guard lock(mutex_);
    return games_.size();
}

} // namespace tarnholt::server
