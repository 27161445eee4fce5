// One player's connection: the WebSocket handshake, the join, then one state update for every
// message, strictly in turn, until either side closes; a message sent before the reply to the one
// before waits for its turn (budget.hpp). Every wait is bounded (deadline.hpp): the
// opening handshake and the wait for the game id by the handshake timeout, a reply's write by the
// write timeout, and every close, whoever starts it, by the close timeout.
#pragma once

#include "budget.hpp"
#include "deadline.hpp"
#include "send_buffer.hpp"
#include "shared_state.hpp"
#include "watched_socket.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarnholt::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

class Session : public std::enable_shared_from_this<Session>, private TransportWatcher {
public:
    // The socket's executor must keep the session's handlers from overlapping: a strand of its
    // own, or an io_context that one thread runs. `peer` names the other end in the log.
    Session(tcp::socket&& socket, std::string peer, std::shared_ptr<SharedState> state);
    ~Session();

    void run();

    // Closes the connection with 1001 (going away); callable from any thread.
    void go_away();

private:
    struct Player {
        std::shared_ptr<Game> game;
        std::uint32_t id;
    };

    using Clock = Deadline::Clock;

    void on_run();
    void on_request(beast::error_code ec, std::size_t bytes);
    void on_accept(beast::error_code ec);
    void read();
    void on_read(beast::error_code ec, std::size_t bytes);
    void join(std::string_view message);
    // Answers the command read, at `now`.
    void answer(Clock::time_point now);
    // Drops the message read, and the room a long one took.
    void forget_message();
    void send(Update reply, Clock::time_point now);
    void on_write(beast::error_code ec, std::size_t bytes);
    // While a command waits for its turn or a reply for the peer to take it, what the peer sends
    // does not wake the server.
    void hold_reads(bool held);
    void refuse(Refusal refusal, const websocket::close_reason& reason, const std::string& why);
    void close(const websocket::close_reason& reason);
    void on_go_away();
    void before_transport(bool write) override;
    // The stream is no longer open, whoever closed it: the player goes now, the connection
    // within the close timeout.
    void closing();
    void leave_game();
    // Sets the timer to `at`, if anything.
    void arm(std::optional<Clock::time_point> at);
    void on_deadline(beast::error_code ec);
    void cut();
    // Logs why the connection ended, unless it ended normally; the destructor does the rest.
    void fail(beast::error_code ec, const char* what);

    // What the read buffer may keep between messages: what a command takes, not what the
    // longest allowed message took.
    static constexpr std::size_t kept_read_capacity = 1536;

    websocket::stream<WatchedSocket> ws_;
    Deadline deadline_;
    AnswerPace pace_;
    net::steady_timer timer_;
    beast::flat_buffer buffer_;
    // Only while the opening handshake is read, then freed.
    std::unique_ptr<http::request_parser<http::empty_body>> request_;
    // The reply being written, held only until its write ends: replies are shared with the game
    // and the other players, and an idle connection keeps no copy.
    Update reply_;
    std::shared_ptr<SharedState> state_;
    const std::string peer_;
    std::optional<Player> player_;
    // What the socket's send buffer was last asked for (send_buffer.hpp).
    int send_buffer_ = least_send_buffer;
    // Writes begun on the socket: send() sees from it whether its reply went out in one.
    std::uint64_t writes_begun_ = 0;
    // Reads begun on the socket, and their count as the last reply was sent: a command that
    // needed no read since came before that reply.
    std::uint64_t reads_begun_ = 0;
    std::uint64_t reads_at_reply_ = 0;
    // While send() begins a reply's write, which it times itself.
    bool sending_ = false;
    bool handshake_done_ = false;
    bool in_game_ = false;
    bool closing_ = false;
    bool reads_held_ = false;
};

} // namespace tarnholt::server
