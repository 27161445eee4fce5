#include "games.hpp"
#include "table.hpp"

#include <gtest/gtest.h>

#include <initializer_list>
#include <source_location>
#include <string_view>

namespace {

using tarnholt::server::Games;

constexpr std::uint32_t game = 7;

TEST(Games, MovesByTheStepAndStaysInsideTheField)
{
    // One fresh player in game 7 sends the messages; the last answer must be `update`.
    const auto check = [](Games::Options options, std::initializer_list<std::string_view> messages,
                          std::string_view update, std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        Games games(options);
        const std::uint32_t player = games.join(game).value().player_id;
        std::string answer;
        for (const std::string_view message : messages)
            answer = games.answer(game, player, message);
        EXPECT_EQ(answer, update);
    };
    const Games::Options normal;
    Games::Options half_step;
    half_step.step = 0.5;
    Games::Options big_step;
    big_step.step = 2000;
    Games::Options small_field;
    small_field.field_width = 352;
    small_field.field_height = 251;

    check(normal, {"up"}, "7\n(1)350:245");
    check(normal, {"down"}, "7\n(1)350:255");
    check(normal, {"left"}, "7\n(1)345:250");
    check(normal, {"right"}, "7\n(1)355:250");
    check(normal, {"right", "right", "down"}, "7\n(1)360:255");
    check(half_step, {"right", "up"}, "7\n(1)350.5:249.5");
    // Anything but the four words moves nothing and is still answered.
    check(normal, {"jump"}, "7\n(1)350:250");
    check(normal, {"Up"}, "7\n(1)350:250");
    check(normal, {"up "}, "7\n(1)350:250");
    check(normal, {""}, "7\n(1)350:250");
    check(normal, {std::string_view("up\0", 3)}, "7\n(1)350:250");
    // Clamped to [0, 1856] and [0, 1016] by default.
    check(big_step, {"right"}, "7\n(1)1856:250");
    check(big_step, {"down"}, "7\n(1)350:1016");
    check(big_step, {"left"}, "7\n(1)0:250");
    check(big_step, {"up"}, "7\n(1)350:0");
    check(big_step, {"left", "right", "right"}, "7\n(1)1856:250");
    check(small_field, {"right"}, "7\n(1)352:250");
    check(small_field, {"down", "down"}, "7\n(1)350:251");
}

TEST(Games, StartsInsideAFieldSmallerThanTheUsualStart)
{
    Games::Options tiny;
    tiny.field_width = 100;
    tiny.field_height = 200.5;
    Games games(tiny);
    EXPECT_EQ(games.join(game).value().welcome, "(1)100:200.5");
}

TEST(Games, GivesIdsAscendingAcrossGamesAndNeverReusesThem)
{
    Games games({});
    auto joined = [&games](std::uint32_t game_id) { return games.join(game_id).value().welcome; };
    EXPECT_EQ(joined(7), "(1)350:250");
    EXPECT_EQ(joined(4294967295), "(2)350:250");
    EXPECT_EQ(joined(7), "(3)350:250");
    games.leave(7, 3);
    EXPECT_EQ(joined(7), "(4)350:250");
}

TEST(Games, AnUpdateListsThePlayersOfTheSendersGameInAscendingId)
{
    Games games({});
    games.join(7);
    games.join(9);
    games.join(7);
    games.join(4294967295);

    EXPECT_EQ(games.answer(7, 3, "left"), "7\n(1)350:250\n(3)345:250");
    EXPECT_EQ(games.answer(7, 1, "up"), "7\n(1)350:245\n(3)345:250");
    EXPECT_EQ(games.answer(9, 2, "down"), "9\n(2)350:255");
    EXPECT_EQ(games.answer(4294967295, 4, "x"), "4294967295\n(4)350:250");
}

TEST(Games, ALeavingPlayerVanishesAndAnEmptyGameIsForgotten)
{
    Games games({});
    games.join(7);
    games.join(7);
    games.join(8);
    EXPECT_EQ(games.game_count(), 2u);

    games.leave(7, 1);
    EXPECT_EQ(games.answer(7, 2, "up"), "7\n(2)350:245");
    games.leave(7, 2);
    EXPECT_EQ(games.game_count(), 1u);
    // A new player in a forgotten game starts it afresh.
    EXPECT_EQ(games.join(7).value().welcome, "(4)350:250");
    EXPECT_EQ(games.answer(7, 4, "down"), "7\n(4)350:255");
}

TEST(Games, AFullGameRefusesAJoinUntilSomeoneLeaves)
{
    Games::Options two_players;
    two_players.max_players_per_game = 2;
    Games games(two_players);
    ASSERT_TRUE(games.join(7));
    ASSERT_TRUE(games.join(7));

    EXPECT_FALSE(games.join(7));
    EXPECT_TRUE(games.join(8)) << "another game is not full";
    games.leave(7, 1);
    EXPECT_EQ(games.join(7).value().player_id, 4u);
}

} // namespace
