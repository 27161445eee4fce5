// The server over loopback, run in-process, with plain WebSocket clients: the game as players see
// it, and hostile clients that must not disturb anyone else.

#include "send_buffer.hpp"
#include "shared_state.hpp"
#include "tarnholt/protocol.hpp"
#include "table.hpp"
#include "test_client.hpp"
#include "test_server.hpp"
#include "websocket_key.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <memory>
#include <optional>
#include <utility>
#include <source_location>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace tarnholt::test;
using tarnholt::server::AddOn;
using tarnholt::server::ServerOptions;

// What a bounded wait allows beyond the timeout it checks: far more than any healthy delay.
constexpr auto margin = std::chrono::seconds(5);

// Polls `condition` until it holds, at most `limit`.
template <class Condition>
bool eventually(std::chrono::steady_clock::duration limit, Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// Every command a whole step and answered at once, for tests about something else than the pace
// of a player: a flood that is never read then fills the buffers with replies.
ServerOptions unlimited()
{
    ServerOptions options;
    options.games.moves_per_second = 0;
    return options;
}

// Players who join game 7 and then sit idle: each makes every update of that game longer.
void join_idle_crowd(const tcp::endpoint& server, int count, std::vector<std::unique_ptr<TestClient>>& crowd)
{
    for (int i = 0; i < count; ++i) {
        crowd.push_back(std::make_unique<TestClient>(server));
        ASSERT_EQ(crowd.back()->exchange("7").front(), '(');
    }
}

// Repeats an exchange until its reply is `expected`, for changes that reach the server on another
// connection than the one asking; bounded like every wait.
bool eventually_replies(TestClient& client, std::string_view message, std::string_view expected)
{
    for (int attempt = 0; attempt < 2000; ++attempt) {
        if (client.exchange(message) == expected)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

TEST(Server, WelcomesPlayersWithIdsAscendingFromOneAtTheStart)
{
    TestServer server("127.0.0.5");
    TestClient first(server.endpoint());
    TestClient second(server.endpoint());
    TestClient third(server.endpoint());

    EXPECT_EQ(first.exchange("12345678"), "(1)350:250");
    EXPECT_EQ(second.exchange("12345678"), "(2)350:250");
    EXPECT_EQ(third.exchange("4294967295"), "(3)350:250");
}

TEST(Server, MovesByTheStepAndClampsToTheField)
{
    ServerOptions options = unlimited();
    options.games.step = 100;
    options.games.field_width = 500;
    options.games.field_height = 333.5;
    TestServer server("127.0.0.5", options);
    TestClient client(server.endpoint());
    ASSERT_EQ(client.exchange("42"), "(1)350:250");

    // One player, one message after another: each line is the reply to its message.
    const auto check = [&client](std::string_view message, std::string_view update,
                                 std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        EXPECT_EQ(client.exchange(message), update);
    };
    check("right", "42\n(1)450:250");
    check("right", "42\n(1)500:250");
    check("down", "42\n(1)500:333.5");
    check("up", "42\n(1)500:233.5");
    check("left", "42\n(1)400:233.5");
    check("hop", "42\n(1)400:233.5");
    check("42", "42\n(1)400:233.5");
    for (int i = 0; i < 5; ++i)
        client.exchange("left");
    check("up", "42\n(1)0:133.5");
}

TEST(Server, PlayersOfOneGameSeeEachOther)
{
    TestServer server("127.0.0.5");
    TestClient alice(server.endpoint());
    TestClient bob(server.endpoint());
    ASSERT_EQ(alice.exchange("7"), "(1)350:250");
    ASSERT_EQ(bob.exchange("7"), "(2)350:250");

    EXPECT_EQ(alice.exchange("up"), "7\n(1)350:245\n(2)350:250");
    EXPECT_EQ(bob.exchange("right"), "7\n(1)350:245\n(2)355:250");
    EXPECT_EQ(alice.exchange("what"), "7\n(1)350:245\n(2)355:250");
}

TEST(Server, KeepsGamesApart)
{
    TestServer server("127.0.0.5");
    TestClient alice(server.endpoint());
    TestClient bob(server.endpoint());
    ASSERT_EQ(alice.exchange("7"), "(1)350:250");
    ASSERT_EQ(bob.exchange("8"), "(2)350:250");

    EXPECT_EQ(alice.exchange("down"), "7\n(1)350:255");
    EXPECT_EQ(bob.exchange("left"), "8\n(2)345:250");
}

TEST(Server, APlayerWhoLeavesVanishesFromTheGame)
{
    // How the leaving player goes: with a proper close, or by dropping the connection.
    const auto check = [](auto leave, std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        TestServer server("127.0.0.5");
        TestClient stays(server.endpoint());
        TestClient leaves(server.endpoint());
        ASSERT_EQ(stays.exchange("7"), "(1)350:250");
        ASSERT_EQ(leaves.exchange("7"), "(2)350:250");
        ASSERT_EQ(stays.exchange("x"), "7\n(1)350:250\n(2)350:250");

        leave(leaves);
        EXPECT_TRUE(eventually_replies(stays, "x", "7\n(1)350:250"));
    };
    check([](TestClient& client) { EXPECT_FALSE(client.close()); });
    check([](TestClient& client) { client.socket().close(); });
}

// Players walk, and commands that do not wait are answered, `moves_per_second` steps a second.
ServerOptions at_pace(unsigned moves_per_second)
{
    ServerOptions options;
    options.games.moves_per_second = moves_per_second;
    return options;
}

TEST(Server, CommandsSentWithoutWaitingAreAnsweredAStepApart)
{
    // 20 steps a second: a command that came before the reply to the one before is answered 50 ms
    // after that reply, a whole step each, and never two replies to one command.
    TestServer server("127.0.0.5", at_pace(20));
    TestClient client(server.endpoint());
    ASSERT_EQ(client.exchange("7"), "(1)350:250");

    // Half the commands come at once, the other half while those wait for their turns: the
    // server reads nothing then, and must still find them. The first of the second half is read
    // after a reply, as a player's command is, and is answered at once.
    constexpr int commands = 30;
    const std::string frames = command_frames("right", commands / 2);
    ASSERT_FALSE(client.run([&](auto done) { net::async_write(client.socket(), net::buffer(frames), done); }));
    std::vector<std::string> replies{client.receive()};
    const auto first = std::chrono::steady_clock::now();
    ASSERT_FALSE(client.run([&](auto done) { net::async_write(client.socket(), net::buffer(frames), done); }));
    for (int i = 1; i < commands; ++i)
        replies.push_back(client.receive());
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - first;

    for (int i = 0; i < commands; ++i)
        EXPECT_EQ(replies[i], "7\n(1)" + std::to_string(355 + 5 * i) + ":250") << "reply " << i;
    EXPECT_GE(took.count(), (commands - 2) / 20.0 - 0.01);
    EXPECT_EQ(client.exchange("up").substr(0, 5), "7\n(1)");
}

TEST(Server, APlayerWhoWaitsForEachReplyIsAnsweredAtOnce)
{
    // One step a second: paced, these exchanges would take four seconds.
    TestServer server("127.0.0.5", at_pace(1));
    TestClient client(server.endpoint());
    ASSERT_EQ(client.exchange("7"), "(1)350:250");
    const auto start = std::chrono::steady_clock::now();
    for (const char* word : {"right", "down", "left", "up", "x"})
        ASSERT_EQ(client.exchange(word).substr(0, 5), "7\n(1)");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
}

TEST(Server, PlayersWhoShareAReplySeeItExactWhileAnotherMoves)
{
    // Two threads serve; one player walks right as fast as it can while three others ask again
    // and again from threads of their own. Every reply must list the three at rest and the walker
    // somewhere along its way, never further back than a reply seen before.
    TestServer server("127.0.0.5", unlimited());
    std::vector<std::unique_ptr<TestClient>> players;
    for (int i = 1; i <= 4; ++i) {
        players.push_back(std::make_unique<TestClient>(server.endpoint()));
        ASSERT_EQ(players.back()->exchange("7"), "(" + std::to_string(i) + ")350:250");
    }
    constexpr int exchanges = 400;
    auto watch = [&players](std::size_t index, std::string_view message, std::vector<std::string>& problems) {
        float walked = 350;
        for (int i = 0; i < exchanges; ++i) {
            const std::string reply = players[index]->exchange(message);
            const std::string rest = "7\n(1)350:250\n(2)350:250\n(3)350:250\n(4)";
            const float x = reply.starts_with(rest) ? std::stof(reply.substr(rest.size())) : -1;
            if (x < walked || !reply.ends_with(":250")) {
                problems.push_back(reply);
                return;
            }
            walked = x;
        }
    };
    std::vector<std::string> problems[4];
    std::vector<std::thread> threads;
    for (std::size_t index = 0; index < 4; ++index)
        threads.emplace_back(watch, index, index == 3 ? "right" : "x", std::ref(problems[index]));
    for (std::thread& thread : threads)
        thread.join();
    for (const std::vector<std::string>& seen : problems)
        EXPECT_TRUE(seen.empty()) << seen.front();
    EXPECT_EQ(players[0]->exchange("x"), "7\n(1)350:250\n(2)350:250\n(3)350:250\n(4)1856:250");
}

// The most a TCP socket's send buffer grows to on this host.
std::size_t largest_send_buffer()
{
    std::ifstream settings("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t least = 0;
    std::size_t initial = 0;
    std::size_t most = 0;
    if (settings >> least >> initial >> most)
        return most;
    return std::size_t{64} << 20;
}

TEST(Server, AReplyThatWaitsForItsReaderKeepsItsBytesWhileAnotherMoves)
{
    // A reader asks for thousands of long updates at once and reads none: the server's write to it
    // soon waits on full buffers, holding its reply, while another player walks up by half steps.
    // Each half step changes the length of the walker's line, so a reply changed or freed while it
    // waited would show in what the reader gets at last: every update it reads must be whole, and
    // show the walker never further back than the update before.
    ServerOptions options = unlimited();
    options.games.step = 0.5f;
    options.max_connections_per_address = 250;
    TestServer server("127.0.0.5", options);
    std::string at_rest = "7";
    std::vector<std::unique_ptr<TestClient>> crowd;
    for (int id = 1; id <= 200; ++id) {
        crowd.push_back(std::make_unique<TestClient>(server.endpoint()));
        ASSERT_EQ(crowd.back()->exchange("7"), "(" + std::to_string(id) + ")350:250");
        at_rest += "\n(" + std::to_string(id) + ")350:250";
    }
    TestClient reader(server.endpoint(), 4096);
    ASSERT_EQ(reader.exchange("7"), "(201)350:250");
    TestClient walker(server.endpoint());
    ASSERT_EQ(walker.exchange("7"), "(202)350:250");
    const std::string walker_at = at_rest + "\n(201)350:250\n(202)350:";

    // Twice as many replies as the server's send buffer holds at its largest, and more: the
    // reader's receive buffer is small.
    const std::size_t asked = 2 * largest_send_buffer() / (walker_at.size() + 8) + 1000;
    const std::uint64_t answered_before = server.exchanges();
    const std::string commands = command_frames("x", asked);
    ASSERT_FALSE(reader.run([&](auto done) { net::async_write(reader.socket(), net::buffer(commands), done); }));
    // The walk begins once the first replies wait in the reader's socket. An odd count of steps: the
    // walker's last line is longer than its first.
    ASSERT_TRUE(eventually(wait_limit, [&] {
        beast::error_code ec;
        return reader.socket().available(ec) > 0;
    }));
    constexpr int steps = 201;
    for (int step = 0; step < steps; ++step)
        ASSERT_TRUE(walker.exchange("up").starts_with(walker_at));
    // Every buffer on the way holds fewer than half of the replies: some still wait for the reader.
    ASSERT_LT(server.exchanges() - answered_before - steps, asked) << "the reader's replies never waited for it";

    double walked = 250;
    for (std::size_t i = 0; i < asked; ++i) {
        const std::string reply = reader.receive();
        const std::string_view walker_y = std::string_view(reply).substr(std::min(reply.size(), walker_at.size()));
        const double y = reply.starts_with(walker_at) ? std::stod(std::string(walker_y)) : -1;
        ASSERT_TRUE(y >= 0 && y <= walked && walker_y == tarnholt::protocol::format_coordinate(static_cast<float>(y)))
            << "reply " << i << " ends in '" << walker_y << "'";
        walked = y;
    }
    EXPECT_EQ(walked, 149.5) << "the last replies show the walk";
}

// Whether this process may hold `count` descriptors, after taking every one the system allows.
bool may_open_files(rlim_t count)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    return getrlimit(RLIMIT_NOFILE, &limit) == 0 && (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= count);
}

TEST(Server, RepliesOverSixtyFourKibibytesArriveWholeWhileOthersMove)
{
    // A game of 4,000 players, each a step right and a step down from the start, so that every
    // line is as long as "\n(1234)350.12346:250.12346" and every update over 100 KB: a socket
    // takes such a reply in several writes of at most 64 KiB. Three readers ask for it again and
    // again while a walker, listed last, walks up: a reply changed or freed before its last piece
    // was written would show in the end of what they read.
    constexpr std::size_t crowd_size = 4000;
    if (!may_open_files(2 * crowd_size + 100))
        GTEST_SKIP() << "the open-file limit is below " << 2 * crowd_size + 100;
    ServerOptions options = unlimited();
    options.games.step = 0.1234567f;
    options.games.max_players_per_game = crowd_size + 10;
    options.max_connections = crowd_size + 10;
    options.max_connections_per_address = crowd_size + 10;
    options.close_timeout = std::chrono::milliseconds(500);
    TestServer server("127.0.1.1", options);
    Crowd crowd(server.endpoint(), "7", crowd_size, {"right", "down"});
    ASSERT_EQ(crowd.ready(), crowd_size);
    std::vector<std::unique_ptr<TestClient>> readers;
    for (int i = 0; i < 3; ++i) {
        readers.push_back(std::make_unique<TestClient>(server.endpoint()));
        ASSERT_EQ(readers.back()->exchange("7").front(), '(');
    }
    TestClient walker(server.endpoint());
    const std::string walker_id = std::to_string(crowd_size + 4);
    ASSERT_EQ(walker.exchange("7"), "(" + walker_id + ")350:250");
    const std::string before_walker = walker.exchange("x");
    const std::string walker_at = "\n(" + walker_id + ")350:";
    ASSERT_TRUE(before_walker.ends_with(walker_at + "250"));
    ASSERT_GT(before_walker.size(), 100'000u);
    const std::string others = before_walker.substr(0, before_walker.size() - 3);

    auto read = [&others](TestClient& reader, std::string& problem) {
        float walked = 250;
        for (int i = 0; i < 200; ++i) {
            const std::string reply = reader.exchange("x");
            const std::string_view walker_y = std::string_view(reply).substr(std::min(reply.size(), others.size()));
            const std::optional<float> y = tarnholt::protocol::read_float(walker_y);
            if (!reply.starts_with(others) || !y || *y > walked || walker_y != tarnholt::protocol::format_coordinate(*y)) {
                problem = "reply " + std::to_string(i) + " of " + std::to_string(reply.size()) + " bytes ends in '"
                    + std::string(reply.substr(reply.size() - std::min<std::size_t>(reply.size(), 40))) + "'";
                return;
            }
            walked = *y;
        }
    };
    std::vector<std::string> problems(readers.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < readers.size(); ++i)
        threads.emplace_back(read, std::ref(*readers[i]), std::ref(problems[i]));
    bool walked_whole = true;
    for (int step = 0; step < 400 && walked_whole; ++step)
        walked_whole = walker.exchange("up").starts_with(others.substr(0, others.size() - walker_at.size()));
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_TRUE(walked_whole);
    for (const std::string& problem : problems)
        EXPECT_EQ(problem, "");
}

TEST(Server, GamesPlayedFromTwoThreadsKeepEveryMove)
{
    TestServer server("127.0.0.5", unlimited());
    auto play = [&server](const std::string& game_id, std::string_view word, std::string& last) {
        TestClient player(server.endpoint());
        if (player.exchange(game_id).front() != '(')
            return;
        for (int i = 0; i < 300; ++i)
            last = player.exchange(word);
    };
    std::string last_in_7;
    std::string last_in_8;
    std::thread seven([&] { play("7", "down", last_in_7); });
    std::thread eight([&] { play("8", "up", last_in_8); });
    seven.join();
    eight.join();
    // Ids depend on which join came first.
    EXPECT_TRUE(last_in_7.starts_with("7\n(") && last_in_7.ends_with(")350:1016")) << last_in_7;
    EXPECT_TRUE(last_in_8.starts_with("8\n(") && last_in_8.ends_with(")350:0")) << last_in_8;
    EXPECT_EQ(last_in_7.find('\n', 2), std::string::npos) << "one player each";
}

TEST(HostileClient, ABadGameIdIsClosedWith1008AndOthersPlayOn)
{
    TestServer server("127.0.0.6");
    TestClient player(server.endpoint());
    ASSERT_EQ(player.exchange("7"), "(1)350:250");

    const auto check = [&server](std::string_view join, std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        TestClient client(server.endpoint());
        EXPECT_EQ(client.exchange(join), "closed 1008 bad game id");
    };
    check("");
    check("0");
    check("abc");
    check("12a");
    check("4294967296");
    check("12345678901");
    check("-1");
    check("+1");
    check(" 1");
    check("1\n");
    check("1.0");
    check("up");

    EXPECT_EQ(player.exchange("up"), "7\n(1)350:245");
    EXPECT_EQ(TestClient(server.endpoint()).exchange("7"), "(2)350:250") << "a refused join takes no id";
}

TEST(HostileClient, AMessageOverTheLimitIsClosedWith1009)
{
    ServerOptions options;
    options.max_message_size = 1024;
    TestServer server("127.0.0.6", options);
    TestClient player(server.endpoint());
    ASSERT_EQ(player.exchange("7"), "(1)350:250");

    // `join` is the game joined first, if any, in a game of its own so that no player lingers in
    // another's update; `frame` is written as it is.
    const auto check = [&server](std::string_view join, const std::string& frame, std::string_view reply,
                                 std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        TestClient client(server.endpoint());
        if (!join.empty()) {
            ASSERT_EQ(client.exchange(join).front(), '(');
        }
        ASSERT_FALSE(client.run([&](auto done) { net::async_write(client.socket(), net::buffer(frame), done); }));
        EXPECT_EQ(client.receive(), reply);
    };
    const std::string over_the_limit = text_frame_header(1025) + std::string(1025, 'x');
    const std::string at_the_limit = text_frame_header(1024) + std::string(1024, 'x');
    check("", over_the_limit, "closed 1009");
    check("9", over_the_limit, "closed 1009");
    // The header is enough: the rest of a huge message is never waited for.
    check("", text_frame_header(std::uint64_t{1} << 40) + "xxxx", "closed 1009");
    check("9", text_frame_header(std::uint64_t{1} << 40) + "xxxx", "closed 1009");
    check("", at_the_limit, "closed 1008 bad game id");
    check("8", at_the_limit, "8\n(4)350:250");

    // A peer still writing a huge message may find the connection cut before it reads the close.
    const std::string reply = TestClient(server.endpoint()).exchange(std::string(1 << 20, 'x'));
    EXPECT_TRUE(reply == "closed 1009" || reply.starts_with("error: ")) << reply;

    EXPECT_EQ(player.exchange("up"), "7\n(1)350:245");
}

TEST(HostileClient, AJoinIntoAFullGameIsClosedWith1013)
{
    ServerOptions options;
    options.games.max_players_per_game = 2;
    TestServer server("127.0.0.6", options);
    TestClient first(server.endpoint());
    TestClient second(server.endpoint());
    ASSERT_EQ(first.exchange("7"), "(1)350:250");
    ASSERT_EQ(second.exchange("7"), "(2)350:250");

    EXPECT_EQ(TestClient(server.endpoint()).exchange("7"), "closed 1013 game is full");
    EXPECT_EQ(TestClient(server.endpoint()).exchange("8"), "(3)350:250");

    second.close();
    TestClient late(server.endpoint());
    EXPECT_TRUE(eventually_replies(first, "x", "7\n(1)350:250"));
    EXPECT_EQ(late.exchange("7"), "(4)350:250");
}

TEST(HostileClient, ConnectionsOverTheLimitAreCut)
{
    ServerOptions options;
    options.max_connections = 2;
    TestServer server("127.0.0.6", options);
    TestClient first(server.endpoint());
    auto second = std::make_unique<TestClient>(server.endpoint());
    ASSERT_EQ(first.exchange("7"), "(1)350:250");
    ASSERT_EQ(second->exchange("7"), "(2)350:250");

    EXPECT_TRUE(TestClient(server.endpoint()).handshake_error());
    EXPECT_EQ(first.exchange("up"), "7\n(1)350:245\n(2)350:250");

    second->close();
    second.reset();
    bool admitted = false;
    for (int attempt = 0; attempt < 2000 && !admitted; ++attempt) {
        admitted = !TestClient(server.endpoint()).handshake_error();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(admitted) << "a closed connection frees its place";
}

TEST(HostileClient, AFloodOfCommandsGetsOneReplyEachInOrder)
{
    TestServer server("127.0.0.6", unlimited());
    TestClient flooder(server.endpoint());
    TestClient player(server.endpoint());
    ASSERT_EQ(flooder.exchange("7"), "(1)350:250");
    ASSERT_EQ(player.exchange("8"), "(2)350:250");

    constexpr int commands = 10000;
    const std::string frames = command_frames("right", commands);
    ASSERT_FALSE(flooder.run([&](auto done) { net::async_write(flooder.socket(), net::buffer(frames), done); }));
    // The flooder reads nothing yet; everyone else is still served.
    EXPECT_EQ(player.exchange("up"), "8\n(2)350:245");

    for (int i = 1; i <= commands; ++i) {
        const std::string expected = "7\n(1)" + std::to_string(std::min(350 + 5 * i, 1856)) + ":250";
        const std::string reply = flooder.receive();
        if (reply != expected) {
            ADD_FAILURE() << "reply " << i << " is \"" << reply << "\", not \"" << expected << '"';
            break;
        }
    }
    // Had any command got two replies, this one would read the stale extra.
    EXPECT_EQ(flooder.exchange("down"), "7\n(1)1856:255");
}

// The sizes of the buffers of the server's socket for the connection from `peer`, as getsockopt gives
// them: the server runs in this process, so its sockets are among this process's descriptors.
std::optional<std::pair<int, int>> server_socket_buffers(const tcp::endpoint& server, const tcp::endpoint& peer)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_storage local{};
        sockaddr_storage remote{};
        socklen_t local_size = sizeof local;
        socklen_t remote_size = sizeof remote;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_size) != 0
            || ::getpeername(fd, reinterpret_cast<sockaddr*>(&remote), &remote_size) != 0 || local.ss_family != AF_INET)
            continue;
        tcp::endpoint local_endpoint;
        tcp::endpoint remote_endpoint;
        std::memcpy(local_endpoint.data(), &local, sizeof(sockaddr_in));
        std::memcpy(remote_endpoint.data(), &remote, sizeof(sockaddr_in));
        if (local_endpoint != server || remote_endpoint != peer)
            continue;
        int send = 0;
        int receive = 0;
        socklen_t size = sizeof send;
        ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send, &size);
        size = sizeof receive;
        ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive, &size);
        return std::pair{send, receive};
    }
    return std::nullopt;
}

// The most the kernel lets a program ask for (net.core.wmem_max or rmem_max).
int most_asked(const char* setting)
{
    std::ifstream in(std::string("/proc/sys/net/core/") + setting);
    int most = 0;
    in >> most;
    return most;
}

TEST(HostileClient, AConnectionsSocketBuffersStartSmallAndHoldTwiceItsLongestReply)
{
    // A peer that sends and never reads keeps no more of the machine's memory than these; left to
    // itself the kernel would grow them to megabytes. It doubles what it is asked for.
    constexpr std::size_t crowd_size = 800;
    if (!may_open_files(2 * crowd_size + 100))
        GTEST_SKIP() << "the open-file limit is below " << 2 * crowd_size + 100;
    ServerOptions options;
    options.max_connections_per_address = crowd_size + 1;
    TestServer server("127.0.0.6", options);
    TestClient player(server.endpoint());
    ASSERT_EQ(player.exchange("7"), "(1)350:250");
    auto buffers = server_socket_buffers(server.endpoint(), player.socket().local_endpoint());
    ASSERT_TRUE(buffers) << "no socket of the server's for the player";
    EXPECT_EQ(buffers->first, 2 * std::min(16 * 1024, most_asked("wmem_max")));
    EXPECT_EQ(buffers->second, 2 * std::min(64 * 1024, most_asked("rmem_max")));

    // A game of 800 makes every reply some 10 KB: twice that takes one doubling.
    Crowd crowd(server.endpoint(), "7", crowd_size);
    ASSERT_EQ(crowd.ready(), crowd_size);
    ASSERT_GT(player.exchange("x").size(), 8u * 1024);
    buffers = server_socket_buffers(server.endpoint(), player.socket().local_endpoint());
    ASSERT_TRUE(buffers);
    EXPECT_EQ(buffers->first, 2 * std::min(32 * 1024, most_asked("wmem_max")));

    auto check = [](std::size_t frame, int current, std::optional<int> asked, std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        EXPECT_EQ(tarnholt::server::larger_send_buffer(frame, current), asked);
    };
    check(12, 16384, std::nullopt);
    check(8192, 16384, std::nullopt);
    check(8193, 16384, 32768);
    check(100'000, 16384, 262144);
    check(100'000, 262144, std::nullopt);
}

TEST(HostileClient, AHandshakeThatNeverEndsIsCutAfterTheTimeout)
{
    ServerOptions options;
    options.handshake_timeout = std::chrono::milliseconds(300);
    TestServer server("127.0.0.6", options);

    const auto check = [&server](std::string_view sent, std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        TestClient player(server.endpoint());
        ASSERT_EQ(player.exchange("7").front(), '(');

        net::io_context ioc;
        tcp::socket stalled(ioc);
        ASSERT_FALSE(run_bounded(ioc, stalled, [&](auto done) { stalled.async_connect(server.endpoint(), done); }));
        ASSERT_FALSE(run_bounded(ioc, stalled, [&](auto done) { net::async_write(stalled, net::buffer(sent), done); }));
        EXPECT_EQ(player.exchange("up").substr(0, 2), "7\n") << "served while another stalls";

        char byte = 0;
        const beast::error_code ec
            = run_bounded(ioc, stalled, [&](auto done) { stalled.async_read_some(net::buffer(&byte, 1), done); });
        EXPECT_EQ(ec, net::error::eof) << ec.message();
    };
    check("");
    check("GET / HTTP/1.1\r\nHost: 127.0.0.6\r\n");
}

TEST(HostileClient, AClientThatLeavesInTheMiddleOfAReplyIsGone)
{
    TestServer server("127.0.0.6");
    TestClient player(server.endpoint());
    ASSERT_EQ(player.exchange("7"), "(1)350:250");

    // A single command, and many of them, each left unread when the connection goes.
    const auto check = [&](std::size_t commands, std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        TestClient quitter(server.endpoint());
        ASSERT_EQ(quitter.exchange("7").front(), '(');
        const std::string frames = command_frames("down", commands);
        ASSERT_FALSE(quitter.run([&](auto done) { net::async_write(quitter.socket(), net::buffer(frames), done); }));
        quitter.socket().close();
        EXPECT_TRUE(eventually_replies(player, "x", "7\n(1)350:250"));
    };
    check(1);
    check(10000);
}

TEST(ServerStop, ClosesEveryConnectionWith1001AndFinishesEvenWithAStuckReader)
{
    ServerOptions options = unlimited();
    options.close_timeout = std::chrono::milliseconds(500);
    // The client that sends no game id waits through the whole setup.
    options.handshake_timeout = std::chrono::seconds(60);
    TestServer server("127.0.0.6", options);

    TestClient idle(server.endpoint());
    ASSERT_EQ(idle.exchange("7"), "(1)350:250");
    TestClient waiting(server.endpoint());

    // A client that sends commands and never reads, with a small receive buffer and a crowd in
    // its game that makes every update long: the replies soon fill every buffer on the way, the
    // server's write to it cannot finish, and its close frame can never get through.
    std::vector<std::unique_ptr<TestClient>> crowd;
    ASSERT_NO_FATAL_FAILURE(join_idle_crowd(server.endpoint(), 30, crowd));
    TestClient stuck(server.endpoint(), 4096);
    ASSERT_EQ(stuck.exchange("7"), "(32)350:250");
    ASSERT_TRUE(stall_replies(stuck)) << "the flood never stalled";

    server.begin_stop();
    EXPECT_EQ(idle.receive(), "closed 1001");
    EXPECT_EQ(waiting.receive(), "closed 1001");
    EXPECT_TRUE(server.wait_until_stopped(options.close_timeout + margin)) << "the server must finish";
}

TEST(ServerStop, EndsAConnectionWhoseCommandsWaitForTheirTurn)
{
    // One step a second: a flood's commands would wait minutes for their turns, and the stop
    // must not wait with them. The close itself is answered, so it ends long before its timeout.
    ServerOptions options = at_pace(1);
    options.close_timeout = std::chrono::seconds(60);
    TestServer server("127.0.0.6", options);
    TestClient flooder(server.endpoint());
    ASSERT_EQ(flooder.exchange("7"), "(1)350:250");
    const std::string frames = command_frames("up", 100);
    ASSERT_FALSE(flooder.run([&](auto done) { net::async_write(flooder.socket(), net::buffer(frames), done); }));
    ASSERT_TRUE(flooder.receive().starts_with("7\n(1)")) << "the first command waited";

    server.begin_stop();
    EXPECT_EQ(flooder.receive(), "closed 1001");
    EXPECT_TRUE(server.wait_until_stopped(margin)) << "the server must read the answer to its close";
}

TEST(HostileClient, APeerThatClosesOrBreaksTheProtocolThenGoesSilentIsCutAfterTheCloseTimeout)
{
    ServerOptions options;
    options.close_timeout = std::chrono::milliseconds(500);

    // The peer sends `frame` (masked with a zero key unless it breaks that rule), reads the close
    // frame that answers it, then sends nothing and leaves its TCP connection open: once while the
    // server runs on, once with a stop begun at once.
    auto check = [&options](std::string_view joins, const std::string& frame, std::uint16_t close_code,
                     std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        TestServer server("127.0.0.7", options);
        TestClient witness(server.endpoint());
        ASSERT_EQ(witness.exchange("7"), "(1)350:250");
        for (const bool stop : {false, true}) {
            TestClient hostile(server.endpoint());
            if (!joins.empty()) {
                ASSERT_EQ(hostile.exchange(joins).front(), '(');
            }
            ASSERT_FALSE(hostile.run([&](auto done) { net::async_write(hostile.socket(), net::buffer(frame), done); }));
            std::string answer(4, '\0');
            ASSERT_FALSE(hostile.run([&](auto done) { net::async_read(hostile.socket(), net::buffer(answer), done); }));
            EXPECT_EQ(answer, server_close_frame(close_code));

            if (!stop) {
                EXPECT_EQ(witness.exchange("x"), "7\n(1)350:250") << "the player is gone from the next update";
                EXPECT_TRUE(eventually(options.close_timeout + margin, [&] { return server.connection_count() == 1; }))
                    << "its connection is cut";
            } else {
                server.begin_stop();
                EXPECT_EQ(witness.receive(), "closed 1001");
                EXPECT_TRUE(server.wait_until_stopped(options.close_timeout + margin));
            }
        }
    };
    const std::string close_1000 = std::string("\x88\x82\0\0\0\0\x03\xe8", 8);
    const std::string over_the_limit = text_frame_header(std::uint64_t{1} << 20) + "xxxx";
    const std::string invalid_utf8 = text_frame_header(2) + "\xc3\x28";
    const std::string unmasked = "\x81\x02hi";
    const std::string reserved_opcode = std::string("\x83\x80\0\0\0\0", 6);
    for (const std::string_view joins : {"", "7"}) {
        check(joins, close_1000, 1000);
        check(joins, over_the_limit, 1009);
        check(joins, invalid_utf8, 1007);
        check(joins, unmasked, 1002);
        check(joins, reserved_opcode, 1002);
    }
}

TEST(HostileClient, AReplyThatCannotBeWrittenEndsTheConnectionAfterTheWriteTimeout)
{
    ServerOptions options = unlimited();
    options.write_timeout = std::chrono::milliseconds(500);
    options.close_timeout = std::chrono::milliseconds(500);
    TestServer server("127.0.0.7", options);
    TestClient witness(server.endpoint());
    ASSERT_EQ(witness.exchange("7"), "(1)350:250");
    std::vector<std::unique_ptr<TestClient>> crowd;
    ASSERT_NO_FATAL_FAILURE(join_idle_crowd(server.endpoint(), 30, crowd));
    TestClient stuck(server.endpoint(), 4096);
    ASSERT_EQ(stuck.exchange("7"), "(32)350:250");

    ASSERT_TRUE(stall_replies(stuck)) << "the flood never stalled";
    // A write is found stalled within two write timeouts; the close after it adds nothing, as
    // the connection is cut at once.
    EXPECT_TRUE(eventually(2 * options.write_timeout + margin, [&] { return server.connection_count() == 31; }));
    EXPECT_EQ(witness.exchange("x").find("(32)"), std::string::npos) << "the stuck player left";
}

// The keep-alive probes the kernel has sent from every socket of this network namespace.
std::optional<std::uint64_t> keepalive_probes_sent()
{
    std::ifstream netstat("/proc/net/netstat");
    std::string names;
    std::string values;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (!names.starts_with("TcpExt:"))
            continue;
        std::istringstream name_list(names);
        std::istringstream value_list(values);
        for (std::string name, value; name_list >> name && value_list >> value;)
            if (name == "TCPKeepAlive")
                return std::stoull(value);
    }
    return std::nullopt;
}

TEST(Server, AnIdlePlayerOutlastsEveryTimeout)
{
    ServerOptions options;
    options.handshake_timeout = std::chrono::milliseconds(200);
    options.close_timeout = std::chrono::milliseconds(200);
    options.write_timeout = std::chrono::milliseconds(200);
    options.keepalive_idle = std::chrono::seconds(1);
    TestServer server("127.0.0.7", options);
    TestClient idle(server.endpoint());
    ASSERT_EQ(idle.exchange("7"), "(1)350:250");
    ASSERT_EQ(idle.exchange("up"), "7\n(1)350:245");

    // Reads nothing between its commands, as the client does, until a keep-alive probe has gone
    // out, a second after its last reply; its kernel answers it, and the player is still served.
    const std::optional<std::uint64_t> probes = keepalive_probes_sent();
    ASSERT_TRUE(probes) << "the kernel does not count its keep-alive probes";
    EXPECT_TRUE(eventually(wait_limit, [&] { return keepalive_probes_sent() > probes; }));
    EXPECT_EQ(idle.exchange("up"), "7\n(1)350:240");
}

// This process's socket whose peer is `peer`: the server's end of a test client's connection.
std::optional<int> socket_with_peer(const tcp::endpoint& peer)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const std::string name = entry.path().filename().string();
        const int fd = std::atoi(name.c_str());
        sockaddr_in address{};
        socklen_t size = sizeof address;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0 && address.sin_family == AF_INET
            && ntohs(address.sin_port) == peer.port() && ntohl(address.sin_addr.s_addr) == peer.address().to_v4().to_uint())
            return fd;
    }
    return std::nullopt;
}

TEST(Server, EveryConnectionSendsAtOnceAndWatchesForAVanishedPeer)
{
    // The server's end of a player's connection, with keep-alive after `idle` (0: none): no delay,
    // keep-alive, its idle seconds, interval, probes, and the user timeout in milliseconds.
    auto options_of_a_connection = [](std::chrono::seconds idle) {
        ServerOptions options;
        options.keepalive_idle = idle;
        TestServer server("127.0.0.7", options);
        TestClient player(server.endpoint());
        EXPECT_EQ(player.exchange("7"), "(1)350:250");
        const std::optional<int> fd = socket_with_peer(player.socket().local_endpoint());
        EXPECT_TRUE(fd) << "no socket of this process has the player as its peer";
        std::vector<int> values;
        const std::pair<int, int> levels_and_names[] = {{IPPROTO_TCP, TCP_NODELAY}, {SOL_SOCKET, SO_KEEPALIVE},
            {IPPROTO_TCP, TCP_KEEPIDLE}, {IPPROTO_TCP, TCP_KEEPINTVL}, {IPPROTO_TCP, TCP_KEEPCNT},
            {IPPROTO_TCP, TCP_USER_TIMEOUT}};
        for (const auto& [level, name] : levels_and_names) {
            int value = -1;
            socklen_t size = sizeof value;
            if (!fd || ::getsockopt(*fd, level, name, &value, &size) != 0)
                value = -1;
            values.push_back(value);
        }
        return values;
    };
    EXPECT_EQ(options_of_a_connection(std::chrono::seconds(7)), (std::vector<int>{1, 1, 7, 10, 6, 67'000}));
    // Without keep-alive, its other values are the system's.
    const std::vector<int> without_keepalive = options_of_a_connection(std::chrono::seconds(0));
    EXPECT_EQ(std::vector<int>(without_keepalive.begin(), without_keepalive.begin() + 2), (std::vector<int>{1, 0}));
}

TEST(Server, AnExceptionInAHandlerEndsNoGame)
{
    TestServer server("127.0.0.7");
    TestClient player(server.endpoint());
    ASSERT_EQ(player.exchange("7"), "(1)350:250");

    net::post(server.io_context(), [] { throw std::runtime_error("a handler failed"); });
    EXPECT_EQ(player.exchange("up"), "7\n(1)350:245");
    EXPECT_EQ(TestClient(server.endpoint()).exchange("7"), "(2)350:250");
}

TEST(HostileClient, AGameIdSentWithTheHandshakeIsServed)
{
    // Not what RFC 6455 allows (a client waits for the 101 before it sends a frame), but harmless:
    // the frames that come with the request are read as if they came after our answer.
    ServerOptions options;
    options.handshake_timeout = std::chrono::milliseconds(500);
    TestServer server("127.0.1.2", options);
    auto check = [&server](std::string_view frames, std::string_view replies,
                     std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        net::io_context ioc;
        tcp::socket socket(ioc);
        ASSERT_FALSE(run_bounded(ioc, socket, [&](auto done) { socket.async_connect(server.endpoint(), done); }));
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.1.2\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
            + std::string(frames);
        ASSERT_FALSE(run_bounded(ioc, socket, [&](auto done) { net::async_write(socket, net::buffer(request), done); }));
        std::string response;
        ASSERT_FALSE(run_bounded(ioc, socket, [&](auto done) {
            net::async_read_until(socket, net::dynamic_buffer(response), "\r\n\r\n", done);
        }));
        EXPECT_TRUE(response.starts_with("HTTP/1.1 101 ")) << response;
        response.erase(0, response.find("\r\n\r\n") + 4);
        if (response.size() < replies.size()) {
            std::string rest(replies.size() - response.size(), '\0');
            ASSERT_FALSE(run_bounded(ioc, socket, [&](auto done) { net::async_read(socket, net::buffer(rest), done); }));
            response += rest;
        }
        EXPECT_EQ(response, replies);
    };
    // The server's frames, unmasked: the opcode of text, the length, the payload.
    check(text_frame_header(1) + "7", "\x81\x0a(1)350:250");
    check(text_frame_header(1) + "8" + text_frame_header(2) + "up", "\x81\x0a(2)350:250\x81\x0c" "8\n(2)350:245");
}

// An add-on that notes what it is told, for the test to read from its own thread.
class NotingAddOn : public AddOn {
public:
    void listening(const tcp::endpoint& game_port) override { note("listening " + std::to_string(game_port.port())); }
    void game_started(std::uint32_t game_id) override { note("started " + std::to_string(game_id)); }
    void game_ended(std::uint32_t game_id) override { note("ended " + std::to_string(game_id)); }
    void players(std::uint64_t joined) override
    {
        const std::lock_guard lock(mutex_);
        joined_ = joined;
    }
    void stopping(std::function<void()> done) override
    {
        note("stopping");
        if (finishes_at_once_)
            return done();
        const std::lock_guard lock(mutex_);
        done_ = std::move(done);
    }

    explicit NotingAddOn(bool finishes_at_once = true)
        : finishes_at_once_(finishes_at_once)
    {
    }
    std::vector<std::string> events() const
    {
        const std::lock_guard lock(mutex_);
        return events_;
    }
    std::uint64_t joined() const
    {
        const std::lock_guard lock(mutex_);
        return joined_;
    }
    // Ends its part of the stop, once it was asked to; false when it was not.
    bool finish()
    {
        std::function<void()> done;
        {
            const std::lock_guard lock(mutex_);
            done = std::move(done_);
        }
        if (done)
            done();
        return static_cast<bool>(done);
    }

private:
    void note(std::string event)
    {
        const std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }

    const bool finishes_at_once_;
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::uint64_t joined_ = 0;
    std::function<void()> done_;
};

TEST(ServerAddOn, HearsTheGamePortTheGamesAndTheirPlayers)
{
    NotingAddOn add_on;
    TestServer server("127.0.1.3", {}, std::nullopt, &add_on);
    const std::string port = std::to_string(server.endpoint().port());
    auto player = [&server](std::string_view game) {
        auto client = std::make_unique<TestClient>(server.endpoint());
        EXPECT_EQ(client->exchange(game).front(), '(');
        return client;
    };
    auto first = player("7");
    auto second = player("7");
    auto third = player("8");
    EXPECT_TRUE(eventually(wait_limit, [&] { return add_on.joined() == 3; }));
    EXPECT_EQ(add_on.events(), (std::vector<std::string>{"listening " + port, "started 7", "started 8"}));

    first->close();
    EXPECT_TRUE(eventually(wait_limit, [&] { return add_on.joined() == 2; }));
    second->close();
    EXPECT_TRUE(eventually(wait_limit, [&] { return add_on.events().size() == 4; }));
    third->close();
    EXPECT_TRUE(eventually(wait_limit, [&] { return add_on.joined() == 0 && add_on.events().size() == 5; }));
    EXPECT_EQ(add_on.events(),
        (std::vector<std::string>{"listening " + port, "started 7", "started 8", "ended 7", "ended 8"}));
    EXPECT_TRUE(server.stop());
    EXPECT_EQ(add_on.events().back(), "stopping");
}

TEST(ServerStop, WaitsForEachAddOnsPartOrItsLastDeadline)
{
    ServerOptions options;
    options.close_timeout = std::chrono::seconds(2);
    // `finish` ends the add-on's part once the connections are gone, or never.
    auto check = [&options](bool finish, std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        NotingAddOn late(false);
        TestServer server("127.0.1.4", options, std::nullopt, &late);
        TestClient player(server.endpoint());
        ASSERT_EQ(player.exchange("7"), "(1)350:250");

        server.begin_stop();
        EXPECT_EQ(player.receive(), "closed 1001");
        EXPECT_TRUE(eventually(wait_limit, [&] { return server.connection_count() == 0; }));
        EXPECT_FALSE(server.stopped()) << "the add-on's part is not done";
        // The add-on is asked on the server's control thread, which may come after the last close.
        if (finish) {
            EXPECT_TRUE(eventually(wait_limit, [&] { return late.finish(); }));
        }
        // The last deadline ends a stop whose add-on never finishes: the close timeout and a second.
        EXPECT_TRUE(server.wait_until_stopped(options.close_timeout + std::chrono::seconds(1) + margin));
    };
    check(true);
    check(false);
}

TEST(ServerStop, AServerCutShortEndsItsLastSessionsTellingNoOne)
{
    // As the last deadline does, with players still in their games: the io_context stops, and its
    // end ends the sessions it still holds, whose leaves must reach nothing that is gone.
    NotingAddOn add_on;
    auto server = std::make_unique<TestServer>("127.0.1.4", ServerOptions{}, std::nullopt, &add_on);
    std::vector<std::unique_ptr<TestClient>> players;
    for (int i = 0; i < 4; ++i) {
        players.push_back(std::make_unique<TestClient>(server->endpoint()));
        ASSERT_EQ(players.back()->exchange(i % 2 ? "7" : "8").front(), '(');
    }
    EXPECT_FALSE(server->wait_until_stopped(std::chrono::seconds(0)));
    server.reset();
    EXPECT_EQ(players.front()->receive().substr(0, 7), "error: ");
}

TEST(Admission, CountsIPv4PeersByAddressAndIPv6PeersByTheirSlash64)
{
    auto check = [](const char* peer, std::string_view network, std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        using namespace tarnholt::server;
        EXPECT_EQ(network_text(network_of(net::ip::make_address(peer))), network);
    };
    check("192.0.2.1", "192.0.2.1");
    check("127.0.1.9", "127.0.1.9");
    check("2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64");
    check("2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64");
    check("2001:db8:1:3::1", "2001:db8:1:3::/64");
    check("::1", "::/64");
    // An IPv4 peer of a dual-stack listener.
    check("::ffff:192.0.2.1", "192.0.2.1");
}

TEST(WebSocketKey, OnlyTheBase64OfSixteenBytesIsValid)
{
    auto check = [](std::string_view key, bool valid, std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        EXPECT_EQ(tarnholt::server::is_valid_websocket_key(key), valid) << '"' << key << '"';
    };
    check("dGhlIHNhbXBsZSBub25jZQ==", true);
    check("AAAAAAAAAAAAAAAAAAAAAA==", true);
    check("+/+/+/+/+/+/+/+/+/+/+w==", true);
    check("", false);
    check("abc", false);
    check("dGhlIHNhbXBsZSBub25jZR==", false); // bits beyond the 16th byte
    check("dGhlIHNhbXBsZSBub25jZQ=", false);
    check("dGhlIHNhbXBsZSBub25jZQ===", false);
    check("dGhlIHNhbXBsZSBub25jZQAA", false);
    check("dGhlIHNhbXBsZSBub25j-Q==", false);
    check("AAAAAAAAAAAAAAAAAAAAAAA=", false); // 17 bytes
    check("AAAAAAAAAAAAAAAAAAAAAAAAAAAA", false);
}

TEST(HostileClient, AMalformedWebSocketKeyIsRefusedWith400)
{
    TestServer server("127.0.0.7");
    auto check = [&server](std::string_view key_line, std::string_view status,
                     std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        net::io_context ioc;
        tcp::socket socket(ioc);
        ASSERT_FALSE(run_bounded(ioc, socket, [&](auto done) { socket.async_connect(server.endpoint(), done); }));
        const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.7\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Version: 13\r\n"
            + std::string(key_line) + "\r\n";
        ASSERT_FALSE(run_bounded(ioc, socket, [&](auto done) { net::async_write(socket, net::buffer(request), done); }));
        std::string response;
        ASSERT_FALSE(run_bounded(ioc, socket, [&](auto done) {
            net::async_read_until(socket, net::dynamic_buffer(response), "\r\n", done);
        }));
        EXPECT_EQ(response.substr(0, response.find("\r\n")), status);
    };
    check("Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n", "HTTP/1.1 101 Switching Protocols");
    check("Sec-WebSocket-Key: abc\r\n", "HTTP/1.1 400 Bad Request");
    check("Sec-WebSocket-Key: \r\n", "HTTP/1.1 400 Bad Request");
    check("Sec-WebSocket-Key: AAAAAAAAAAAAAAAAAAAAAAA=\r\n", "HTTP/1.1 400 Bad Request");
    check("", "HTTP/1.1 400 Bad Request");
}

} // namespace
