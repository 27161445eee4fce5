// A plain WebSocket client for the server tests. It reads like a synchronous client, but every
// wait is bounded: an operation that is not done in time cuts the connection and fails.
#pragma once

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnholt::test {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// Far beyond any healthy answer, and still an end to a hung test.
inline constexpr auto wait_limit = std::chrono::seconds(20);

// Runs one asynchronous operation on `socket` to its end. When the limit passes first, the socket
// is closed, which ends the operation, and the result is a timeout.
template <class Start>
beast::error_code run_bounded(net::io_context& ioc, tcp::socket& socket, Start start)
{
    std::optional<beast::error_code> result;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    ioc.restart();
    ioc.run_for(wait_limit);
    if (result)
        return *result;
    beast::error_code ignored;
    socket.close(ignored);
    ioc.restart();
    ioc.run();
    return net::error::timed_out;
}

class TestClient {
public:
    // Connects and completes the opening handshake; a failure shows in handshake_error() and in
    // every exchange after it. A receive buffer size fixes the socket's buffer, which otherwise
    // grows as the system sees fit.
    explicit TestClient(const tcp::endpoint& server, int receive_buffer_size = 0)
    {
        if (receive_buffer_size > 0) {
            socket().open(server.protocol());
            socket().set_option(net::socket_base::receive_buffer_size(receive_buffer_size));
        }
        handshake_error_ = run([&](auto done) { socket().async_connect(server, done); });
        if (handshake_error_)
            return;
        const std::string host = server.address().to_string() + ":" + std::to_string(server.port());
        handshake_error_ = run([&](auto done) { ws_.async_handshake(host, "/", done); });
    }

    beast::error_code handshake_error() const { return handshake_error_; }

    beast::error_code send(std::string_view message)
    {
        return run([&](auto done) { ws_.async_write(net::buffer(message), done); });
    }

    // The next message, or how the connection ended instead: "closed 1008 bad game id" after a
    // close frame from the server, "error: " and the description after any other failure.
    std::string receive()
    {
        beast::flat_buffer buffer;
        const beast::error_code ec = run([&](auto done) { ws_.async_read(buffer, done); });
        if (ec == websocket::error::closed) {
            const websocket::close_reason& reason = ws_.reason();
            return "closed " + std::to_string(reason.code) + (reason.reason.empty() ? "" : " " + std::string(reason.reason.data(), reason.reason.size()));
        }
        if (ec)
            return "error: " + ec.message();
        return beast::buffers_to_string(buffer.data());
    }

    std::string exchange(std::string_view message)
    {
        if (const beast::error_code ec = send(message))
            return "error: " + ec.message();
        return receive();
    }

    beast::error_code close()
    {
        return run([&](auto done) { ws_.async_close(websocket::close_code::normal, done); });
    }

    // Below the WebSocket, for clients that break the rules.
    tcp::socket& socket() { return ws_.next_layer(); }
    net::io_context& io_context() { return ioc_; }

    template <class Start>
    beast::error_code run(Start start)
    {
        return run_bounded(ioc_, socket(), start);
    }

private:
    net::io_context ioc_;
    websocket::stream<tcp::socket> ws_{ioc_};
    beast::error_code handshake_error_;
};

// The header of a masked text frame of `length` bytes. The mask key is zero, which leaves the
// payload as it is, so a test can write frames by hand.
inline std::string text_frame_header(std::uint64_t length)
{
    std::string header = {'\x81'};
    int length_bytes = 0;
    if (length < 126) {
        header += static_cast<char>(0x80 | length);
    } else if (length <= 0xffff) {
        header += '\xfe';
        length_bytes = 2;
    } else {
        header += '\xff';
        length_bytes = 8;
    }
    for (int byte = length_bytes - 1; byte >= 0; --byte)
        header += static_cast<char>(length >> (8 * byte));
    header.append(4, '\0');
    return header;
}

// `count` commands sent at once, without waiting for their answers.
inline std::string command_frames(std::string_view word, std::size_t count)
{
    const std::string frame = text_frame_header(word.size()) + std::string(word);
    std::string frames;
    frames.reserve(frame.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        frames += frame;
    return frames;
}

// The frame a server sends to close with `code`: unmasked, with the code and no reason.
inline std::string server_close_frame(std::uint16_t code)
{
    return {'\x88', '\x02', static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

// Sends commands and never reads their replies, in small steps, until no byte more gets through
// for a while: the server's reply to it then waits on a full window. False when it never stalls.
// A small receive buffer for `client`, and a crowd in its game that makes every update long,
// make it stall sooner.
//
// A flood that the server cuts has stalled too. The server's write stalls first, after a few
// replies; this side's send buffer then still takes megabytes, in small steps, and on a busy
// machine that lasts past a short write timeout, so the cut can come before a quiet round.
inline bool stall_replies(TestClient& client)
{
    const std::string frames = command_frames("up", 2'000'000);
    std::size_t sent = 0;
    auto in_small_steps = [&](beast::error_code ec, std::size_t so_far) -> std::size_t {
        sent = so_far;
        return ec ? 0 : 1024;
    };
    bool flood_over = false;
    beast::error_code flood_error;
    net::async_write(client.socket(), net::buffer(frames), in_small_steps, [&](beast::error_code ec, std::size_t) {
        flood_over = true;
        flood_error = ec;
    });
    bool stalled = false;
    for (int round = 0; round < 200 && !stalled && !flood_over; ++round) {
        const std::size_t before = sent;
        client.io_context().restart();
        client.io_context().run_for(std::chrono::milliseconds(500));
        stalled = sent == before;
    }
    const bool cut = flood_over && flood_error.failed();
    // The write still pending refers to `frames`: cut it before they go.
    beast::error_code ignored;
    client.socket().cancel(ignored);
    client.io_context().restart();
    client.io_context().run_for(wait_limit);
    return stalled || cut;
}

// Players who join `game`, send each of `moves` in turn, each after the reply to the one before,
// and then stay idle, connected until the crowd goes: each makes every update of that game
// longer. They connect a few at a time, all on one thread, so that a crowd of thousands costs no
// more than its sockets.
class Crowd {
public:
    Crowd(const tcp::endpoint& server, std::string_view game, std::size_t count, std::vector<std::string> moves = {})
        : server_(server)
        , messages_(std::move(moves))
    {
        messages_.insert(messages_.begin(), std::string(game));
        members_.reserve(count);
        for (std::size_t i = 0; i < count; ++i)
            members_.push_back(std::make_unique<Member>(ioc_));
        constexpr std::size_t at_once = 64;
        for (std::size_t i = 0; i < std::min(at_once, count); ++i)
            start_next();
        ioc_.run_for(std::chrono::seconds(60));
    }

    // How many got every reply.
    std::size_t ready() const { return ready_; }

private:
    struct Member {
        explicit Member(net::io_context& ioc)
            : ws(ioc)
        {
        }
        websocket::stream<tcp::socket> ws;
        beast::flat_buffer buffer;
    };

    void start_next()
    {
        if (started_ == members_.size())
            return;
        Member& member = *members_[started_++];
        member.ws.next_layer().async_connect(server_, [this, &member](beast::error_code connected) {
            if (connected)
                return start_next();
            member.ws.async_handshake(server_.address().to_string(), "/", [this, &member](beast::error_code accepted) {
                if (accepted)
                    return start_next();
                send(member, 0);
            });
        });
    }

    void send(Member& member, std::size_t message)
    {
        if (message == messages_.size()) {
            ++ready_;
            return start_next();
        }
        member.ws.async_write(net::buffer(messages_[message]), [this, &member, message](beast::error_code sent, std::size_t) {
            if (sent)
                return start_next();
            member.ws.async_read(member.buffer, [this, &member, message](beast::error_code answered, std::size_t) {
                member.buffer.clear();
                if (answered)
                    return start_next();
                send(member, message + 1);
            });
        });
    }

    net::io_context ioc_;
    const tcp::endpoint server_;
    std::vector<std::string> messages_;
    std::vector<std::unique_ptr<Member>> members_;
    std::size_t started_ = 0;
    std::size_t ready_ = 0;
};

} // namespace tarnholt::test
