// The server with the Agones SDK told to it, in-process on 127.0.2.2 against the scripted sidecar:
// the list and the counter follow the players, and the health pings keep their pace while every
// game thread is busy and answers nothing.

#include "agones_sdk.hpp"
#include "scripted_sidecar.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace tarnholt::server::agones;
using tarnholt::test::ScriptedSidecar;
using tarnholt::test::SidecarSeen;
using tarnholt::test::TestClient;
using tarnholt::test::TestServer;
namespace net = boost::asio;

const char* const address = "127.0.2.2";

net::ip::tcp::endpoint sidecar_at(const ScriptedSidecar& sidecar)
{
    return {net::ip::make_address("127.0.2.2"), sidecar.port()};
}

TEST(AgonesServer, TheListAndTheCounterFollowThePlayers)
{
    ScriptedSidecar sidecar(address, 0);
    Sdk sdk(sidecar_at(sidecar), {});
    TestServer server(address, {}, std::nullopt, &sdk);
    ASSERT_TRUE(sidecar.wait_until([](const SidecarSeen& seen) { return seen.ready; }));
    {
        TestClient first(server.endpoint());
        TestClient second(server.endpoint());
        ASSERT_FALSE(first.exchange("41").empty());
        ASSERT_FALSE(second.exchange("41").empty());
        ASSERT_TRUE(sidecar.wait_until([](const SidecarSeen& seen) {
            return seen.games == std::vector<std::string>{"41"} && seen.players == 2;
        }));
        first.close();
        second.close();
    }
    ASSERT_TRUE(sidecar.wait_until([](const SidecarSeen& seen) { return seen.games.empty() && seen.players == 0; }));
    EXPECT_TRUE(server.stop());
}

TEST(AgonesServer, PingsKeepTheirPaceWhileEveryGameThreadIsBusy)
{
    ScriptedSidecar sidecar(address, 0);
    Sdk sdk(sidecar_at(sidecar), {});
    TestServer server(address, {}, std::nullopt, &sdk);
    ASSERT_TRUE(sidecar.wait_until([](const SidecarSeen& seen) { return seen.ready; }));

    // Both of the server's threads spin until released: no game is answered meanwhile.
    std::atomic<bool> release = false;
    std::atomic<int> spinning = 0;
    for (int i = 0; i < 2; ++i)
        net::post(server.io_context(), [&] {
            ++spinning;
            while (!release.load(std::memory_order_relaxed)) {
            }
        });
    const std::uint64_t before = sidecar.seen().pings;
    const bool pinged = sidecar.wait_until([&](const SidecarSeen& seen) { return seen.pings >= before + 4; });
    const int busy = spinning.load();
    release = true;
    ASSERT_TRUE(pinged) << "the pings stopped while the game threads were busy";
    EXPECT_EQ(busy, 2);

    std::vector<std::chrono::steady_clock::time_point> pings;
    for (const auto& request : sidecar.seen().requests)
        if (request.target == "/health")
            pings.push_back(request.at);
    // The gaps between the last four pings, all taken while the threads spun.
    ASSERT_GE(pings.size(), 4u);
    std::chrono::steady_clock::duration widest{};
    for (std::size_t i = pings.size() - 3; i < pings.size(); ++i)
        widest = std::max(widest, pings[i] - pings[i - 1]);
    // A ping every period; what a ping itself may take is the only slack.
    EXPECT_LT(widest, ping_period + request_limit);
    EXPECT_TRUE(server.stop());
}

} // namespace
