/*
 * Checks the login form's logic without a window: how each typed code point edits the name, and
 * where the form's parts go for a given window size. The editing cases run a whole key sequence
 * through one string, so each result depends on all the keys before it. The layout cases compare
 * exact coordinates, down to windows too small for the form.
 */
#include "login_form.hpp"
#include "table.hpp"

#include <gtest/gtest.h>

#include <source_location>
#include <string>

namespace {

// Feeds typed code points to the form the way the login screen does: every accepted Enter takes the
// typed name as the player's name, and typing goes on behind it.
TEST(EditName, KeepsTwentyPlainCharactersAndAcceptsOnEnter)
{
    const auto check = [](const std::u32string& typed_code_points, const std::string& typed_name,
                          const std::string& accepted_name,
                          std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        std::string typed;
        std::string player_name;
        for (const char32_t code_point : typed_code_points) {
            // Accepting copies the name and leaves `typed` as it is, so later keys edit the same
            // text.
            if (tarnholt::edit_name(typed, code_point) == tarnholt::NameEdit::accepted)
                player_name = typed;
        }
        EXPECT_EQ(typed, typed_name);
        EXPECT_EQ(player_name, accepted_name);
    };

    check(U"Rook", "Rook", "");
    check(U"abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrst", "");
    // The 21st and 22nd characters, u and v, are dropped, so the backspace removes t and z takes
    // the twentieth place.
    check(U"abcdefghijklmnopqrstuv\bz", "abcdefghijklmnopqrsz", "");
    check(U"ab\b", "a", "");
    check(U"\b", "", "");
    check(U"a\b\b", "", "");
    check(U"\r", "", "");
    check(U"\n", "", "");
    check(U"Rook\r", "Rook", "Rook");
    check(U"Rook\n", "Rook", "Rook");
    check(U"R\u00e9o\u65e5k", "Rok", "");
    // The rejected é uses up no place: t still fits as the twentieth character.
    check(U"abcdefghijklmnopqrs\u00e9t", "abcdefghijklmnopqrst", "");
    // Tab and escape are kept like ordinary characters, and a tab counts towards the twenty.
    check(U"\t\x1b", "\t\x1b", "");
    check(U"abcdefghijklmnopqrs\tt", "abcdefghijklmnopqrs\t", "");
    check(U"  old  rook ", "  old  rook ", "");
    check(U"Rook\rie\r", "Rookie", "Rookie");
    check(U"Rook\r\b\bad\r", "Road", "Road");
    // What is typed after an Enter reaches the player's name only with the next accepted Enter.
    check(U"Rook\rie", "Rookie", "Rook");
}

TEST(LoginLayout, PlacesTheFormFromTheWindowSize)
{
    struct Expected {
        sf::Vector2f title;
        sf::Vector2f input_box;
        sf::Vector2f prompt;
        sf::Vector2f typed_text;
    };
    const auto check = [](sf::Vector2u window_size, float title_width, const Expected& expected,
                          std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        const tarnholt::LoginLayout layout = tarnholt::login_layout(window_size, title_width);
        EXPECT_EQ(layout.title, expected.title);
        EXPECT_EQ(layout.input_box, expected.input_box);
        EXPECT_EQ(layout.prompt, expected.prompt);
        EXPECT_EQ(layout.typed_text, expected.typed_text);
    };

    // Half the width is 960: less half the title's 413 it gives 753.5, less 200 the box's 760. The
    // prompt sits 40 above the box, the typed text 10 right of and below its corner.
    check({1920, 1080}, 413, {{753.5f, 360}, {760, 540}, {760, 500}, {770, 550}});
    // Halves and thirds drop their remainders before any subtraction.
    check({1001, 803}, 100, {{450, 267}, {300, 401}, {300, 361}, {310, 411}});
    // Too small for the form: the offsets stop at the window's edge, never wrap around.
    check({400, 80}, 100, {{150, 26}, {0, 40}, {0, 0}, {10, 50}});
    // The typed text's x is 199 - 190 = 9, taken from the window's half and not from the box,
    // which has already stopped at 0.
    check({399, 79}, 100, {{149, 26}, {0, 39}, {0, 0}, {9, 49}});
    check({300, 60}, 100, {{100, 20}, {0, 30}, {0, 0}, {0, 40}});
    // The title alone may go negative: 0 - 206.5.
    check({0, 0}, 413, {{-206.5f, 0}, {0, 0}, {0, 0}, {0, 10}});
}

} // namespace
