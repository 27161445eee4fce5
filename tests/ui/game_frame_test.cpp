// A whole game frame in a real window, after a name typed through the login screen as a player
// types it, slip and correction included.
#include "game_session.hpp"
#include "picture.hpp"

#include <gtest/gtest.h>

namespace tarnholt::ui_test {
namespace {

using test::Message;
using test::Reply;
using test::text;

TEST(GameFrame, ShowsTheBackgroundThePlayersInAscendingIdAndTheTypedName)
{
    // One answer to "left" puts the local player (7) on the left edge, where A sends nothing
    // more, and brings three others, listed out of id order: 3 and 5 overlap, and 4 covers part
    // of the local player.
    test::ScriptedServer server("127.0.0.58", {
        .on_join = [](const Message&) { return Reply{text("(7)350:250")}; },
        .on_message = [](const Message&) {
            return Reply{text("12345678\n(5)1010:600\n(4)40:330\n(7)0:300\n(3)1000:590")};
        },
    });
    Client client("127.0.0.58");
    client.focus();
    client.type("Annx");
    client.press("BackSpace");
    client.press("Return");
    {
        const HeldKeys held({"a"});
        ASSERT_TRUE(server.wait_until([](const test::Seen& seen) { return seen.messages.size() >= 2; }));
    }

    const sf::Image expected = game_frame({{0, 300}, {1000, 590}, {40, 330}, {1010, 600}});
    const Area label = label_area({0, 300}, "Ann");
    const std::string complaint = screen_eventually("game-frame", [&](const sf::Image& screen) {
        return differences(screen, expected, {label});
    });
    ASSERT_EQ(complaint, "");

    // White letters left-aligned with the sprite, above it, and more than two of them: the slip
    // was erased, and whatever the label drew beyond "Ann" would have differed above.
    const Ink name = ink(screenshot(), label, is_white);
    EXPECT_GT(name.count, 0);
    EXPECT_LE(name.bounds.left, 2);
    EXPECT_GT(name.bounds.width, 2 * 12);
    EXPECT_EQ(commands(server.seen()), std::vector<std::string>{"left"});
}

} // namespace
} // namespace tarnholt::ui_test
