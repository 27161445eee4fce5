#include "table.hpp"
#include "window_fit.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <source_location>

namespace {

using tarnholt::WindowPlacement;

TEST(FitWindow, FieldSizeWhereItFitsElseTheLargest16By9CentredInTheUsableArea)
{
    const auto check = [](sf::IntRect usable, sf::Vector2u size, std::optional<sf::Vector2i> position,
                          std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        const WindowPlacement placement = tarnholt::fit_window(usable);
        EXPECT_EQ(placement.size, size);
        EXPECT_EQ(placement.position, position);
    };
    // Large enough: opened as ever, where the system puts it.
    check({0, 0, 1920, 1080}, {1920, 1080}, std::nullopt);
    check({0, 0, 2560, 1440}, {1920, 1080}, std::nullopt);
    check({100, 30, 1920, 1080}, {1920, 1080}, std::nullopt);
    // Too small in either direction.
    check({0, 0, 1366, 768}, {1360, 765}, sf::Vector2i{3, 1});
    check({0, 0, 1280, 1024}, {1280, 720}, sf::Vector2i{0, 152});
    check({0, 0, 1920, 1079}, {1904, 1071}, sf::Vector2i{8, 4});
    check({0, 0, 1919, 1080}, {1904, 1071}, sf::Vector2i{7, 4});
    // A panel above or to the left moves the area; the window is centred in what is left.
    check({0, 40, 1920, 1040}, {1840, 1035}, sf::Vector2i{40, 42});
    check({48, 0, 1872, 1080}, {1872, 1053}, sf::Vector2i{48, 13});
    // Whatever the desktop, a window at all.
    check({0, 0, 10, 5}, {16, 9}, sf::Vector2i{-3, -2});
}

TEST(InFieldUnits, AFittedWindowMeasuresTheFieldAFullSizedOneItsOwnSize)
{
    const auto check = [](sf::Vector2u window, sf::Vector2u opened, sf::Vector2u expected,
                          std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        EXPECT_EQ(tarnholt::in_field_units(window, opened), expected);
    };
    check({1920, 1080}, {1920, 1080}, {1920, 1080});
    // A full-sized window that the player resized measures what it is.
    check({1000, 700}, {1920, 1080}, {1000, 700});
    check({2561, 1441}, {1920, 1080}, {2561, 1441});
    check({1360, 765}, {1360, 765}, {1920, 1080});
    check({1280, 720}, {1280, 720}, {1920, 1080});
    // Resized after it opened, it keeps its scale.
    check({680, 765}, {1360, 765}, {960, 1080});
}

} // namespace
