// The login form as the client must draw it on the 1920 by 1080 field: the background and the input
// box exactly, and the areas where each text may put its ink.
#pragma once

#include "picture.hpp"

#include <SFML/Graphics/Color.hpp>
#include <SFML/Graphics/Image.hpp>

namespace tarnholt::ui_test {

inline const sf::Color form_background(40, 40, 40);
inline constexpr Area box{760, 540, 400, 50};
inline constexpr Area box_outline{758, 538, 404, 54};

// Where each text may put ink: its position, and room for its characters. The areas lie clear of
// each other and of the box's outline, so every other pixel is compared exactly.
inline constexpr Area title_area{660, 360, 600, 110};
inline constexpr Area prompt_area{760, 500, 300, 37};
inline constexpr Area typed_area{770, 550, 380, 36};

// The form without its texts.
inline sf::Image login_form()
{
    sf::Image form = plain(form_background);
    fill(form, box_outline, sf::Color::Black);
    fill(form, box, sf::Color::White);
    return form;
}

} // namespace tarnholt::ui_test
