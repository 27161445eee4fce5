#include "bot.hpp"

#include "tarnholt/protocol.hpp"

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <cstring>

namespace tarnholt::bots {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

Bot::Bot(net::io_context& ioc, const Settings& settings, const tcp::resolver::results_type& endpoints,
    Clock::time_point deadline, Shared& shared, Tally& tally, unsigned number)
    : ws_(ioc)
    , connect_timer_(ioc)
    , settings_(settings)
    , endpoints_(endpoints)
    , deadline_(deadline)
    , shared_(shared)
    , tally_(tally)
    , game_id_(settings.game_id + (number - 1) % settings.games)
    , period_(settings.rate == 0 ? Clock::duration::zero() : Clock::duration(std::chrono::seconds(1)) / settings.rate)
    , random_(number)
{
}

void Bot::connect()
{
    // This timer bounds the TCP connect; the WebSocket's own timeout, the opening handshake.
    connect_timer_.expires_after(network_timeout);
    connect_timer_.async_wait([this](beast::error_code ec) {
        if (ec || over_)
            return;
        timed_out_ = true;
        fail(net::error::timed_out, "connect");
    });
    net::async_connect(
        socket(), endpoints_, [this](beast::error_code ec, const tcp::endpoint& endpoint) { on_connect(ec, endpoint); });
}

// From here on the bot writes and reads its frames itself: Beast's per-message path (composed
// operations, UTF-8 checks of every reply) cost the bots as much as the server spends on the whole
// exchange. The server says nothing before the join request, so no frame is left in the stream's
// buffer.
void Bot::play(Squad& squad)
{
    if (over_)
        return;
    squad_ = &squad;
    ++squad_->active;
    beast::error_code ec;
    // Operations never block: the epoll engine tries them, io_uring waits in the kernel.
    socket().non_blocking(true, ec);
    if (ec)
        return fail(ec, "join");
    fd_ = socket().native_handle();
    // People do not arrive together: a paced bot joins at a random point of the first second, so
    // that a thousand joins do not reach the server in one burst and hold up the first commands
    // behind them. As fast as replies come, bots join at once.
    const Clock::time_point now = Clock::now();
    if (period_ > Clock::duration::zero())
        next_command_ = now
            + std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(std::uniform_real_distribution<double>(0, 1)(random_)));
    receive();
    wait_for_turn(now);
}

void Bot::take_turn(Clock::time_point when, Clock::time_point now)
{
    if (!over_ && awaiting_ == Awaiting::turn && when == next_command_)
        send_command(now);
}

void Bot::check_watchdog(Clock::time_point now)
{
    if (!over_ && waiting_since_ && now - *waiting_since_ >= network_timeout) {
        timed_out_ = true;
        fail(net::error::timed_out, awaiting_name());
    }
}

// Moves to `next`, keeping the thread's count of bots awaiting an answer.
void Bot::await(Awaiting next)
{
    if (over_)
        return;
    squad_->awaiting_answers += awaits_answer(next);
    squad_->awaiting_answers -= awaits_answer(awaiting_);
    awaiting_ = next;
}

void Bot::on_connect(beast::error_code ec, const tcp::endpoint& endpoint)
{
    connect_timer_.cancel();
    if (ec)
        return fail(ec, "connect");
    socket().set_option(tcp::no_delay(true), ec);
    ws_.set_option(websocket::stream_base::timeout{network_timeout, websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::request_type& request) { request.set(beast::http::field::user_agent, protocol::user_agent); }));
    const std::string host = settings_.host + ":" + std::to_string(endpoint.port());
    ws_.async_handshake(host, protocol::target, [this](beast::error_code error) {
        if (error)
            fail(error, "handshake");
    });
}

void Bot::on_welcome(std::string_view reply)
{
    waiting_since_.reset();
    float x = 0;
    float y = 0;
    if (!protocol::read_welcome_reply(std::string(reply), player_id_, x, y)) {
        ++shared_.malformed;
        return fail({}, "welcome");
    }
    // What every update must hold: the game's line first, and this bot's own record.
    game_line_ = std::to_string(game_id_) + "\n";
    own_record_ = "\n(" + std::to_string(player_id_) + ")";
    playing_ = true;
    ++shared_.playing;
    // Players do not press keys in step with each other: each bot starts somewhere in its period.
    const Clock::time_point now = Clock::now();
    next_command_ = now
        + std::chrono::duration_cast<Clock::duration>(period_ * std::uniform_real_distribution<double>(0, 1)(random_));
    wait_for_turn(now);
}

void Bot::wait_for_turn(Clock::time_point now)
{
    await(Awaiting::turn);
    if (std::max(now, next_command_) >= deadline_) {
        await(Awaiting::close);
        waiting_since_ = now;
        return write_frame(Opcode::close, close_payload(websocket::close_code::normal), "close");
    }
    if (next_command_ <= now)
        return send_command(now);
    squad_->turns.emplace(next_command_, this);
}

void Bot::send_command(Clock::time_point now)
{
    if (!joined_) {
        joined_ = true;
        await(Awaiting::welcome);
        waiting_since_ = now;
        return write_frame(Opcode::text, protocol::join_request(game_id_), "join");
    }
    // A late reply delays the next command, as a client waits for it; no catching up in a burst.
    next_command_ = std::max(next_command_ + period_, now);
    const auto pick = std::uniform_int_distribution<std::size_t>(0, protocol::commands.size() - 1)(random_);
    await(Awaiting::update);
    sent_at_ = now;
    waiting_since_ = now;
    write_frame(Opcode::text, protocol::commands[pick].word, "command");
}

void Bot::on_update(std::string_view reply)
{
    waiting_since_.reset();
    const Clock::time_point now = Clock::now();
    tally_.latency.add(now - sent_at_);
    shared_.exchanges.fetch_add(1, std::memory_order_relaxed);
    if (!is_well_formed(reply))
        ++shared_.malformed;
    wait_for_turn(now);
}

// The server answered the bot's close frame, or ended the connection: the bot's play is over.
void Bot::on_closed()
{
    end();
    if (playing_)
        --shared_.playing;
}

// One frame from `payload`, with a masking key of this bot's own, sent after those before it.
// The keys only need to differ from frame to frame: masking guards proxies against what a
// browser's scripts write, and a load client's payloads are its own, so a fast generator serves
// and a cryptographic one would cost more than the rest of the frame.
void Bot::write_frame(Opcode opcode, std::string_view payload, const char* step)
{
    append_client_frame(sending_ ? queued_ : output_, opcode, payload, static_cast<std::uint32_t>(random_()));
    if (!sending_) {
        sending_ = true;
        step_ = step;
        squad_->engine->send(*this, fd_, output_.data(), output_.size());
    }
}

void Bot::on_sent(int result)
{
    sending_ = false;
    output_.clear();
    if (result < 0 && !over_)
        fail(beast::error_code(-result, beast::system_category()), step_);
    if (!over_ && !queued_.empty()) {
        output_.swap(queued_);
        sending_ = true;
        squad_->engine->send(*this, fd_, output_.data(), output_.size());
        // Reading waited for these frames to be under way (see on_received).
        if (!receiving_)
            receive();
    }
    // The server's close frame is answered: only now may the connection end.
    if (!over_ && !sending_ && close_answered_)
        fail(websocket::error::closed, awaiting_name());
    settle();
}

// Reads into the room after the unread bytes; the engine answers when something came.
void Bot::receive()
{
    receiving_ = true;
    const std::span<char> room = reader_.room();
    squad_->engine->receive(*this, fd_, room.data(), room.size());
}

// Takes every whole frame in hand, in order, then reads on: one read a turn of the thread's loop,
// so that a server sending without end cannot keep the thread from its other bots. Between
// updates the bot keeps reading too, so a close frame or the end of the connection is seen at
// once and not only after the next command.
void Bot::on_received(int result)
{
    receiving_ = false;
    if (over_)
        return settle();
    if (result < 0)
        return fail(beast::error_code(-result, beast::system_category()), awaiting_name());
    if (result == 0) {
        // After the bot's close frame, the server may end the connection without a close frame of its own.
        if (awaiting_ == Awaiting::close)
            return on_closed();
        return fail(net::error::eof, awaiting_name());
    }
    reader_.received(static_cast<std::size_t>(result));
    while (!over_) {
        beast::error_code ec;
        const std::optional<Incoming> incoming = reader_.next(ec);
        if (ec)
            return fail(ec, awaiting_name());
        if (!incoming)
            break;
        take(*incoming);
    }
    // With frames waiting behind a send the peer does not take (pongs to a flood of pings), the
    // bot reads on only once they go out, so that what it owes cannot grow without end.
    if (!over_ && queued_.empty())
        receive();
}

void Bot::take(const Incoming& incoming)
{
    switch (incoming.opcode) {
    case Opcode::ping:
        // The server sends none, but a peer may. Once the bot's close frame is out, no answer is due.
        if (awaiting_ != Awaiting::close)
            write_frame(Opcode::pong, incoming.payload, awaiting_name());
        return;
    case Opcode::close:
        return on_close_frame(incoming.payload);
    case Opcode::text:
    case Opcode::binary:
        return take_message(incoming.payload);
    case Opcode::pong:
        return;
    case Opcode::continuation:
        // The reader joins fragments into their message: none comes alone.
        return;
    }
}

void Bot::take_message(std::string_view message)
{
    switch (awaiting_) {
    case Awaiting::welcome:
        return on_welcome(message);
    case Awaiting::update:
        return on_update(message);
    case Awaiting::turn:
        // The server answers each command once: a message between its replies answers nothing.
    case Awaiting::close:
        // An update sent before the server saw the close frame: nothing to check any more.
        return;
    }
}

void Bot::on_close_frame(std::string_view payload)
{
    beast::error_code ec;
    const std::optional<CloseReason> reason = read_close_payload(payload, ec);
    if (ec)
        return fail(ec, awaiting_name());
    if (awaiting_ == Awaiting::close)
        return on_closed();
    close_reason_ = *reason;
    // The closing handshake asks for the code back; the bot ends once it is out, or failed.
    close_answered_ = true;
    write_frame(Opcode::close, payload.substr(0, 2), awaiting_name());
}

const char* Bot::awaiting_name() const
{
    switch (awaiting_) {
    case Awaiting::welcome:
        return "welcome";
    case Awaiting::update:
    case Awaiting::turn:
        return "update";
    case Awaiting::close:
        return "close";
    }
    return "read";
}

// For this game, and listing this bot's own player: no full reading, so that the bots spend far
// less per exchange than the server they measure. The record is looked for where it was in the
// last update, then around there (the lines before it change length as their players move), and
// only then in the whole update.
bool Bot::is_well_formed(std::string_view update)
{
    if (!update.starts_with(game_line_))
        return false;
    if (update.substr(std::min(own_record_at_, update.size()), own_record_.size()) == own_record_)
        return true;
    constexpr std::size_t around = 256;
    const std::size_t near = own_record_at_ > around ? own_record_at_ - around : 0;
    for (const std::size_t from : {std::min(near, update.size()), std::size_t{0}}) {
        const std::size_t size = from == 0 ? update.size() : std::min(update.size() - from, 2 * around + own_record_.size());
        const void* found = memmem(update.data() + from, size, own_record_.data(), own_record_.size());
        if (found != nullptr) {
            own_record_at_ = static_cast<std::size_t>(static_cast<const char*>(found) - update.data());
            return true;
        }
    }
    return false;
}

// Stops all the bot has pending. What is under way ends soon: the engine answers it once the
// connection is shut, and only then is the socket closed.
void Bot::end()
{
    if (over_)
        return;
    over_ = true;
    connect_timer_.cancel();
    if (squad_ == nullptr) {
        beast::error_code ignored;
        socket().close(ignored);
        return;
    }
    squad_->awaiting_answers -= awaits_answer(awaiting_);
    if (receiving_ || sending_)
        ::shutdown(fd_, SHUT_RDWR);
    settle();
}

// An ended bot with nothing under way lets go of its connection.
void Bot::settle()
{
    if (!over_ || receiving_ || sending_ || squad_ == nullptr || settled_)
        return;
    settled_ = true;
    squad_->engine->forget(fd_);
    beast::error_code ignored;
    socket().close(ignored);
    --squad_->active;
}

// The bot's first error ends it; what failed after it, because it ended, is not counted.
void Bot::fail(beast::error_code ec, const char* what)
{
    if (over_)
        return;
    end();
    std::string error = std::string(what) + ": " + (timed_out_ ? "timed out" : ec ? ec.message() : "malformed reply");
    if (ec == websocket::error::closed)
        error += " (" + std::to_string(close_reason_.code) + " " + close_reason_.reason + ")";
    ++tally_.errors[error];
    if (playing_)
        --shared_.playing;
    ++shared_.failed;
}

} // namespace tarnholt::bots
