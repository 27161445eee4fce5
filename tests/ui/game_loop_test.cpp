// The game loop in a real window: held keys become commands within their bounds, each answered
// before the next key is tested; the focus decides whether anything is sent; a failed exchange
// ends the game normally; a whole game prints exactly what it should; and standard output that no
// one reads any more ends nothing.
#include "game_session.hpp"
#include "picture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace tarnholt::ui_test {
namespace {

using test::Message;
using test::Reply;
using test::Scenario;
using test::Seen;
using test::text;

bool server_done(const Seen& seen)
{
    return seen.over;
}

// The first letter of each command, in the order sent: "urd" for up, right, down.
std::string initials(const std::vector<std::string>& words)
{
    std::string letters;
    for (const std::string& word : words)
        letters += word.front();
    return letters;
}

TEST(GameLoop, PrintsTheWholeGameAndClosesWithCode1000)
{
    Game game("127.0.0.44", {
        .on_join = [](const Message&) { return Reply{text("(7)350:250")}; },
        // Up to the top edge, where W sends nothing more: the game holds exactly one command.
        .on_message = [](const Message&) { return Reply{text("12345678\n(7)350:0\n(3)100:200")}; },
    });
    {
        const HeldKeys held({"w"});
        ASSERT_TRUE(game.wait_for("up", 1));
    }
    game.client.close_window();

    const Finished run = game.client.wait_for_exit();
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, concatenated({opening_lines("127.0.0.44"),
                                     {
                                         "The server sent : (7)350:250",
                                         "Player id 7 Player pos 350,250",
                                         "the player id is 7 x 350 y0",
                                         "the current player id is 7",
                                         "updated the current player's location 7",
                                         "the player id is 3 x 100 y200",
                                         "the current player id is 7",
                                     },
                                     closing_lines()}));
    EXPECT_EQ(run.err, Lines{});
    ASSERT_TRUE(game.server.wait_until(server_done));
    EXPECT_EQ(texts(game.server.seen()), (std::vector<std::string>{"12345678", "up"}));
    EXPECT_EQ(game.server.seen().close_code, 1000);
}

TEST(GameLoop, HeldWSendsUpAndTheFrameShowsTheServersAnswer)
{
    // The server moves the player 100 pixels up and keeps it there: the sprite goes where the
    // server says, whatever the key would suggest.
    Game game("127.0.0.45", {
        .on_join = [](const Message&) { return Reply{text("(7)350:250")}; },
        .on_message = [](const Message&) { return Reply{text("12345678\n(7)350:150")}; },
    });
    const HeldKeys held({"w"});
    ASSERT_TRUE(game.wait_for("up", 3));
    const std::vector<std::string> words = commands(game.server.seen());
    EXPECT_EQ(count(words, "up"), static_cast<long>(words.size())) << testing::PrintToString(words);

    const sf::Image expected = game_frame({{350, 150}});
    EXPECT_EQ(screen_eventually("held-w", [&](const sf::Image& screen) {
                  return differences(screen, expected, {label_area({350, 150}, "Ann")});
              }),
              "");
}

TEST(GameLoop, WAndDHeldSendUpThenRightEachAfterTheUpdateBeforeIt)
{
    // The player stands on the right edge, where D is still allowed. Once three "right" have
    // come, the answer to the next "up" moves the player one pixel past the edge: if D's bound is
    // tested against the position that update has just set, no "right" follows in that frame or
    // any later one.
    Game game("127.0.0.46", {
        .on_join = [](const Message&) { return Reply{text("(7)1920:500")}; },
        .on_message = [rights = 0, x = std::string("1920")](const Message& command) mutable {
            if (command.payload == "right")
                ++rights;
            else if (rights >= 3)
                x = "1921";
            return Reply{text("12345678\n(7)" + x + ":500")};
        },
    });
    // W first, so that from the moment D is held too, every frame tests both.
    const HeldKeys held({"w", "d"});
    ASSERT_TRUE(game.server.wait_until(
        [](const Seen& seen) { return initials(commands(seen)).find("urururuuu") != std::string::npos; }));

    // "up" alone until D joined W, then three frames of "up" and "right", then "up" alone.
    const std::string sent = initials(commands(game.server.seen()));
    const std::size_t pairs = sent.find("ururur");
    EXPECT_EQ(sent.find('r'), pairs + 1) << sent;
    EXPECT_EQ(sent.find('r', pairs + 6), std::string::npos) << sent;
}

// A key held on the bound of its command, together with a witness key that its own bound allows.
// The witness's commands show that frames went by while the key under test was held: in each of
// them the key's command went out just before the witness's, or never.
struct Bound {
    const char* name;
    const char* host;
    const char* position; // where the server keeps the player, "x:y"
    const char* key;
    const char* word;
    const char* witness_key;
    const char* witness_word;
    bool sent;
};

// Names the case in test listings.
void PrintTo(const Bound& row, std::ostream* out)
{
    *out << row.name;
}

class MovementBound : public testing::TestWithParam<Bound> {};

TEST_P(MovementBound, DecidesWhetherTheKeysCommandGoesOut)
{
    const Bound& bound = GetParam();
    Game game(bound.host, standing_still(bound.position));
    const HeldKeys held({bound.key, bound.witness_key});
    ASSERT_TRUE(game.wait_for(bound.witness_word, 3));

    const std::vector<std::string> words = commands(game.server.seen());
    SCOPED_TRACE(testing::PrintToString(words));
    if (!bound.sent) {
        EXPECT_EQ(count(words, bound.witness_word), static_cast<long>(words.size()));
        return;
    }
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (words[i] == bound.witness_word) {
            ASSERT_GT(i, 0u);
            EXPECT_EQ(words[i - 1], bound.word) << "before command " << i;
        }
    }
}

// The window is 1920 by 1080. The tests against 0 are strict, those against the size inclusive.
INSTANTIATE_TEST_SUITE_P(
    GameLoop, MovementBound,
    testing::Values(Bound{"WAtTheTop", "127.0.0.47", "300:0", "w", "up", "d", "right", false},
                    Bound{"AAtTheLeft", "127.0.0.48", "0:300", "a", "left", "s", "down", false},
                    Bound{"SAtTheBottom", "127.0.0.49", "300:1080", "s", "down", "d", "right", true},
                    Bound{"SBelowTheBottom", "127.0.0.50", "300:1080.5", "s", "down", "d", "right", false},
                    Bound{"DAtTheRight", "127.0.0.51", "1920:300", "d", "right", "s", "down", true},
                    Bound{"DBeyondTheRight", "127.0.0.52", "1920.5:300", "d", "right", "s", "down", false}),
    [](const auto& instance) { return std::string(instance.param.name); });

TEST(GameLoop, SendsNothingWhileTheWindowLacksTheFocus)
{
    // A second client takes the focus from the first. It sees the held key too: its commands
    // show that frames go by while the first, unfocused, sends nothing. Both loops run at much the
    // same pace, so ten of them would show a first client that ignored its focus.
    Game first("127.0.0.53", standing_still("350:250"), "Ann");
    Game second("127.0.0.54", standing_still("350:250"), "Bea");

    first.client.focus();
    const HeldKeys held({"d"});
    ASSERT_TRUE(first.wait_for("right", 2));

    second.client.focus();
    // The first client may have tested its focus just before it moved: one more command may follow.
    const long allowed = count(commands(first.server.seen()), "right") + 1;
    ASSERT_TRUE(second.wait_for("right", 10));
    const long sent_unfocused = count(commands(first.server.seen()), "right");
    EXPECT_LE(sent_unfocused, allowed);

    // Resting without the focus, the first asks the X server nothing until an event comes. Asking
    // for the focus at every pass of its loop, even with a rest of 10 ms between passes, was a
    // write a hundred times a second, and each a round trip that woke both sides.
    const long writes_before = first.client.write_calls();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_LT(first.client.write_calls() - writes_before, 10);

    first.client.focus();
    EXPECT_TRUE(first.wait_for("right", sent_unfocused + 2));

    // Without the focus the loop still takes its events: the close button ends the game normally.
    second.client.focus();
    first.client.close_window();
    const Finished run = first.client.wait_for_exit();
    EXPECT_EQ(run.exit_status, 0);
    ASSERT_TRUE(first.server.wait_until(server_done));
    EXPECT_EQ(first.server.seen().close_code, 1000);
}

TEST(GameLoop, AGoneReaderOfStandardOutputEndsNothing)
{
    // As `tarnholt-client | head` leaves it once head has ended: every line the client writes
    // fails from the first on, and the game, its close and the exit status are what they would be.
    test::ScriptedServer server("127.0.3.3", standing_still("350:250"));
    Client client("127.0.3.3", Output::reader_gone);
    client.log_in("Ann");
    {
        const HeldKeys held({"w"});
        ASSERT_TRUE(server.wait_until([](const Seen& seen) { return count(commands(seen), "up") >= 2; }))
            << client.transcript();
    }
    client.close_window();

    const Finished run = client.wait_for_exit();
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err, Lines{});
    ASSERT_TRUE(server.wait_until(server_done));
    EXPECT_EQ(server.seen().close_code, 1000);
}

// What the server does right after its welcome, and the lines the client then writes on
// standard error when W is held, before the game ends normally within the patience of
// wait_for_exit.
struct BrokenExchange {
    const char* name;
    const char* host;
    test::Action after_welcome;
    bool server_waits_for_client; // the server is not done until the client reads
    Lines err_starts;             // each line of standard error starts with its entry
};

// Names the case in test listings.
void PrintTo(const BrokenExchange& row, std::ostream* out)
{
    *out << row.name;
}

class ExchangeFailure : public testing::TestWithParam<BrokenExchange> {};

TEST_P(ExchangeFailure, EndsTheGameNormally)
{
    const BrokenExchange& failure = GetParam();
    Game game(failure.host, {.on_join = [after_welcome = failure.after_welcome](const Message&) {
                  return Reply{text("(7)350:250"), after_welcome};
              }});
    if (!failure.server_waits_for_client) {
        ASSERT_TRUE(game.server.wait_until(server_done));
    }
    const HeldKeys held({"w"});

    const Finished run = game.client.wait_for_exit();
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, concatenated({opening_lines(failure.host),
                                     {"The server sent : (7)350:250", "Player id 7 Player pos 350,250"},
                                     closing_lines()}));
    EXPECT_EQ(cut_to(run.err, failure.err_starts), failure.err_starts);
}

INSTANTIATE_TEST_SUITE_P(
    GameLoop, ExchangeFailure,
    testing::Values(
        // The connection ends cleanly from the server's side: the command still goes out, its
        // update never comes.
        BrokenExchange{"ServerShutsDown", "127.0.0.55", test::drop(), false,
                       {"Failed to receive updates from the server "}},
        BrokenExchange{"ServerCloses", "127.0.0.56", test::close(), true,
                       {"Failed to receive updates from the server "}},
        // A reset connection refuses the command itself; the update is awaited all the same.
        BrokenExchange{"ServerResets", "127.0.0.57", test::reset(), false,
                       {"Failed to send to the server at ", "Failed to receive updates from the server "}},
        // The server stops answering, as a stopped or hung process does: after 10 s the read fails
        // as a broken connection's does, and the game ends the same way.
        BrokenExchange{"ServerFallsSilent", "127.0.3.2", test::hold(), true,
                       {"Failed to receive updates from the server The socket was closed due to a timeout "
                        "[boost.beast:1]"}}),
    [](const auto& instance) { return std::string(instance.param.name); });

} // namespace
} // namespace tarnholt::ui_test
