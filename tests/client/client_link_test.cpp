// The client's side of the conversation, its ServerConnection against a real WebSocket peer: what
// crosses the wire, the exact lines the client prints, and what a broken or hostile server does to
// it. No window and no display. Every test has a loopback address of its own, so the tests may run
// side by side.
#include "scripted_server.hpp"
#include "server_connection.hpp"
#include "table.hpp"

#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <source_location>
#include <sstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using namespace tarnholt::test;
using namespace std::string_literals;
using tarnholt::ServerConnection;
using tcp = boost::asio::ip::tcp;
using Lines = std::vector<std::string>;

const std::string welcome = "(7)350:250";
const Lines welcome_lines = {"The server sent : (7)350:250", "Player id 7 Player pos 350,250"};

// The network library's description of an error, which ends the client's error lines: its message
// and its code, and no source location.
template <class Error>
std::string described(Error error)
{
    return boost::system::system_error(boost::system::error_code(error)).what();
}

// How the client reports a server that did not answer in time.
const std::string timed_out = described(boost::beast::error::timeout);

// The largest message the client reads.
constexpr std::size_t message_limit = 16'777'216;

// An update of `size` bytes for another game: read whole, then ignored without a word.
std::string other_game_update(std::size_t size)
{
    std::string update = "99\n";
    update.resize(size, 'x');
    return update;
}

// Catches what the client prints on standard output and standard error.
class CapturedOutput {
public:
    CapturedOutput() : saved_out(std::cout.rdbuf(out.rdbuf())), saved_err(std::cerr.rdbuf(err.rdbuf())) {}
    ~CapturedOutput()
    {
        std::cout.rdbuf(saved_out);
        std::cerr.rdbuf(saved_err);
    }
    CapturedOutput(const CapturedOutput&) = delete;
    CapturedOutput& operator=(const CapturedOutput&) = delete;

    // The lines printed since the last take.
    Lines take_out() { return take(out); }
    Lines take_err() { return take(err); }

private:
    static Lines take(std::ostringstream& stream)
    {
        Lines lines;
        std::istringstream text(stream.str());
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        stream.str("");
        return lines;
    }

    std::ostringstream out;
    std::ostringstream err;
    std::streambuf* saved_out;
    std::streambuf* saved_err;
};

// Runs one client call on a thread of its own. A call still waiting after `bound` fails the test,
// and `stop_server` is called so that the call returns and the test ends rather than hangs.
template <class Call>
auto within_bound(const std::function<void()>& stop_server, Call call,
                  std::chrono::milliseconds bound = std::chrono::seconds(30))
{
    std::future result = std::async(std::launch::async, call);
    if (result.wait_for(bound) != std::future_status::ready) {
        ADD_FAILURE() << "the client was still waiting after " << bound.count() << " ms";
        stop_server();
    }
    return result.get();
}

template <class Call>
auto within_bound(ScriptedServer& server, Call call)
{
    return within_bound([&server] { server.stop(); }, call);
}

// A listener whose queue of connections is full: the kernel drops every further connection request
// unanswered, as a host behind a firewall that drops packets does.
class FullListener {
public:
    explicit FullListener(const std::string& address)
    {
        const tcp::endpoint endpoint(boost::asio::ip::make_address(address), 50000);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(boost::asio::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        // A backlog of 0 holds one connection, which is never accepted: this one.
        acceptor.listen(0);
        filler.connect(endpoint);
    }
    // The requests still pending are then refused.
    void stop() { acceptor.close(); }

private:
    boost::asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    tcp::socket filler{ioc};
};

Script replying(Reply reply)
{
    return [reply](const Message&) { return reply; };
}

bool closed(const Seen& seen) { return seen.close_code.has_value(); }

// The client's connection for game 12345678 to the test's own address, as GameClient makes it.
// Output is captured from the start. What the client does with an update's payload, the tests of
// game_state.hpp show.
class ClientLink : public testing::Test {
protected:
    void make_client(const std::string& address)
    {
        host = address;
        client = std::make_unique<ServerConnection>();
    }

    int connect_to_server() { return client->connect_to_server(host, 12345678, player_id, player_position); }

    // Receives one update into `received`; its status.
    int receive_update()
    {
        std::string_view payload;
        const int status = client->receive_update(payload);
        if (status == 0)
            received = payload;
        return status;
    }

    // A client that has joined as player 7 at (350, 250).
    void join(ScriptedServer& server, const std::string& address)
    {
        make_client(address);
        ASSERT_EQ(within_bound(server, [this] { return connect_to_server(); }), 0);
        ASSERT_EQ(output.take_out(), welcome_lines);
    }

    // Ends the client before the next case.
    void end_client()
    {
        client.reset();
        received.clear();
        output.take_out();
        output.take_err();
    }

    CapturedOutput output;
    std::string host;
    std::unique_ptr<ServerConnection> client;
    std::uint32_t player_id = 0;
    sf::Vector2f player_position{350, 250};
    std::string received;
};

TEST_F(ClientLink, UpgradeRequestAndJoinAsTheServerSawThem)
{
    ScriptedServer server("127.0.0.20", {.on_join = replying({text(welcome)})});
    join(server, "127.0.0.20");

    const Seen seen = server.seen();
    EXPECT_EQ(seen.target, "/");
    std::map<std::string, std::string> fields(seen.fields.begin(), seen.fields.end());
    EXPECT_EQ(fields.size(), seen.fields.size()) << "a field was sent twice";
    // A fresh random key each time: 16 bytes in base64.
    EXPECT_EQ(fields["Sec-WebSocket-Key"].size(), 24u);
    fields.erase("Sec-WebSocket-Key");
    EXPECT_EQ(fields, (std::map<std::string, std::string>{
                          {"Host", "127.0.0.20:50000"},
                          {"Upgrade", "websocket"},
                          {"Connection", "upgrade"},
                          {"Sec-WebSocket-Version", "13"},
                          {"User-Agent", "Boost.Beast/356 websocket-client-coro"},
                      }));
    EXPECT_EQ(seen.messages, (std::vector<Message>{{Message::Type::text, "12345678"}}));
    EXPECT_EQ(output.take_err(), Lines{});
}

TEST_F(ClientLink, WelcomeReplies)
{
    const std::string address = "127.0.0.21";
    const Lines receive_failed = {"Failed to receive the player id and position"};
    const Lines parse_failed = {"Failed to parse player id buffer"};
    // What the server answers the join with, and the client's status and lines.
    const auto check = [&](const Reply& reply, int status, const Lines& out, const Lines& err,
                           std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        ScriptedServer server(address, {.on_join = replying(reply)});
        make_client(address);
        EXPECT_EQ(within_bound(server, [this] { return connect_to_server(); }), status);
        EXPECT_EQ(output.take_out(), out);
        EXPECT_EQ(output.take_err(), err);
        end_client();
    };
    check({text(welcome)}, 0, welcome_lines, {});
    check({binary(welcome)}, 0, welcome_lines, {});
    check({fragmented(welcome, 3)}, 0, welcome_lines, {});
    check({text("(7)350.5:250\nmore")}, 0,
          {"The server sent : (7)350.5:250", "more", "Player id 7 Player pos 350.5,250"}, {});
    check({text("(7)350")}, -1, {"The server sent : (7)350"}, parse_failed);
    check({text(" (7)350:250")}, -1, {"The server sent :  (7)350:250"}, parse_failed);
    check({text("")}, -1, {"The server sent : "}, parse_failed);
    check({close()}, -1, {}, receive_failed);
    check({drop()}, -1, {}, receive_failed);
    // Invalid UTF-8, then silence: the client closes on the bad frame and gives up on the silent
    // server after its bound.
    check({raw("\x81\x02\xc3\x28"), hold()}, -1, {}, receive_failed);
}

TEST_F(ClientLink, UpgradeAnsweredWithoutWebSocketFailsTheConnection)
{
    const std::string address = "127.0.0.22";
    // The server's whole answer to the client's upgrade request.
    const auto check = [&](const std::string& answer, std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        ScriptedServer server(address, {.upgrade_answer = answer});
        make_client(address);
        EXPECT_THROW(connect_to_server(), boost::system::system_error);
        EXPECT_EQ(output.take_out(), Lines{});
        EXPECT_EQ(output.take_err(), Lines{});
        end_client();
    };
    check("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    // Looks like an acceptance, but the key does not answer the client's.
    check("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\n"
          "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
}

TEST_F(ClientLink, StateUpdates)
{
    const std::string address = "127.0.0.23";
    const std::string update = "12345678\n(3)100:200";
    // What the server answers the command with, and the payload the client reads, in one piece and
    // without a word.
    const auto check = [&](const Reply& reply, const std::string& payload,
                           std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        ScriptedServer server(address, {.on_join = replying({text(welcome)}), .on_message = replying(reply)});
        join(server, address);
        ASSERT_EQ(client->send_message("up"), 0);
        EXPECT_EQ(within_bound(server, [this] { return receive_update(); }), 0);
        EXPECT_EQ(received, payload);
        EXPECT_EQ(output.take_out(), Lines{});
        EXPECT_EQ(output.take_err(), Lines{});
        end_client();
    };
    check({text(update)}, update);
    check({binary(update)}, update);
    check({fragmented(update, 4)}, update);
    check({ping("still there?"), text(update)}, update);
    check({text("12345679\n(3)100:200")}, "12345679\n(3)100:200");
    check({text("")}, "");
}

TEST_F(ClientLink, PingDuringReadIsAnswered)
{
    ScriptedServer server("127.0.0.24", {.on_join = replying({ping("still there?"), text(welcome)})});
    join(server, "127.0.0.24");
    client->close();
    // The pong reaches the server ahead of the close frame.
    ASSERT_TRUE(server.wait_until(closed));
    EXPECT_EQ(server.seen().pongs, Lines{"still there?"});
}

TEST_F(ClientLink, FailedReadChangesNothing)
{
    // A frame that announces an update moving player 3, then the connection ends before it is whole.
    ScriptedServer server("127.0.0.25", {.on_join = replying({text(welcome)}),
                                         .on_message = replying({raw("\x81\x13" "12345678\n(3)"), drop()})});
    join(server, "127.0.0.25");
    ASSERT_EQ(client->send_message("up"), 0);
    EXPECT_EQ(within_bound(server, [this] { return receive_update(); }), -1);
    EXPECT_EQ(output.take_out(), Lines{});
    EXPECT_EQ(output.take_err(), Lines{"Failed to receive updates from the server " + described(boost::asio::error::eof)});
}

TEST_F(ClientLink, CommandsGoOutAsBareTextMessages)
{
    ScriptedServer server("127.0.0.26", {.on_join = replying({text(welcome)})});
    join(server, "127.0.0.26");
    for (const char* word : {"up", "left", "down", "right"})
        EXPECT_EQ(client->send_message(word), 0);
    client->close();
    ASSERT_TRUE(server.wait_until(closed));
    EXPECT_EQ(server.seen().messages, (std::vector<Message>{{Message::Type::text, "12345678"},
                                                            {Message::Type::text, "up"},
                                                            {Message::Type::text, "left"},
                                                            {Message::Type::text, "down"},
                                                            {Message::Type::text, "right"}}));
}

TEST_F(ClientLink, CloseEndsWithNormalClosureOnce)
{
    ScriptedServer server("127.0.0.27", {.on_join = replying({text(welcome)})});
    join(server, "127.0.0.27");
    within_bound(server, [this] { client->close(); });
    ASSERT_TRUE(server.wait_until(closed));
    EXPECT_EQ(server.seen().close_code, 1000);
    // The second call finds the connection closed and sends nothing, so it has nothing to report.
    client->close();
    EXPECT_EQ(output.take_out(), Lines{});
    EXPECT_EQ(output.take_err(), Lines{});
}

TEST_F(ClientLink, InvalidFrameFromASilentServerFailsTheReadWithinTheBound)
{
    const std::string address = "127.0.0.28";
    // The one frame the server sends before it falls silent.
    const auto check = [&](const std::string& frame, std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        ScriptedServer server(address, {.on_join = replying({text(welcome)}), .on_message = replying({raw(frame), hold()})});
        join(server, address);
        // The bound's length is not what is tested here: a second instead of ten.
        client->set_time_limits({.update = std::chrono::seconds(1)});
        ASSERT_EQ(client->send_message("up"), 0);
        EXPECT_EQ(within_bound(server, [this] { return receive_update(); }), -1);
        EXPECT_EQ(output.take_out(), Lines{});
        EXPECT_EQ(output.take_err(), Lines{"Failed to receive updates from the server " + timed_out});
        end_client();
    };
    check("\x81\x02\xc3\x28"s); // a text message that is not UTF-8
    check("\x83\x00"s);         // an empty frame with a reserved opcode
}

TEST_F(ClientLink, CloseToAServerThatNeverAnswersEndsWithinTheBound)
{
    ScriptedServer server("127.0.0.29", {.on_join = replying({text(welcome), hold()})});
    join(server, "127.0.0.29");
    within_bound(server, [this] { client->close(); });
    EXPECT_EQ(output.take_out(), Lines{});
    EXPECT_EQ(output.take_err(), Lines{"Failed to close the connection to the server " + timed_out});
}

TEST_F(ClientLink, MessageOf16MiBIsRead)
{
    ScriptedServer server("127.0.0.30", {.on_join = replying({text(welcome)}),
                                         .on_message = replying({text(other_game_update(message_limit))})});
    join(server, "127.0.0.30");
    ASSERT_EQ(client->send_message("up"), 0);
    EXPECT_EQ(within_bound(server, [this] { return receive_update(); }), 0);
    EXPECT_EQ(received.size(), message_limit);
    EXPECT_EQ(output.take_out(), Lines{});
    EXPECT_EQ(output.take_err(), Lines{});
}

TEST_F(ClientLink, MessageOver16MiBFailsTheRead)
{
    ScriptedServer server("127.0.0.31", {.on_join = replying({text(welcome)}),
                                         .on_message = replying({text(other_game_update(message_limit + 1))})});
    join(server, "127.0.0.31");
    ASSERT_EQ(client->send_message("up"), 0);
    EXPECT_EQ(within_bound(server, [this] { return receive_update(); }), -1);
    EXPECT_EQ(output.take_out(), Lines{});
    EXPECT_EQ(output.take_err(),
              Lines{"Failed to receive updates from the server " + described(boost::beast::websocket::error::message_too_big)});
}

} // namespace

namespace {

// The steps before the game each have their limit; here they are shortened to one second, so that
// each silent peer costs the test about that. The client must wait the whole limit, then give up
// the way that step fails: with the error it raises, or with -1 and its line.
TEST_F(ClientLink, SilentPeersAreGivenUpOnAtTheirStepsLimit)
{
    using namespace std::chrono_literals;
    const auto limit = 1s;
    // Time enough for a loaded machine to notice the limit has passed.
    const auto margin = 10s;
    const tarnholt::TimeLimits short_limits{.resolve = limit, .connect = limit, .handshake = limit, .welcome = limit,
                                            .update = limit};

    // What connect_to_server did: the result it returned, or the text of the error it raised.
    using Outcome = std::variant<int, std::string>;
    const auto check = [&](const std::string& address, const std::function<void()>& stop_peer, const Outcome& expected,
                           const Lines& err, std::source_location where = std::source_location::current()) {
        const testing::ScopedTrace trace(where.file_name(), static_cast<int>(where.line()), "this case");
        make_client(address);
        client->set_time_limits(short_limits);
        const auto started = std::chrono::steady_clock::now();
        const Outcome outcome = within_bound(
            stop_peer,
            [this]() -> Outcome {
                try {
                    return connect_to_server();
                } catch (const boost::system::system_error& error) {
                    return error.what();
                }
            },
            limit + margin);
        EXPECT_GE(std::chrono::steady_clock::now() - started, limit);
        EXPECT_EQ(outcome, expected);
        EXPECT_EQ(output.take_out(), Lines{});
        EXPECT_EQ(output.take_err(), err);
        end_client();
    };
    const std::string connect_timed_out = "connect: " + described(boost::asio::error::timed_out);

    {
        // Takes the connection and never answers the upgrade request.
        ScriptedServer server("127.0.0.32", {.silent = true});
        check("127.0.0.32", [&server] { server.stop(); }, timed_out, {});
    }
    {
        // Accepts the upgrade and never sends the welcome.
        ScriptedServer server("127.0.0.32", {.on_join = replying({hold()})});
        check("127.0.0.32", [&server] { server.stop(); }, -1, {"Failed to receive the player id and position"});
    }
    {
        // Never answers the connection request.
        FullListener listener("127.0.0.32");
        check("127.0.0.32", [&listener] { listener.stop(); }, connect_timed_out, {});
    }
}

// During the game, an update that does not come within its limit fails the read as a broken
// connection does: -1 and the read's error line, at the limit and not before. The socket is closed
// then, so the close at the end sends nothing and has nothing to report.
TEST_F(ClientLink, UpdateNeverSentIsGivenUpOnAtItsLimit)
{
    using namespace std::chrono_literals;
    const auto limit = 1s;
    ScriptedServer server("127.0.3.1", {.on_join = replying({text(welcome)}), .on_message = replying({hold()})});
    join(server, "127.0.3.1");
    client->set_time_limits({.update = limit});
    ASSERT_EQ(client->send_message("up"), 0);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(within_bound([&server] { server.stop(); }, [this] { return receive_update(); }, limit + 10s), -1);
    EXPECT_GE(std::chrono::steady_clock::now() - started, limit);
    client->close();
    EXPECT_EQ(output.take_out(), Lines{});
    EXPECT_EQ(output.take_err(), Lines{"Failed to receive updates from the server " + timed_out});
    EXPECT_FALSE(server.seen().close_code.has_value());
}

} // namespace
