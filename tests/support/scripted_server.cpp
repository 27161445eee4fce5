/*
 * Plays one scripted WebSocket conversation with blocking calls, on a thread the constructor
 * starts. That thread runs serve(), which takes the connection through upgrade() and then
 * alternates read_message() and carry_out() until one of them reports the end. What it observes
 * goes through record() into one Seen guarded by the mutex, and the condition variable wakes a
 * test waiting for it. The same pair carries stop()'s request to the thread; a blocked socket call
 * cannot notice a flag, so stop() shuts the sockets down as well.
 */
#include "scripted_server.hpp"

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <sys/socket.h>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace tarnholt::test {

namespace {

constexpr unsigned short game_port = 50000;

} // namespace

Action text(std::string payload) { return {Action::Kind::text, std::move(payload)}; }
Action binary(std::string payload) { return {Action::Kind::binary, std::move(payload)}; }
Action fragmented(std::string payload, std::size_t piece_size)
{
    // With a size of 0 the offset in carry_out() would never advance and a non-empty payload would
    // be sent as empty frames without end, so 0 becomes 1.
    return {Action::Kind::fragmented, std::move(payload), piece_size == 0 ? 1 : piece_size};
}
Action ping(std::string payload) { return {Action::Kind::ping, std::move(payload)}; }
Action raw(std::string bytes) { return {Action::Kind::raw, std::move(bytes)}; }
Action close() { return {Action::Kind::close, {}}; }
Action drop() { return {Action::Kind::drop, {}}; }
Action reset() { return {Action::Kind::reset, {}}; }
Action hold() { return {Action::Kind::hold, {}}; }

ScriptedServer::ScriptedServer(const std::string& address, Scenario scenario_)
    : scenario(std::move(scenario_))
{
    const tcp::endpoint endpoint(net::ip::make_address(address), game_port);
    acceptor.open(endpoint.protocol());
    // The previous test on this address may have left its connection in TIME_WAIT.
    acceptor.set_option(net::socket_base::reuse_address(true));
    // Before listening, so that the connection's window is made for it.
    if (scenario.receive_buffer)
        acceptor.set_option(net::socket_base::receive_buffer_size(*scenario.receive_buffer));
    acceptor.bind(endpoint);
    acceptor.listen();
    // Started last: if a step above throws, there is no running thread left to join.
    thread = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer()
{
    // Must come before the join, which would otherwise wait forever on a thread blocked in accept,
    // a read or a hold.
    stop();
    thread.join();
}

void ScriptedServer::stop()
{
    const std::lock_guard lock(mutex);
    stopping = true;
    // shutdown(2) wakes a thread blocked in accept or read on Linux; closing would race with it.
    ::shutdown(acceptor.native_handle(), SHUT_RDWR);
    // Until upgrade() sets this flag, the accept on the other thread may still be filling in the
    // socket, so it is left alone.
    if (accepted)
        ::shutdown(ws.next_layer().native_handle(), SHUT_RDWR);
    changed.notify_all();
}

Seen ScriptedServer::seen() const
{
    const std::lock_guard lock(mutex);
    return recorded;
}

bool ScriptedServer::wait_until(const std::function<bool(const Seen&)>& done, std::chrono::milliseconds limit) const
{
    std::unique_lock lock(mutex);
    // The predicate is tested before the first wait and once more at the limit. It runs with the
    // mutex held, so it must not call seen() or stop(), which lock the same mutex.
    return changed.wait_for(lock, limit, [&] { return done(recorded); });
}

void ScriptedServer::record(const std::function<void(Seen&)>& change)
{
    const std::lock_guard lock(mutex);
    change(recorded);
    changed.notify_all();
}

void ScriptedServer::serve()
{
    if (upgrade()) {
        const Script* script = &scenario.on_join;
        while (const std::optional<Message> message = read_message()) {
            // An empty std::function throws when called, hence the test. Three messages are
            // answered by on_join, on_message, on_message; the switch happens even when on_join is
            // missing.
            const Reply reply = *script ? (*script)(*message) : Reply{};
            script = &scenario.on_message;
            if (!carry_out(reply))
                break;
        }
    }
    // Reached also when the upgrade failed or no client came, so a test waiting for the end is
    // woken then too.
    record([](Seen& seen) { seen.over = true; });
}

// Takes the connection and answers its upgrade request; false when there is no WebSocket to serve.
bool ScriptedServer::upgrade()
{
    beast::error_code ec;
    acceptor.accept(ws.next_layer(), ec);
    {
        // Checking `stopping` and setting `accepted` under one lock leaves no gap: either stop()
        // came first and this returns, or it comes later and finds a socket to shut down.
        const std::lock_guard lock(mutex);
        if (ec || stopping)
            return false;
        accepted = true;
        recorded.connected = true;
        changed.notify_all();
    }
    if (scenario.silent) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return stopping; });
        return false;
    }

    beast::flat_buffer buffer;
    http::request<http::empty_body> request;
    // Read here rather than inside ws.accept(), so that the target and fields are recorded even
    // for a request that is then refused.
    http::read(ws.next_layer(), buffer, request, ec);
    if (ec)
        return false;
    record([&request](Seen& seen) {
        seen.target = request.target();
        for (const auto& field : request)
            seen.fields.emplace_back(field.name_string(), field.value());
    });

    if (scenario.upgrade_answer) {
        net::write(ws.next_layer(), net::buffer(*scenario.upgrade_answer), ec);
        ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
        return false;
    }

    ws.accept(request, ec);
    if (ec)
        return false;
    // Each message goes out as the frames the test asked for, no more.
    ws.auto_fragment(false);
    // Beast calls this from within a read on this same thread, and record() locks the mutex, so ws
    // must not be read while holding it.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::pong)
            record([payload](Seen& seen) { seen.pongs.emplace_back(payload); });
    });
    return true;
}

// The next data message, or nothing when the client closed or the connection broke.
std::optional<Message> ScriptedServer::read_message()
{
    beast::flat_buffer buffer;
    beast::error_code ec;
    ws.read(buffer, ec);
    // Only a close frame from the client gives this error; after a broken connection close_code
    // stays empty.
    if (ec == websocket::error::closed)
        record([this](Seen& seen) { seen.close_code = ws.reason().code; });
    if (ec)
        return std::nullopt;

    Message message{ws.got_text() ? Message::Type::text : Message::Type::binary, beast::buffers_to_string(buffer.data())};
    record([&message](Seen& seen) { seen.messages.push_back(message); });
    return message;
}

// False when the conversation is over: the reply ended it or a write failed.
bool ScriptedServer::carry_out(const Reply& reply)
{
    for (const Action& action : reply) {
        beast::error_code ec;
        switch (action.kind) {
        case Action::Kind::text:
        case Action::Kind::binary:
            ws.text(action.kind == Action::Kind::text);
            ws.write(net::buffer(action.payload), ec);
            break;
        case Action::Kind::fragmented: {
            ws.text(true);
            std::size_t offset = 0;
            do {
                const std::string_view piece = std::string_view(action.payload).substr(offset, action.piece_size);
                offset += piece.size();
                // The first argument marks the final frame. "abcde" in pieces of 2 goes out as
                // "ab", "cd", "e", with offsets 2, 4, 5 and only the last final; an empty payload
                // still sends one empty final frame.
                ws.write_some(offset == action.payload.size(), net::buffer(piece), ec);
            } while (!ec && offset < action.payload.size());
            break;
        }
        case Action::Kind::ping:
            // ping_data holds at most 125 bytes, the limit for a control frame, so the payload
            // must not be longer.
            ws.ping(websocket::ping_data(action.payload), ec);
            break;
        case Action::Kind::raw:
            net::write(ws.next_layer(), net::buffer(action.payload), ec);
            break;
        case Action::Kind::close:
            // This call itself consumes the client's answering close frame, and read_message()
            // does not run again, so close_code is not recorded on this path.
            ws.close(websocket::close_code::normal, ec);
            return false;
        case Action::Kind::drop:
            // Shut down but not closed: the descriptor stays valid for a later stop().
            ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
            return false;
        case Action::Kind::reset: {
            // Closing with no linger time sends RST, not FIN. Under the lock, so that stop() never
            // shuts down the descriptor while it is being closed.
            const std::lock_guard lock(mutex);
            ws.next_layer().set_option(net::socket_base::linger(true, 0), ec);
            ws.next_layer().close(ec);
            return false;
        }
        case Action::Kind::hold: {
            std::unique_lock lock(mutex);
            // Waiting releases the mutex, so seen(), wait_until() and stop() still work during a
            // hold.
            changed.wait(lock, [this] { return stopping; });
            return false;
        }
        }
        if (ec)
            return false;
    }
    return true;
}

} // namespace tarnholt::test
