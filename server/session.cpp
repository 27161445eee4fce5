#include "session.hpp"

#include "log.hpp"
#include "tarnholt/protocol.hpp"
#include "websocket_key.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <sstream>

#include <malloc.h>

namespace tarnholt::server {

namespace protocol = tarnholt::protocol;

namespace {

// "10 s", "0.5 s": how the log names a timeout.
std::string seconds_text(std::chrono::steady_clock::duration duration)
{
    std::ostringstream text;
    text << std::chrono::duration<double>(duration).count() << " s";
    return text.str();
}

// The bytes of a frame the server sends with `payload` bytes: the header, unmasked, and the payload.
std::size_t frame_size(std::size_t payload)
{
    return payload + (payload < 126 ? 2 : payload <= 0xffff ? 4 : 10);
}

} // namespace

Session::Session(tcp::socket&& socket, std::string peer, std::shared_ptr<SharedState> state)
    : ws_(std::move(socket), static_cast<TransportWatcher&>(*this))
    , deadline_({state->options().handshake_timeout, state->options().write_timeout, state->options().close_timeout})
    , pace_(state->options().games.moves_per_second)
    , timer_(ws_.get_executor())
    , state_(std::move(state))
    , peer_(std::move(peer))
{
    state_->stats().connection_opened();
}

Session::~Session()
{
    leave_game();
    // Given back once this session's own memory is free as well, after its members are gone.
    if (state_->remove(this))
        net::post(ws_.get_executor(), [] { ::malloc_trim(0); });
    state_->stats().connection_closed();
}

void Session::run()
{
    net::dispatch(ws_.get_executor(), beast::bind_front_handler(&Session::on_run, shared_from_this()));
}

void Session::go_away()
{
    net::post(ws_.get_executor(), beast::bind_front_handler(&Session::on_go_away, shared_from_this()));
}

void Session::on_run()
{
    // No idle timeout and no pings: the client answers a ping only while it waits for an update,
    // and an idle player is still a player. Our own deadline bounds every other wait.
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(http::field::server, "tarnholt-server"); }));
    ws_.read_message_max(state_->options().max_message_size);
    // One reply, one frame: split into frames of 4 KiB, a long update took as many writes.
    ws_.auto_fragment(false);
    arm(deadline_.begin(Deadline::Wait::handshake, Clock::now()));
    request_ = std::make_unique<http::request_parser<http::empty_body>>();
    http::async_read(ws_.next_layer(), buffer_, *request_, beast::bind_front_handler(&Session::on_request, shared_from_this()));
}

void Session::on_request(beast::error_code ec, std::size_t)
{
    if (ec)
        return fail(ec, "handshake");
    // Stopped while the request came: nothing was answered yet, so the connection just ends.
    if (closing_)
        return;
    const http::request<http::empty_body> request = request_->release();
    request_.reset();

    if (websocket::is_upgrade(request) && !is_valid_websocket_key(request[http::field::sec_websocket_key])) {
        log_line("refused " + peer_ + ": handshake: bad Sec-WebSocket-Key");
        state_->stats().refused(Refusal::handshake_failed);
        closing_ = true;
        closing();
        auto response = std::make_shared<http::response<http::string_body>>(http::status::bad_request, request.version());
        response->set(http::field::server, "tarnholt-server");
        response->body() = "Invalid Sec-WebSocket-Key";
        response->keep_alive(false);
        response->prepare_payload();
        // The close deadline bounds this write; the session ends with it.
        http::async_write(ws_.next_layer(), *response, [self = shared_from_this(), response](beast::error_code, std::size_t) {});
        return;
    }
    // A client may send its game id with the request, before our answer: the stream reads those
    // bytes first.
    ws_.next_layer().put_back(buffer_.cdata());
    buffer_.consume(buffer_.size());
    ws_.async_accept(request, beast::bind_front_handler(&Session::on_accept, shared_from_this()));
}

void Session::on_accept(beast::error_code ec)
{
    if (ec)
        return fail(ec, "handshake");
    handshake_done_ = true;
    // Stopped while the handshake was being answered: the peer may already hold our 101, so
    // it gets a proper close.
    if (closing_)
        return close(websocket::close_code::going_away);
    arm(deadline_.begin(Deadline::Wait::join, Clock::now()));
    read();
}

void Session::read()
{
    ws_.async_read(buffer_, beast::bind_front_handler(&Session::on_read, shared_from_this()));
}

void Session::on_read(beast::error_code ec, std::size_t)
{
    if (ec)
        return fail(ec, "read");
    // A message that crossed our close frame gets no answer; the close itself reads the rest.
    if (closing_)
        return;

    if (!player_) {
        const auto data = buffer_.cdata();
        return join(std::string_view(static_cast<const char*>(data.data()), data.size()));
    }
    const Clock::time_point now = Clock::now();
    const Clock::time_point turn = pace_.answer_at(reads_begun_ != reads_at_reply_, now,
        [this](Clock::time_point earliest) { return state_->paced_turn(earliest); });
    if (turn > now) {
        hold_reads(true);
        return arm(deadline_.hold_until(turn));
    }
    answer(now);
}

void Session::answer(Clock::time_point now)
{
    const auto data = buffer_.cdata();
    const std::string_view message(static_cast<const char*>(data.data()), data.size());
    const AnswerTimer timer(state_->stats(), now);
    Update update = player_->game->answer(player_->id, message, now);
    forget_message();
    send(std::move(update), now);
}

void Session::forget_message()
{
    buffer_.consume(buffer_.size());
    // A message may be up to the limit; an idle connection keeps no more than a command's room.
    if (buffer_.capacity() > kept_read_capacity)
        buffer_.shrink_to_fit();
}

void Session::join(std::string_view message)
{
    const std::optional<std::uint32_t> game_id = protocol::parse_join_request(message);
    if (!game_id)
        return refuse(Refusal::bad_game_id, {websocket::close_code::policy_error, "bad game id"}, "bad game id");

    std::optional<Games::Joined> joined = state_->games().join(*game_id);
    if (!joined)
        return refuse(Refusal::game_full, {websocket::close_code::try_again_later, "game is full"},
            "game " + std::to_string(*game_id) + " is full (limit "
                + std::to_string(state_->options().games.max_players_per_game) + " players)");

    forget_message();
    player_ = Player{std::move(joined->game), joined->player_id};
    in_game_ = true;
    state_->player_joined();
    log_line("join game " + std::to_string(*game_id) + " player " + std::to_string(player_->id) + " from "
        + peer_);
    send(Update(std::move(joined->welcome)), Clock::now());
}

void Session::send(Update reply, Clock::time_point now)
{
    // The write deadline is armed once for a train of replies, so a reply costs no timer of its own.
    arm(deadline_.write_begins(now));
    reads_at_reply_ = reads_begun_;
    // The reply must outlive its write, so the session holds it while the socket has not taken it.
    reply_ = std::move(reply);
    if (const std::optional<int> larger = larger_send_buffer(frame_size(reply_->size()), send_buffer_)) {
        send_buffer_ = *larger;
        beast::error_code ignored;
        ws_.next_layer().next_layer().set_option(net::socket_base::send_buffer_size(send_buffer_), ignored);
    }
    const std::uint64_t writes_before = writes_begun_;
    sending_ = true;
    ws_.async_write(net::buffer(*reply_), beast::bind_front_handler(&Session::on_write, shared_from_this()));
    sending_ = false;
    // Its whole frame taken by the one write this began, as nearly every reply is: the stream
    // reads those bytes no more, and the game may write its next update where this one stands
    // instead of copying it. A write that waits (for the socket, or behind a close) keeps its
    // reply, and so does one whose frame goes out in pieces: the rest is read later.
    if (writes_begun_ == writes_before + 1 && ws_.next_layer().taken_at_once() == frame_size(reply_->size()))
        reply_.reset();
    else if (!closing_)
        hold_reads(true);
}

void Session::hold_reads(bool held)
{
    if (held == reads_held_)
        return;
    reads_held_ = held;
    // Nothing is read while a command waits for its turn or a reply for the peer to take it, so
    // each command that a peer sends meanwhile would wake the server for nothing: a peer that
    // sends and never reads does so until its receive buffer is full, minutes at a player's pace.
    // The low-water mark keeps them quiet until that much has come; the peer's close or reset
    // still wakes the server at once.
    beast::error_code ignored;
    ws_.next_layer().next_layer().set_option(
        net::socket_base::receive_low_watermark(held ? connection_receive_buffer : 1), ignored);
}

void Session::on_write(beast::error_code ec, std::size_t)
{
    reply_.reset();
    deadline_.written();
    if (ec)
        return fail(ec, "write");
    if (closing_)
        return;
    read();
}

void Session::refuse(Refusal refusal, const websocket::close_reason& reason, const std::string& why)
{
    state_->stats().refused(refusal);
    log_line("refused " + peer_ + ": " + why);
    close(reason);
}

void Session::close(const websocket::close_reason& reason)
{
    closing_ = true;
    closing();
    ws_.async_close(reason, [self = shared_from_this()](beast::error_code) {});
}

void Session::on_go_away()
{
    if (closing_)
        return;
    if (!handshake_done_) {
        // Cut a handshake still waiting for its request; one already answered completes, and
        // on_accept closes it.
        closing_ = true;
        closing();
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).cancel(ignored);
        return;
    }
    // Not open: the stream is already failing the connection by itself, under the close deadline.
    if (ws_.is_open())
        close(websocket::close_code::going_away);
}

void Session::before_transport(bool write)
{
    if (write) {
        ++writes_begun_;
        // A reply's later piece: its write moved on. Its first is timed by send(), with the time
        // it read already.
        if (!sending_)
            deadline_.progress(Clock::now());
    } else {
        ++reads_begun_;
        // The socket is read again, for a command or the answer to our close, however short.
        // A message that the stream holds already needs no read, and the mark stays.
        hold_reads(false);
    }
    // The stream writes its close frame or tears down only once it is no longer open.
    if (handshake_done_ && !ws_.is_open())
        closing();
}

void Session::closing()
{
    if (deadline_.waiting_for() == Deadline::Wait::close)
        return;
    arm(deadline_.begin(Deadline::Wait::close, Clock::now()));
    leave_game();
}

void Session::leave_game()
{
    if (!in_game_)
        return;
    in_game_ = false;
    state_->games().leave(*player_->game, player_->id);
    log_line("leave game " + std::to_string(player_->game->id()) + " player " + std::to_string(player_->id));
    state_->player_left();
}

void Session::arm(std::optional<Clock::time_point> at)
{
    if (!at)
        return;
    timer_.expires_at(*at);
    // A command held for its turn: nothing else is pending, so the timer keeps the session.
    if (deadline_.waiting_for() == Deadline::Wait::turn)
        return timer_.async_wait([self = shared_from_this()](beast::error_code ec) { self->on_deadline(ec); });
    // Weak, so that a connection which ends in time lets the session go at once.
    timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
        if (const std::shared_ptr<Session> self = weak.lock())
            self->on_deadline(ec);
    });
}

void Session::on_deadline(beast::error_code ec)
{
    // Cancelled: the timer was set anew.
    if (ec)
        return;
    const Deadline::Expiry expiry = deadline_.expired(Clock::now());
    if (expiry.again)
        return arm(expiry.again);
    const ServerOptions& options = state_->options();
    switch (expiry.ran_out) {
    case Deadline::Wait::none:
        return;
    case Deadline::Wait::handshake:
        log_line("refused " + peer_ + ": handshake: not done within " + seconds_text(options.handshake_timeout));
        closing_ = true;
        return cut();
    case Deadline::Wait::join:
        return refuse(Refusal::no_game_id, {websocket::close_code::policy_error, "no game id"},
            "no game id within " + seconds_text(options.handshake_timeout));
    case Deadline::Wait::write:
        log_line("dropped game " + std::to_string(player_->game->id()) + " player " + std::to_string(player_->id)
            + ": write: no progress for " + seconds_text(options.write_timeout));
        closing_ = true;
        leave_game();
        return cut();
    case Deadline::Wait::close:
        return cut();
    case Deadline::Wait::turn:
        return answer(Clock::now());
    }
}

void Session::cut()
{
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
}

void Session::fail(beast::error_code ec, const char* what)
{
    // A normal close and one of our own making need no word.
    if (ec == websocket::error::closed || closing_)
        return;
    if (!player_)
        state_->stats().refused(std::string_view(what) == "handshake" ? Refusal::handshake_failed : Refusal::failed_before_join);
    // Closed before it sent a byte: a port check, a load balancer's health probe, or churn, which
    // comes at hundreds a second. Counted, but a line each would bury the ones that matter.
    if (ec == http::error::end_of_stream && std::string_view(what) == "handshake")
        return;
    const std::string who = player_
        ? "dropped game " + std::to_string(player_->game->id()) + " player " + std::to_string(player_->id)
        : "refused " + peer_;
    log_line(who + ": " + what + ": " + ec.message());
}

} // namespace tarnholt::server
