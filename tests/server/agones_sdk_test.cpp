// The SDK client against the scripted sidecar on 127.0.2.1: what it sends and when, and what a
// sidecar that is late, refuses, resets, fails or never answers does to it.

#include "agones_sdk.hpp"
#include "scripted_sidecar.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace tarnholt::server::agones;
using tarnholt::test::ScriptedSidecar;
using tarnholt::test::SidecarSeen;
using Mode = ScriptedSidecar::Mode;
namespace net = boost::asio;

// The same address goes to the sidecar's constructor and to at(), so the client connects where the
// sidecar listens.
const std::string address = "127.0.2.1";

net::ip::tcp::endpoint at(std::uint16_t port)
{
    return {net::ip::make_address(address), port};
}

// Matches the whole target and ignores the status, so refused and repeated requests count too.
std::size_t count(const SidecarSeen& seen, std::string_view target)
{
    return static_cast<std::size_t>(std::count_if(seen.requests.begin(), seen.requests.end(),
        [&](const tarnholt::test::SidecarRequest& request) { return request.target == target; }));
}

TEST(AgonesSdk, ReadyOnlyOnceListeningThenTheListAndTheCounterFollowThePlayers)
{
    // Port 0 lets the system pick a free port, read back through port(). Declared before the Sdk,
    // the sidecar is destroyed after it.
    ScriptedSidecar sidecar(address, 0);
    Sdk sdk(at(sidecar.port()), {});
    // The ping must come without listening() having been called; the next two checks show that
    // nothing else came with it.
    ASSERT_TRUE(sidecar.wait_until([](const SidecarSeen& seen) { return seen.pings >= 1; }));
    EXPECT_FALSE(sidecar.seen().ready);
    EXPECT_EQ(sidecar.seen().requests.size(), 1u) << "only the ping goes before the port listens";

    sdk.listening({});
    ASSERT_TRUE(sidecar.wait_until([](const SidecarSeen& seen) { return seen.ready; }));
    sdk.game_started(7);
    sdk.players(1);
    // Both values must hold in one snapshot, with the numeric id 7 listed as the text "7".
    ASSERT_TRUE(sidecar.wait_until([](const SidecarSeen& seen) {
        return seen.games == std::vector<std::string>{"7"} && seen.players == 1;
    }));
    EXPECT_TRUE(sdk.status().ready);
    sdk.game_ended(7);
    sdk.players(0);
    ASSERT_TRUE(sidecar.wait_until([](const SidecarSeen& seen) { return seen.games.empty() && seen.players == 0; }));

    const SidecarSeen seen = sidecar.seen();
    // Two player changes and a game's start and end followed, yet readiness was announced a single
    // time.
    EXPECT_EQ(count(seen, "/ready"), 1u);
    for (const auto& request : seen.requests)
        EXPECT_EQ(request.status, 200u) << request.method << ' ' << request.target << ' ' << request.body;
    EXPECT_EQ(sdk.status().failures, 0u);
    // The player count is back at 0, but these options set no idle_shutdown.
    EXPECT_FALSE(seen.shutdown);
}

TEST(AgonesSdk, AGameAlreadyListedOrAlreadyGoneCountsAsDone)
{
    ScriptedSidecar sidecar(address, 0);
    Sdk sdk(at(sidecar.port()), {});
    sdk.listening({});
    ASSERT_TRUE(sidecar.wait_until([](const SidecarSeen& seen) { return seen.ready; }));
    // A second server's request, or one of ours that timed out after the sidecar took it.
    sdk.game_started(7);
    sdk.game_started(8);
    ASSERT_TRUE(sidecar.wait_until([](const SidecarSeen& seen) { return seen.games.size() == 2; }));
    EXPECT_EQ(sdk.status().failures, 0u);
}

TEST(AgonesSdk, AMisbehavingSidecarIsRetriedUntilItAnswers)
{
    for (const Mode mode : {Mode::fail, Mode::reset, Mode::silent}) {
        SCOPED_TRACE(static_cast<int>(mode));
        ScriptedSidecar sidecar(address, 0);
        // Set before the Sdk exists, so that even its first ping meets the misbehaviour.
        sidecar.set_mode(mode);
        Sdk sdk(at(sidecar.port()), {});
        sdk.listening({});
        // Told while the sidecar is not answering and never repeated by the test: the Sdk itself
        // must keep game 3 and deliver it after the mode changes.
        sdk.game_started(3);
        ASSERT_TRUE(sidecar.wait_until([](const SidecarSeen& seen) { return seen.requests.size() >= 3; }));
        EXPECT_FALSE(sidecar.seen().ready);
        // A silent sidecar's requests end at their time limit; only then can a retry come.
        sidecar.set_mode(Mode::answer);
        ASSERT_TRUE(sidecar.wait_until([](const SidecarSeen& seen) {
            return seen.ready && seen.games == std::vector<std::string>{"3"} && seen.pings >= 1;
        }));
        EXPECT_GE(sdk.status().failures, 2u);
    }
}

TEST(AgonesSdk, ASidecarThatStartsLateIsWaitedFor)
{
    std::uint16_t port = 0;
    {
        // Borrows a free port and gives it up at the end of the block, so the Sdk starts with a
        // port number on which nothing listens.
        ScriptedSidecar taken(address, 0);
        port = taken.port();
    }
    Sdk sdk(at(port), {});
    sdk.listening({});
    // Refused, so failures; never a ping counted.
    for (int i = 0; i < 300 && sdk.status().failures < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above polls for about 3 s at most (300 times 10 ms); if it gave up, this check
    // fails.
    EXPECT_GE(sdk.status().failures, 2u);
    EXPECT_FALSE(sdk.status().ping_age.has_value());
    // Takes the same port again. The Sdk is told nothing new, so readiness and a ping can only
    // come from its own retries.
    ScriptedSidecar sidecar(address, port);
    ASSERT_TRUE(sidecar.wait_until([](const SidecarSeen& seen) { return seen.ready && seen.pings >= 1; }));
}

TEST(AgonesSdk, IdleShutdownOnceTheLastPlayerLeft)
{
    ScriptedSidecar sidecar(address, 0);
    Sdk sdk(at(sidecar.port()), {.idle_shutdown = std::chrono::milliseconds(200)});
    sdk.listening({});
    // A player has to be counted first, so that the later 0 is a departure and not the starting
    // state.
    sdk.players(1);
    ASSERT_TRUE(sidecar.wait_until([](const SidecarSeen& seen) { return seen.players == 1; }));
    EXPECT_FALSE(sidecar.seen().shutdown);
    sdk.players(0);
    ASSERT_TRUE(sidecar.wait_until([](const SidecarSeen& seen) { return seen.shutdown; }));
    // Counts the requests up to the moment the shutdown was seen.
    EXPECT_EQ(count(sidecar.seen(), "/shutdown"), 1u);
}

} // namespace
