#include "games.hpp"
#include "table.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <initializer_list>
#include <source_location>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tarnholt::server::Game;
using tarnholt::server::Games;
using tarnholt::server::Update;

constexpr std::uint32_t game = 7;
const Game::Clock::time_point start;

// A player who joined `game_id`, answering at the start time unless told otherwise.
struct Player {
    std::shared_ptr<Game> game;
    std::uint32_t id;

    Player(Games& games, std::uint32_t game_id)
    {
        Games::Joined joined = games.join(game_id).value();
        game = std::move(joined.game);
        id = joined.player_id;
    }

    std::string answer(std::string_view message, Game::Clock::duration after_start = {})
    {
        return *game->answer(id, message, start + after_start);
    }
};

Games::Options unlimited()
{
    Games::Options options;
    options.moves_per_second = 0;
    return options;
}

TEST(Games, MovesByTheStepAndStaysInsideTheField)
{
    // One fresh player in game 7 sends the messages; the last answer must be `update`.
    auto check = [](Games::Options options, std::initializer_list<std::string_view> messages, std::string_view update,
                     std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        Games games(options);
        Player player(games, game);
        std::string answer;
        for (const std::string_view message : messages)
            answer = player.answer(message);
        EXPECT_EQ(answer, update);
    };
    const Games::Options normal = unlimited();
    Games::Options half_step = normal;
    half_step.step = 0.5;
    Games::Options big_step = normal;
    big_step.step = 2000;
    Games::Options small_field = normal;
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

TEST(Games, APlayerWalksNoFartherThanTheBudgetAllows)
{
    // Commands sent `times` times at `at` after the start, in order.
    struct Sent {
        std::chrono::milliseconds at;
        std::string_view word;
        int times = 1;
    };
    // 10 steps a second: a step's worth of budget comes back every 100 ms, and 4 steps are saved up.
    auto check = [](unsigned moves_per_second, std::initializer_list<Sent> sequence, std::string_view update,
                     std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        Games::Options options;
        options.moves_per_second = moves_per_second;
        Games games(options);
        Player player(games, game);
        std::string answer;
        for (const Sent& sent : sequence)
            for (int i = 0; i < sent.times; ++i)
                answer = player.answer(sent.word, sent.at);
        EXPECT_EQ(answer, update);
    };
    // The burst: four whole steps at once, then nothing, still answered.
    check(10, {{0ms, "right", 4}}, "7\n(1)370:250");
    check(10, {{0ms, "right", 5}}, "7\n(1)370:250");
    check(10, {{0ms, "right", 50}}, "7\n(1)370:250");
    // Refill: what is left of a step when less than one came back; a whole step after 100 ms.
    check(10, {{0ms, "right", 4}, {50ms, "right"}}, "7\n(1)372.5:250");
    check(10, {{0ms, "right", 4}, {100ms, "right", 2}}, "7\n(1)375:250");
    check(10, {{0ms, "right", 4}, {50ms, "right"}, {100ms, "right"}}, "7\n(1)375:250");
    // A long rest saves up no more than the burst.
    check(10, {{0ms, "right", 4}, {10s, "right", 6}}, "7\n(1)390:250");
    // Four times too many commands: a whole step each until the burst is spent, then a quarter.
    check(10, {{0ms, "right"}, {25ms, "right"}, {50ms, "right"}, {75ms, "right"}, {100ms, "right"}, {125ms, "right"}},
        "7\n(1)376.25:250");
    // Left and right share one budget, up and down the other.
    check(10, {{0ms, "right", 4}, {0ms, "down", 4}}, "7\n(1)370:270");
    check(10, {{0ms, "right", 2}, {0ms, "left", 2}, {0ms, "right"}}, "7\n(1)350:250");
    check(10, {{0ms, "up", 3}, {0ms, "down", 2}}, "7\n(1)350:240");
    // Messages that are no command spend nothing.
    check(10, {{0ms, "jump", 9}, {0ms, "left", 4}}, "7\n(1)330:250");
    // A time that goes backwards adds nothing.
    check(10, {{1s, "right", 4}, {0ms, "right"}, {1s, "right"}}, "7\n(1)370:250");
    // 0: no budget.
    check(0, {{0ms, "right", 50}}, "7\n(1)600:250");
}

TEST(AnswerPace, ACommandThatDidNotWaitIsAnsweredAStepAfterTheOneBeforeInItsTurn)
{
    using tarnholt::server::PacedTurns;
    // Commands read at `at` after the start on connection `on`, each after the reply to the one
    // before or not; the times they are answered, in milliseconds after the start. The
    // connections share `per_step` turns in each step.
    struct Read {
        std::chrono::milliseconds at;
        bool waited;
        int on = 0;
    };
    auto check = [](unsigned moves_per_second, unsigned per_step, std::initializer_list<Read> reads,
                     std::vector<long> answered, std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        std::vector<tarnholt::server::AnswerPace> paces(2, tarnholt::server::AnswerPace(moves_per_second));
        PacedTurns turns(moves_per_second, per_step);
        std::vector<long> times;
        for (const Read& read : reads) {
            const auto turn = paces[read.on].answer_at(read.waited, start + read.at, [&](auto earliest) { return turns.take(earliest); });
            times.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(turn - start).count());
        }
        EXPECT_EQ(times, answered);
    };
    // A player: every command at once, however fast they come.
    check(10, 1, {{0ms, true}, {1ms, true}, {2ms, true}}, {0, 1, 2});
    // Many to a read: 100 ms apart at 10 steps a second, counted from the answer before.
    check(10, 1, {{0ms, true}, {0ms, false}, {0ms, false}, {150ms, false}, {400ms, false}}, {0, 100, 200, 300, 400});
    // The first command has no reply before it; one that waited starts the count again. The next
    // turn that does not wait comes a whole step after the last one given.
    check(10, 1, {{5ms, false}, {5ms, false}, {50ms, true}, {50ms, false}}, {5, 105, 50, 205});
    // Two connections that flood share a step's turns; a player's command takes no turn.
    check(10, 2, {{0ms, true, 0}, {0ms, true, 1}, {0ms, false, 0}, {0ms, false, 1}, {0ms, false, 0}, {0ms, false, 1}},
        {0, 0, 100, 100, 200, 200});
    // One turn a step: the second connection waits for the next step.
    check(10, 1, {{0ms, true, 0}, {0ms, true, 1}, {0ms, false, 0}, {0ms, false, 1}, {0ms, false, 0}, {0ms, false, 1}},
        {0, 0, 100, 200, 300, 400});
    check(10, 1, {{0ms, false, 0}, {0ms, false, 1}, {0ms, false, 0}, {0ms, false, 1}, {10ms, true, 1}},
        {0, 0, 100, 200, 10});
    // 0: no pace.
    check(0, 1, {{0ms, true}, {0ms, false}, {0ms, false}}, {0, 0, 0});
}

TEST(Games, ASteadySixtyHertzClientWalksWholeStepsByDefault)
{
    Games games({});
    Player player(games, game);
    std::string answer;
    // Frames a little early and late, as a real screen gives them.
    for (int frame = 0; frame < 120; ++frame)
        answer = player.answer("right", frame * 16'666'667ns + (frame % 3 - 1) * 2ms);
    EXPECT_EQ(answer, "7\n(1)950:250");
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
    auto joined = [&games](std::uint32_t game_id) { return games.join(game_id).value(); };
    EXPECT_EQ(joined(7).welcome, "(1)350:250");
    EXPECT_EQ(joined(4294967295).welcome, "(2)350:250");
    const Games::Joined third = joined(7);
    EXPECT_EQ(third.welcome, "(3)350:250");
    games.leave(*third.game, third.player_id);
    EXPECT_EQ(joined(7).welcome, "(4)350:250");
}

TEST(Games, AnUpdateListsThePlayersOfTheSendersGameInAscendingId)
{
    Games games(unlimited());
    Player first(games, 7);
    Player second(games, 9);
    Player third(games, 7);
    Player fourth(games, 4294967295);

    EXPECT_EQ(third.answer("left"), "7\n(1)350:250\n(3)345:250");
    EXPECT_EQ(first.answer("up"), "7\n(1)350:245\n(3)345:250");
    EXPECT_EQ(second.answer("down"), "9\n(2)350:255");
    EXPECT_EQ(fourth.answer("x"), "4294967295\n(4)350:250");
}

TEST(Games, PlayersOfAnIdleGameShareOneReplyThatNoLaterMoveChanges)
{
    Games games(unlimited());
    Player alice(games, 7);
    Player bob(games, 7);
    Player carol(games, 7);

    const Update to_alice = alice.game->answer(alice.id, "x", start);
    const Update to_bob = bob.game->answer(bob.id, "x", start);
    EXPECT_EQ(to_alice.get(), to_bob.get()) << "an idle game copies nothing";

    const Update to_carol = carol.game->answer(carol.id, "down", start);
    const Update again_to_bob = bob.game->answer(bob.id, "up", start);
    Player dave(games, 7);
    EXPECT_EQ(*to_alice, "7\n(1)350:250\n(2)350:250\n(3)350:250");
    EXPECT_EQ(*to_bob, "7\n(1)350:250\n(2)350:250\n(3)350:250");
    EXPECT_EQ(*to_carol, "7\n(1)350:250\n(2)350:250\n(3)350:255");
    EXPECT_EQ(*again_to_bob, "7\n(1)350:250\n(2)350:245\n(3)350:255");
    EXPECT_EQ(alice.answer("x"), "7\n(1)350:250\n(2)350:245\n(3)350:255\n(4)350:250");
}

TEST(Games, LinesThatChangeLengthLeaveEveryOtherLineExactWhetherRepliesHoldTheUpdateOrNot)
{
    // A half step makes a line longer or shorter; the lines after it must move along, both when the
    // update is changed where it stands and when a held reply makes the game write a new one.
    Games::Options half_steps = unlimited();
    half_steps.step = 2.5f;
    Games games(half_steps);
    Player first(games, 7);
    Player second(games, 7);
    Player third(games, 7);

    EXPECT_EQ(first.answer("right"), "7\n(1)352.5:250\n(2)350:250\n(3)350:250");
    const Update held = third.game->answer(third.id, "down", start);
    EXPECT_EQ(second.answer("up"), "7\n(1)352.5:250\n(2)350:247.5\n(3)350:252.5");
    EXPECT_EQ(first.answer("right"), "7\n(1)355:250\n(2)350:247.5\n(3)350:252.5");
    games.leave(*second.game, second.id);
    EXPECT_EQ(third.answer("left"), "7\n(1)355:250\n(3)347.5:252.5");
    Player fourth(games, 7);
    EXPECT_EQ(fourth.answer("down"), "7\n(1)355:250\n(3)347.5:252.5\n(4)350:252.5");
    EXPECT_EQ(*held, "7\n(1)352.5:250\n(2)350:250\n(3)350:252.5");
}

TEST(Games, ALeavingPlayerVanishesAndAnEmptyGameIsForgotten)
{
    Games games(unlimited());
    Player first(games, 7);
    Player second(games, 7);
    Player other(games, 8);
    EXPECT_EQ(games.game_count(), 2u);

    games.leave(*first.game, first.id);
    EXPECT_EQ(second.answer("up"), "7\n(2)350:245");
    games.leave(*second.game, second.id);
    EXPECT_EQ(games.game_count(), 1u);
    // A new player in a forgotten game starts it afresh.
    Player newcomer(games, 7);
    EXPECT_NE(newcomer.game, first.game);
    EXPECT_EQ(newcomer.answer("down"), "7\n(4)350:255");
}

TEST(Games, AFullGameRefusesAJoinUntilSomeoneLeaves)
{
    Games::Options two_players;
    two_players.max_players_per_game = 2;
    Games games(two_players);
    Player first(games, 7);
    ASSERT_TRUE(games.join(7));

    EXPECT_FALSE(games.join(7));
    EXPECT_TRUE(games.join(8)) << "another game is not full";
    games.leave(*first.game, first.id);
    EXPECT_EQ(games.join(7).value().player_id, 4u);
}

TEST(Games, GamesPlayedFromSeveralThreadsAtOnceKeepEveryMove)
{
    // Two games, each played by its own thread, and a third thread that keeps joining and leaving
    // either game: no move may be lost or land in the wrong game.
    Games games(unlimited());
    constexpr int moves = 2000;
    auto play = [&games](std::uint32_t game_id, std::string_view word, std::string& last) {
        Player player(games, game_id);
        for (int i = 0; i < moves; ++i)
            last = player.answer(i % 2 == 0 ? word : "down");
        games.leave(*player.game, player.id);
    };
    std::string last_in_7;
    std::string last_in_8;
    std::thread seven([&] { play(7, "right", last_in_7); });
    std::thread eight([&] { play(8, "left", last_in_8); });
    std::thread visitor([&games] {
        for (int i = 0; i < 500; ++i) {
            Player player(games, i % 2 == 0 ? 7 : 8);
            player.answer("up");
            games.leave(*player.game, player.id);
        }
    });
    seven.join();
    eight.join();
    visitor.join();

    // The mover's own line: 1000 steps each way, clamped to the field.
    EXPECT_TRUE(last_in_7.starts_with("7\n") && last_in_7.find(")1856:1016") != std::string::npos) << last_in_7;
    EXPECT_TRUE(last_in_8.starts_with("8\n") && last_in_8.find(")0:1016") != std::string::npos) << last_in_8;
    EXPECT_EQ(games.game_count(), 0u);
}

} // namespace

namespace {

TEST(UpdateText, AHeldTextNeverChangesAndOneLetGoIsWrittenAgain)
{
    using tarnholt::server::UpdateText;
    UpdateText text("7\n(1)350:250");
    Update first = text.current();
    // Held by a reply: the change is written in a new text, and the reply keeps what it was given.
    text.replace(5, 3, "355");
    EXPECT_EQ(*first, "7\n(1)350:250");
    EXPECT_EQ(text.view(), "7\n(1)355:250");

    // Its reply gone, the first text is the room of the next change made while another is held.
    const std::string* room = first.get();
    first.reset();
    const Update second = text.current();
    text.replace(5, 3, "360");
    EXPECT_EQ(text.current().get(), room);
    EXPECT_EQ(*second, "7\n(1)355:250");
    EXPECT_EQ(text.view(), "7\n(1)360:250");

    // Held by no one but the game: changed where it stands.
    text.replace(9, 3, "2");
    EXPECT_EQ(text.current().get(), room);
    EXPECT_EQ(text.view(), "7\n(1)360:2");
}

} // namespace
