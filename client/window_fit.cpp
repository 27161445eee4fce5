#include "window_fit.hpp"

#include <algorithm>

namespace tarnholt {

WindowPlacement fit_window(sf::IntRect usable)
{
    const sf::Vector2i field(field_size);
    if (usable.width >= field.x && usable.height >= field.y)
        return {field_size, std::nullopt};
    // Whole steps of 16 by 9 keep the proportions exact, so the field is scaled alike both ways.
    const int steps = std::max(1, std::min(usable.width / 16, usable.height / 9));
    const sf::Vector2i size(16 * steps, 9 * steps);
    return {sf::Vector2u(size), sf::Vector2i(usable.left + (usable.width - size.x) / 2,
                                             usable.top + (usable.height - size.y) / 2)};
}

sf::Vector2u in_field_units(sf::Vector2u window_size, sf::Vector2u opened_size)
{
    return {window_size.x * field_size.x / opened_size.x, window_size.y * field_size.y / opened_size.y};
}

} // namespace tarnholt
