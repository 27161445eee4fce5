// The login form: where its elements stand, and how the typed name changes with each typed code point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <SFML/System/Vector2.hpp>

namespace tarnholt {

inline constexpr std::size_t max_name_length = 20;

// What the form shows, for the client and for the start-up benchmark's floor, which draws the same.
inline constexpr char login_title[] = "Quorrendal";
inline constexpr unsigned login_title_size = 72;
inline constexpr char login_prompt[] = "Enter your name:";
inline constexpr unsigned login_text_size = 24; // the prompt's and the typed name's
inline const sf::Vector2f input_box_size{400.f, 50.f};
inline constexpr float input_box_outline = 2.f;

enum class NameEdit {
    unchanged, // nothing to do: a full name, an empty name, a code point of 128 or above
    edited,    // a character was appended or removed
    accepted,  // Enter on a non-empty name: take `typed` as the player's name
};

// Backspace (8) removes the last character; carriage return (13) and line feed (10) accept a
// non-empty name; any other code point below 128, control characters included, is appended while
// the name holds fewer than `max_name_length` characters.
NameEdit edit_name(std::string& typed, std::uint32_t code_point);

// Top-left corners of the form's elements, from the window's size and the title's width: the title
// centred a third of the way down, the 400 by 50 input box from the middle down, the prompt 40 pixels
// above the box and the typed text 10 pixels inside it. Offsets are whole pixels of the halved size;
// in a window too small for the form they stop at the window's edge instead of wrapping around.
struct LoginLayout {
    sf::Vector2f title;
    sf::Vector2f input_box;
    sf::Vector2f prompt;
    sf::Vector2f typed_text;
};

LoginLayout login_layout(sf::Vector2u window_size, float title_width);

} // namespace tarnholt
