// The scene that both frame benchmarks draw, so that the client's frame and its floor show the same.
#pragma once

#include <SFML/System/Vector2.hpp>

#include <cstdint>

namespace tarnholt::bench {

inline constexpr std::uint32_t other_player_counts[] = {0, 100, 1'000, 10'000};
inline const sf::Vector2f local_player_position{350.f, 250.f};
inline constexpr char player_name[] = "Wanderer";

// Where the `index`th other player stands: scattered over the whole window, overlapping as a crowd does.
inline sf::Vector2f other_player_position(std::uint32_t index)
{
    return {static_cast<float>(index * 37 % 1856), static_cast<float>(index * 53 % 1016)};
}

// Frames timed per round: fewer where a frame is long, so that the crowded scene takes seconds, not minutes.
inline int frames_per_round(std::uint32_t other_players)
{
    return other_players >= 10'000 ? 1 : 5;
}

inline constexpr int rounds = 5;

} // namespace tarnholt::bench
