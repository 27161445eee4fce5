// tarnholt-bots against a scripted peer that sends what the real server never does: a reply in
// several frames with a ping between them, a close frame of its own, a masked frame; and against
// a peer of many connections that answers one bot only.

#include "scripted_server.hpp"
#include "table.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace std::string_literals;
using namespace tarnholt::test;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// ctest runs each test of this file as a process of its own, side by side: one address each.
constexpr char cases_address[] = "127.0.0.80";
constexpr char closing_address[] = "127.0.0.81";
constexpr char flooding_address[] = "127.0.0.82";
constexpr char crowd_address[] = "127.0.0.83";
constexpr char welcome[] = "(7)350:250";
constexpr char update[] = "12345678\n(7)355:250";

// An unmasked server frame with a payload under 126 bytes.
std::string frame(char first_byte, const std::string& payload)
{
    return first_byte + std::string(1, static_cast<char>(payload.size())) + payload;
}

struct BotsRun {
    int status;
    std::string output;
};

// Both ways a thread of bots can wait for its sockets.
constexpr const char* engines[] = {"io_uring", "epoll"};

// tarnholt-bots with `options` against the peer on `address`; timeout(1) bounds it.
BotsRun run_bots(const std::string& address, const std::string& options)
{
    const std::string command = "timeout 30 " TARNHOLT_BOTS " --host " + address + " " + options + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return {-1, "cannot start " + command};
    BotsRun run{0, {}};
    char buffer[4096];
    for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;)
        run.output.append(buffer, got);
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// One bot in game 12345678, as fast as replies come for one second unless told otherwise.
BotsRun run_one_bot(const std::string& address, const std::string& engine, const std::string& rate = "0",
    const std::string& seconds = "1")
{
    return run_bots(address, "--engine " + engine + " --bots 1 --rate " + rate + " --seconds " + seconds);
}

TEST(BotsAgainstAPeer, Cases)
{
    std::string engine;
    const auto check = [&engine](const Reply& reply, int status, const std::vector<std::string>& lines,
                           std::source_location where = std::source_location::current()) -> Seen {
        const Row row(where);
        SCOPED_TRACE(engine);
        ScriptedServer server(cases_address, {
            .on_join = [](const Message&) { return Reply{text(welcome)}; },
            .on_message = [reply](const Message&) { return reply; },
        });
        const BotsRun run = run_one_bot(cases_address, engine);
        EXPECT_EQ(run.status, status) << run.output;
        for (const std::string& line : lines)
            EXPECT_NE(run.output.find("\n" + line + "\n"), std::string::npos) << "no line '" << line << "' in:\n" << run.output;
        const Seen seen = server.seen();
        // The join request first, and at least one command.
        EXPECT_GE(seen.messages.size(), 2U);
        if (!seen.messages.empty()) {
            EXPECT_EQ(seen.messages.front(), (Message{Message::Type::text, "12345678"}));
        }
        return seen;
    };

    for (const char* name : engines) {
        engine = name;
        // Every update in three frames, a ping after the first: the bot joins them, answers the ping,
        // and at its end closes with 1000.
        const Seen joined = check(
            {raw(frame('\x01', "12345678\n")), raw(frame('\x89', "still there?")), raw(frame('\x00', "(7)355")),
                raw(frame('\x80', ":250"))},
            0, {"malformed replies: 0", "failed bots: 0 of 1"});
        ASSERT_FALSE(joined.pongs.empty());
        EXPECT_EQ(joined.pongs.at(0), "still there?");
        EXPECT_EQ(joined.close_code, 1000);

        // An update larger than a bot's first room for one, as a game of a thousand players sends.
        std::string large = update;
        while (large.size() < 20'000)
            large += "\n(" + std::to_string(large.size()) + ")1:1";
        check({text(large)}, 0, {"malformed replies: 0", "failed bots: 0 of 1"});

        // The scripted server's own fragments, as Beast cuts them.
        const Seen pieces = check({fragmented(update, 4)}, 0, {"malformed replies: 0", "failed bots: 0 of 1"});
        EXPECT_EQ(pieces.close_code, 1000);

        check({raw(frame('\x88', "\x03\xe9going away"s)), hold()}, 1,
            {"failed bots: 1 of 1", "  1 bot: update: The WebSocket stream was gracefully closed at both endpoints (1001 going away)"});
        check({close()}, 1,
            {"failed bots: 1 of 1", "  1 bot: update: The WebSocket stream was gracefully closed at both endpoints (1000 )"});
        check({raw("\x81\x82\x01\x02\x03\x04\x74\x72"s), hold()}, 1,
            {"failed bots: 1 of 1", "  1 bot: update: The WebSocket frame was masked"});
        check({raw(frame('\x80', "orphan")), hold()}, 1,
            {"failed bots: 1 of 1", "  1 bot: update: The WebSocket continuation frame was unexpected"});
        // A server that never answers the command: the watchdog ends the bot within twice its 5 s.
        check({hold()}, 1, {"failed bots: 1 of 1", "  1 bot: update: timed out"});
        // An update without the bot's own record still counts as malformed.
        check({text("12345678\n(8)1:1")}, 1, {"failed bots: 0 of 1"});
    }
}

// A flood of pings from a peer that reads nothing, into a small receive buffer: the bot's pongs
// soon fill its socket and wait there, the bot reads no more meanwhile, and its watchdog still
// ends it within twice its 5 s.
TEST(BotsAgainstAPeer, AFloodOfPingsIntoAPeerThatDoesNotReadEndsInTheWatchdog)
{
    std::string pings;
    while (pings.size() < 8'000'000)
        pings += frame('\x89', std::string(125, 'p'));
    for (const char* engine : engines) {
        SCOPED_TRACE(engine);
        ScriptedServer server(flooding_address, {
            .receive_buffer = 4096,
            .on_join = [](const Message&) { return Reply{text(welcome)}; },
            .on_message = [pings](const Message&) { return Reply{raw(pings), hold()}; },
        });
        const BotsRun run = run_one_bot(flooding_address, engine);
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("\n  1 bot: update: timed out\n"), std::string::npos) << run.output;
    }
}

// At one command a second for three seconds, the bot joins within the first second, sends its
// first command within a second of the welcome, and waits a second for its second turn, which
// comes within the run. The server's close frame, sent right after the first update, must end the
// bot while it waits: counted as a failure with the server's reason, and no second command sent
// into a closing connection.
TEST(BotsAgainstAPeer, AServerClosingBetweenTurnsEndsTheBotBeforeItsNextCommand)
{
    for (const char* engine : engines) {
        SCOPED_TRACE(engine);
        ScriptedServer server(closing_address, {
            .on_join = [](const Message&) { return Reply{text(welcome)}; },
            .on_message = [](const Message&) { return Reply{text(update), raw(frame('\x88', "\x03\xe9going away"s))}; },
        });
        const BotsRun run = run_one_bot(closing_address, engine, "1", "3");
        EXPECT_EQ(run.status, 1) << run.output;
        EXPECT_NE(run.output.find("\n  1 bot: update: The WebSocket stream was gracefully closed at both endpoints (1001 going away)\n"),
            std::string::npos)
            << run.output;
        ASSERT_TRUE(server.wait_until([](const Seen& seen) { return seen.over; }));
        EXPECT_EQ(server.seen().messages.size(), 2U);
    }
}

// A peer of many connections, for what the scripted server (one connection) cannot show: it
// welcomes every bot, then answers the commands of the first to connect only and reads the
// others' without a word, as a server stuck on most of its players would.
class AnsweringOnePeer {
public:
    explicit AnsweringOnePeer(const std::string& address)
    {
        const tcp::endpoint endpoint(net::ip::make_address(address), 50000);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
        net::co_spawn(ioc_, welcome_all(), net::detached);
        thread_ = std::thread([this] { ioc_.run(); });
    }

    ~AnsweringOnePeer()
    {
        ioc_.stop();
        thread_.join();
    }

    AnsweringOnePeer(const AnsweringOnePeer&) = delete;
    AnsweringOnePeer& operator=(const AnsweringOnePeer&) = delete;

private:
    using tcp = net::ip::tcp;

    net::awaitable<void> welcome_all()
    {
        for (bool answered = true;; answered = false)
            net::co_spawn(ioc_, serve(co_await acceptor_.async_accept(net::use_awaitable), answered), net::detached);
    }

    static net::awaitable<void> serve(tcp::socket socket, bool answered)
    {
        websocket::stream<tcp::socket> ws(std::move(socket));
        co_await ws.async_accept(net::use_awaitable);
        ws.text(true);
        beast::flat_buffer command;
        co_await ws.async_read(command, net::use_awaitable);
        co_await ws.async_write(net::buffer(std::string_view(welcome)), net::use_awaitable);
        // Commands until the bot closes; Beast answers its close frame.
        for (;;) {
            command.clear();
            co_await ws.async_read(command, net::use_awaitable);
            if (answered)
                co_await ws.async_write(net::buffer(std::string_view(update)), net::use_awaitable);
        }
    }

    net::io_context ioc_;
    tcp::acceptor acceptor_{ioc_};
    std::thread thread_;
};

// Forty bots on one thread wait for forty replies, and a thread awaiting many answers sleeps until
// a quarter of them are in, for a millisecond at most. Here one bot is answered and thirty-nine
// are not: the wait must still end within its millisecond, so the answered bot plays on. Held
// until the once-a-second tick, it would make one exchange a second.
TEST(BotsAgainstAPeer, OneAnsweredBotAmongManyUnansweredPlaysOn)
{
    const AnsweringOnePeer peer(crowd_address);
    const BotsRun run = run_bots(crowd_address, "--engine io_uring --bots 40 --threads 1 --rate 0 --seconds 2");
    const std::size_t at = run.output.find("\nexchanges: ");
    ASSERT_NE(at, std::string::npos) << run.output;
    EXPECT_GT(std::stoul(run.output.substr(at + 12)), 20U) << run.output;
    EXPECT_NE(run.output.find("\n  39 bots: update: timed out\n"), std::string::npos) << run.output;
}

} // namespace
