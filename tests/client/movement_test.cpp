/*
 * Checks, for each direction, whether a move is allowed from a given position in a 1920 by 1080
 * window. Only the coordinate along the direction of movement counts, and the cases sit on and
 * just beside each limit.
 */
#include "game_state.hpp"
#include "table.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <source_location>

namespace {

using tarnholt::protocol::Command;

TEST(MovementAllowed, StopsAtTheTopAndLeftEdgesButNotAtTheBottomAndRight)
{
    const sf::Vector2u window_size{1920, 1080};
    const auto check = [&](Command command, sf::Vector2f position, bool allowed,
                           std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        EXPECT_EQ(tarnholt::movement_allowed(command, position, window_size), allowed);
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();

    check(Command::up, {350, 250}, true);
    check(Command::up, {350, 0.5f}, true);
    check(Command::up, {350, 0}, false);
    check(Command::up, {350, -3}, false);
    check(Command::left, {0.5f, 250}, true);
    check(Command::left, {0, 250}, false);
    check(Command::left, {-3, 250}, false);
    // The far limits are inclusive: y = 1080 still allows a move down and 1080.5 does not, while
    // at the near edges 0 itself already refuses.
    check(Command::down, {350, 1080}, true);
    check(Command::down, {350, 1080.5f}, false);
    check(Command::right, {1920, 250}, true);
    check(Command::right, {1920.5f, 250}, false);
    // An edge in one direction leaves the others free.
    check(Command::down, {350, 0}, true);
    check(Command::right, {0, 250}, true);
    // Every comparison with NaN is false, so a rule rewritten to refuse when `position <= 0` would
    // let these through.
    check(Command::up, {nan, nan}, false);
    check(Command::left, {nan, nan}, false);
    check(Command::down, {nan, nan}, false);
    check(Command::right, {nan, nan}, false);
    check(Command::left, {nan, 250}, false);
    check(Command::up, {350, nan}, false);
}

} // namespace
