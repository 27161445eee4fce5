/*
 * Holds the players' positions of every game behind one mutex and answers each message with the
 * whole state of the sender's game, built anew each time. A game's entry appears with its first
 * player and goes with its last. answer must come between a player's join and its leave, because
 * it looks up both ids with at, which throws for an unknown key.
 */
#include "game_rules.hpp"

#include "protocol.hpp"

#include <algorithm>
#include <limits>
#include <vector>

namespace tarnholt::server {

namespace protocol = tarnholt::protocol;

GameRules::GameRules(Options options)
    : options_(options)
{
}

std::optional<GameRules::Joined> GameRules::join(std::uint32_t game_id)
{
    // A field smaller than the usual start still keeps its players inside.
    const Position start{std::min(350.0f, options_.field_width), std::min(250.0f, options_.field_height)};

    const std::lock_guard lock(mutex_);
    const auto game = games_.find(game_id);
    // Looked up with find, so that a refused join leaves no empty game behind.
    const std::size_t players = game == games_.end() ? 0 : game->second.size();
    // An id past 4294967295 is refused rather than cut down by the cast below.
    if (players >= options_.max_players_per_game || next_player_id_ > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;

    const auto player_id = static_cast<std::uint32_t>(next_player_id_++);
    games_[game_id].emplace(player_id, start);
    return Joined{player_id, protocol::welcome_reply(player_id, start.x, start.y)};
}

std::string GameRules::answer(std::uint32_t game_id, std::uint32_t player_id, std::string_view message)
{
    const std::lock_guard lock(mutex_);
    Game& game = games_.at(game_id);
    Position& position = game.at(player_id);

    // A message that is no command moves nothing, but still gets the state as its answer.
    if (const std::optional<protocol::Command> command = protocol::parse_command(message)) {
        switch (*command) {
        case protocol::Command::up: position.y -= options_.step; break;
        case protocol::Command::down: position.y += options_.step; break;
        case protocol::Command::left: position.x -= options_.step; break;
        case protocol::Command::right: position.x += options_.step; break;
        }
        // With a step of 5, going up from y = 3 gives -2, which becomes 0 here.
        position.x = std::clamp(position.x, 0.0f, options_.field_width);
        position.y = std::clamp(position.y, 0.0f, options_.field_height);
    }

    std::vector<protocol::PlayerRecord> records;
    records.reserve(game.size());
    for (const auto& [id, where] : game)
        records.push_back({id, where.x, where.y});
    return protocol::state_update(game_id, records);
}

void GameRules::leave(std::uint32_t game_id, std::uint32_t player_id)
{
    const std::lock_guard lock(mutex_);
    const auto game = games_.find(game_id);
    // Leaving a game that is already gone does nothing.
    if (game == games_.end())
        return;
    game->second.erase(player_id);
    if (game->second.empty())
        games_.erase(game);
}

std::size_t GameRules::game_count() const
{
    const std::lock_guard lock(mutex_);
    return games_.size();
}

} // namespace tarnholt::server
