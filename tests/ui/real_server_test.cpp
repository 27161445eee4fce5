// The client against the real tarnholt-server, from the login screen to the closed window.
#include "game_session.hpp"
#include "picture.hpp"

#include <gtest/gtest.h>

namespace tarnholt::ui_test {
namespace {

TEST(RealServer, APlayerWalksLeftToTheEdgeWhereTheKeyStopsSending)
{
    // Steps of 50 pixels from the start at (350, 250): seven reach the left edge, where A
    // sends nothing more, so the game is the same however long the key is held. Every command
    // walks a whole step: the client sends one a frame, and under Xvfb, without vertical sync, a
    // fast machine draws more than the 60 a second that the default budget walks whole.
    Process server({TARNHOLT_SERVER, "--bind", "127.0.0.59", "--step", "50", "--moves-per-second", "0"});
    ASSERT_TRUE(eventually([&] { return server.err().find("listening on") != std::string::npos || server.ended(); }));
    ASSERT_FALSE(server.ended()) << server.err();

    Lines walk;
    for (const char* x : {"300", "250", "200", "150", "100", "50", "0"})
        walk.insert(walk.end(), {std::string("the player id is 1 x ") + x + " y250", "the current player id is 1",
                                 "updated the current player's location 1"});
    const Lines game = concatenated(
        {opening_lines("127.0.0.59"), {"The server sent : (1)350:250", "Player id 1 Player pos 350,250"}, walk});

    Client client("127.0.0.59");
    client.log_in("Ann");
    {
        const HeldKeys held({"a"});
        ASSERT_TRUE(eventually([&] { return client.out().size() >= game.size(); })) << client.transcript();
    }
    const sf::Image expected = game_frame({{0, 250}});
    EXPECT_EQ(screen_eventually("real-server", [&](const sf::Image& screen) {
                  return differences(screen, expected, {label_area({0, 250}, "Ann")});
              }),
              "");
    client.close_window();

    const Finished run = client.wait_for_exit();
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out, concatenated({game, closing_lines()}));
    EXPECT_EQ(run.err, Lines{});

    server.interrupt();
    EXPECT_EQ(server.wait(), 0) << server.err();
}

} // namespace
} // namespace tarnholt::ui_test
