/*
 * Applies one typed code point at a time to a name the caller owns, and works out the form's
 * positions from the window's size; neither function keeps state between calls.
 */
#include "login_form.hpp"

namespace tarnholt {

NameEdit edit_name(std::string& typed, std::uint32_t code_point)
{
    switch (code_point) {
    case 8:
        // pop_back on an empty string is undefined behaviour.
        if (typed.empty())
            return NameEdit::unchanged;
        typed.pop_back();
        return NameEdit::edited;
    case 10:
    case 13:
        return typed.empty() ? NameEdit::unchanged : NameEdit::accepted;
    default:
        // Below 128 each character takes one byte, so size() counts characters and pop_back
        // removes a whole one.
        if (code_point >= 128 || typed.size() >= max_name_length)
            return NameEdit::unchanged;
        typed.push_back(static_cast<char>(code_point));
        return NameEdit::edited;
    }
}

namespace {

// a - b, or 0 where unsigned arithmetic would wrap below zero.
unsigned clamped_difference(unsigned a, unsigned b)
{
    return a > b ? a - b : 0;
}

} // namespace

LoginLayout login_layout(sf::Vector2u window_size, float title_width)
{
    const unsigned half_width = window_size.x / 2;
    const unsigned half_height = window_size.y / 2;
    // 200 is half the box's width of 400: a window 1920 wide gives 960 - 200 = 760, one 300 wide
    // gives 0.
    const float box_left = static_cast<float>(clamped_difference(half_width, 200));
    return {
        .title = {static_cast<float>(half_width) - title_width / 2, static_cast<float>(window_size.y / 3)},
        .input_box = {box_left, static_cast<float>(half_height)},
        .prompt = {box_left, static_cast<float>(clamped_difference(half_height, 40))},
        .typed_text = {static_cast<float>(clamped_difference(half_width, 190)), static_cast<float>(half_height + 10)},
    };
}

} // namespace tarnholt
