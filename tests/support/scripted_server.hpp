// A WebSocket game server for tests that does exactly what the test tells it, and remembers what
// the client did. It listens on one loopback address, port 50000, takes ONE connection, and serves
// it on a thread of its own with Beast's synchronous calls.
//
// Usage:
//
//   using namespace tarnholt::test;
//   ScriptedServer server("127.0.0.20", {
//       .on_join = [](const Message&) { return Reply{text("(7)350:250")}; },
//       .on_message = [](const Message& command) {
//           return Reply{ping("hello"), text("12345678\n(7)355:250")};
//       },
//   });
//   ... run the client against --hostname 127.0.0.20 ...
//   ASSERT_TRUE(server.wait_until([](const Seen& seen) { return seen.close_code.has_value(); }));
//   EXPECT_EQ(server.seen().messages.at(1).payload, "up");
//
// The server is listening when the constructor returns, so the client may connect at once.
//
// The conversation: unless it is `silent`, the server accepts the upgrade (or, with `upgrade_answer`, refuses it), reads
// the first message and carries out `on_join`'s reply, then for every further message carries out
// `on_message`'s reply, until the client closes, the connection breaks, or a reply ends with
// close(), drop(), reset() or hold(). A reply is a list of actions carried out in order; an empty
// reply sends nothing and the server reads on. Missing callbacks reply nothing.
//
// The callbacks run on the server's thread: share nothing with the test through them but what
// they capture by value or what is itself thread-safe.
//
// Misbehaviour: raw() writes bytes straight onto the TCP stream, bypassing the WebSocket framing,
// for instance an invalid frame; follow it with hold() to keep the socket open without reading, as
// a hostile server would. hold() after a welcome also makes a server that never answers the
// client's close frame.
//
// seen() and wait_until() may be called from any thread. Destroying the server (or stop()) ends
// whatever it is doing, also a hold() or a wait for a client that never came.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace tarnholt::test {

// One data message the client sent.
struct Message {
    enum class Type { text, binary };
    Type type;
    std::string payload;
    bool operator==(const Message&) const = default;
};

// One thing the server does when it answers.
struct Action {
    enum class Kind { text, binary, fragmented, ping, raw, close, drop, reset, hold };
    Kind kind;
    std::string payload;
    std::size_t piece_size = 0; // fragmented only
};

// One text message in one frame.
Action text(std::string payload);
// One binary message in one frame.
Action binary(std::string payload);
// One text message cut into frames of `piece_size` bytes (the last may be shorter).
Action fragmented(std::string payload, std::size_t piece_size);
// A ping frame; the client's pong is recorded in Seen::pongs when the server next reads.
Action ping(std::string payload);
// Bytes written to the TCP stream as they are, outside the WebSocket framing.
Action raw(std::string bytes);
// The closing handshake with code 1000: sends a close frame and waits for the client's.
Action close();
// Shuts the TCP connection down without a close frame.
Action drop();
// Ends the TCP connection with a reset (RST), as a crashed peer does: the client's next write fails.
Action reset();
// Stops reading and keeps the socket open until the server is destroyed.
Action hold();

using Reply = std::vector<Action>;
using Script = std::function<Reply(const Message&)>;

struct Scenario {
    // When true, the server takes the TCP connection and then neither reads nor writes until it is
    // destroyed: the upgrade request goes unanswered.
    bool silent = false;
    // When set, the server answers the upgrade request with these bytes (an HTTP response of your
    // making) instead of accepting it, then drops the connection.
    std::optional<std::string> upgrade_answer{};
    // When set, the connection's receive buffer in bytes (SO_RCVBUF): a client's writes then fill
    // it soon once the server stops reading.
    std::optional<int> receive_buffer{};
    // Answers the first message (the join request).
    Script on_join{};
    // Answers each later message.
    Script on_message{};
};

// Everything the server has recorded so far.
struct Seen {
    bool connected = false;                                  // a client has connected
    std::string target;                                      // of the upgrade request
    std::vector<std::pair<std::string, std::string>> fields; // of the upgrade request, in order
    std::vector<Message> messages;                           // every data message, in order
    std::vector<std::string> pongs;                          // payloads of the client's pongs
    std::optional<std::uint16_t> close_code;                 // of the client's close frame
    bool over = false;                                       // the server is done with the connection
};

class ScriptedServer {
public:
    // Listens on `address`:50000; throws boost::system::system_error when it cannot.
    ScriptedServer(const std::string& address, Scenario scenario);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    Seen seen() const;
    // Waits until `done(seen())` holds, at most `limit`; returns whether it held.
    bool wait_until(const std::function<bool(const Seen&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
    // Ends the connection and the thread: a client blocked on this server then fails.
    void stop();

private:
    void serve();
    bool upgrade();
    std::optional<Message> read_message();
    bool carry_out(const Reply& reply);
    void record(const std::function<void(Seen&)>& change);

    const Scenario scenario;
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::acceptor acceptor{ioc};
    // Lives as long as the server, so stop() never shuts down a descriptor that was reused.
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{ioc};

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Seen recorded;
    bool stopping = false;
    bool accepted = false;

    std::thread thread;
};

} // namespace tarnholt::test
