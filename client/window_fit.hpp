// Where the window opens and how its pixels map onto the playing field. The field is 1920 by 1080
// units, and everything the client draws, bounds and lays out is in those units: on a desktop too
// small for it, a smaller window of the same proportions shows the whole field scaled down.
#pragma once

#include <SFML/Graphics/Rect.hpp>
#include <SFML/System/Vector2.hpp>

#include <optional>

namespace tarnholt {

inline const sf::Vector2u field_size{1920, 1080};

struct WindowPlacement {
    sf::Vector2u size;
    std::optional<sf::Vector2i> position; // none: wherever the system puts a new window
};

// The window for a desktop whose usable area (the screen without the panels) is `usable`: the
// field's own size where it fits; else the largest size of exactly 16 by 9 that fits, centred.
WindowPlacement fit_window(sf::IntRect usable);

// The window's size in field units: the size itself in a window opened at the field's size, else
// scaled as the window was when it opened, so a fitted window measures 1920 by 1080.
sf::Vector2u in_field_units(sf::Vector2u window_size, sf::Vector2u opened_size);

} // namespace tarnholt
