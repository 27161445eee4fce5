// The login screen in a real window: what it shows, and what closing it or failing to connect
// after it does to the run.
#include "game_session.hpp"
#include "login_form_picture.hpp"
#include "picture.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tarnholt::ui_test {
namespace {

using test::Reply;
using test::Scenario;
using test::ScriptedServer;
using test::Seen;

// The monospace advance of the font at 24 pixels, in whole pixels.
constexpr int advance_at_24 = 14;

// A text's ink starts at its position, give or take the first glyph's bearing and the room above
// the letters.
std::string starts_near(const Ink& ink, int x, int y, int character_size)
{
    if (ink.count == 0)
        return "no ink";
    if (ink.bounds.left < x || ink.bounds.left > x + 4 || ink.bounds.top < y || ink.bounds.top > y + character_size)
        return "ink starts at (" + std::to_string(ink.bounds.left) + "," + std::to_string(ink.bounds.top) + ")";
    return "";
}

TEST(LoginScreen, ShowsTheFormWithTheTypedName)
{
    Client client("127.0.0.40");
    client.focus();
    client.type("Quinn");

    const sf::Image expected = login_form();
    const std::string complaint = screen_eventually("login-screen", [&](const sf::Image& screen) -> std::string {
        const std::string shapes = differences(screen, expected, {title_area, prompt_area, typed_area});
        if (!shapes.empty())
            return "background and box: " + shapes;
        const Ink typed = ink(screen, typed_area, is_black);
        // Five characters typed: wider than four advances.
        if (typed.bounds.width <= 4 * advance_at_24)
            return "the typed name is " + std::to_string(typed.bounds.width) + " pixels wide";
        return starts_near(typed, 770, 550, 24);
    });
    ASSERT_EQ(complaint, "");

    const sf::Image screen = screenshot();
    const Ink title = ink(screen, title_area, is_white);
    ASSERT_GT(title.count, 0);
    // Centred on the window's middle, up to the bearing of its first glyph.
    EXPECT_NEAR(title.bounds.left + title.bounds.width / 2.0, 960.0, 6.0);
    EXPECT_GE(title.bounds.top, 360);
    EXPECT_LE(title.bounds.top, 360 + 72);
    EXPECT_EQ(starts_near(ink(screen, prompt_area, is_white), 760, 500, 24), "");
}

TEST(LoginScreen, ClosingTheWindowStillConnectsThenEndsNormally)
{
    ScriptedServer server("127.0.0.41", {.on_join = [](const auto&) { return Reply{test::text("(7)350:250")}; }});
    Client client("127.0.0.41");
    client.close_window();

    const Finished run = client.wait_for_exit();
    EXPECT_EQ(run.exit_status, 0);
    Lines expected = opening_lines("127.0.0.41");
    expected.insert(expected.end(), {"The server sent : (7)350:250", "Player id 7 Player pos 350,250"});
    const Lines closing = closing_lines();
    expected.insert(expected.end(), closing.begin(), closing.end());
    EXPECT_EQ(run.out, expected);
    EXPECT_EQ(run.err, Lines{});
    ASSERT_TRUE(server.wait_until([](const Seen& seen) { return seen.over; }));
    EXPECT_EQ(texts(server.seen()), std::vector<std::string>{"12345678"});
    EXPECT_EQ(server.seen().close_code, 1000);
}

// A connection that fails after the login screen ends the run with status 1, before any game. A
// silent server is given up on after the step's limit of 10 s: the run ends well within the
// patience of wait_for_exit, which leaves 20 s of margin.
struct FailedConnection {
    const char* name;
    const char* host;
    std::optional<Scenario> server; // none: nothing listens there
    Lines err;                      // exactly: the library's texts carry no source location
};

// Names the case in test listings.
void PrintTo(const FailedConnection& row, std::ostream* out)
{
    *out << row.name;
}

class ConnectionFailure : public testing::TestWithParam<FailedConnection> {};

TEST_P(ConnectionFailure, EndsWithStatusOneAndNoGame)
{
    const FailedConnection& failure = GetParam();
    std::optional<ScriptedServer> server;
    if (failure.server)
        server.emplace(failure.host, *failure.server);
    Client client(failure.host);
    client.log_in("Ann");

    const Finished run = client.wait_for_exit();
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, opening_lines(failure.host));
    EXPECT_EQ(run.err, failure.err);
}

INSTANTIATE_TEST_SUITE_P(
    LoginScreen, ConnectionFailure,
    testing::Values(
        FailedConnection{"Refused", "127.0.0.42", std::nullopt, {"ERROR : connect: Connection refused [system:111]"}},
        FailedConnection{"NoWelcome", "127.0.0.43",
                         Scenario{.on_join = [](const auto&) { return Reply{test::drop()}; }},
                         {"Failed to receive the player id and position",
                          "ERROR : connecting to server failed. Try again later"}},
        FailedConnection{"UpgradeNeverAnswered", "127.0.0.62", Scenario{.silent = true},
                         {"ERROR : The socket was closed due to a timeout [boost.beast:1]"}},
        FailedConnection{"WelcomeNeverSent", "127.0.0.63",
                         Scenario{.on_join = [](const auto&) { return Reply{test::hold()}; }},
                         {"Failed to receive the player id and position",
                          "ERROR : connecting to server failed. Try again later"}}),
    [](const auto& instance) { return std::string(instance.param.name); });

} // namespace
} // namespace tarnholt::ui_test
