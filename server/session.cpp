#include "session.hpp"

#include "log.hpp"
#include "tarnholt/protocol.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace tarnholt::server {

namespace protocol = tarnholt::protocol;

Session::Session(tcp::socket&& socket, std::string peer, std::shared_ptr<SharedState> state)
    : ws_(std::move(socket))
    , close_deadline_(ws_.get_executor())
    , state_(std::move(state))
    , peer_(std::move(peer))
{
}

Session::~Session()
{
    if (player_) {
        state_->games().leave(*player_->game, player_->id);
        log_line("leave game " + std::to_string(player_->game->id()) + " player " + std::to_string(player_->id));
    }
    state_->remove(this);
}

void Session::run()
{
    state_->add(shared_from_this());
    net::dispatch(ws_.get_executor(), beast::bind_front_handler(&Session::on_run, shared_from_this()));
}

void Session::go_away()
{
    net::post(ws_.get_executor(), beast::bind_front_handler(&Session::on_go_away, shared_from_this()));
}

void Session::on_run()
{
    const ServerOptions& options = state_->options();
    // Only the opening and closing handshakes are timed. No idle timeout and no pings: the client
    // answers a ping only while it waits for an update, and an idle player is still a player.
    ws_.set_option(websocket::stream_base::timeout{options.handshake_timeout, websocket::stream_base::none(), false});
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set(beast::http::field::server, "tarnholt-server"); }));
    ws_.read_message_max(options.max_message_size);
    // One reply, one frame: split into frames of 4 KiB, a long update took as many writes.
    ws_.auto_fragment(false);
    ws_.async_accept(beast::bind_front_handler(&Session::on_accept, shared_from_this()));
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

    const auto data = buffer_.cdata();
    const std::string_view message(static_cast<const char*>(data.data()), data.size());
    if (!player_)
        return join(message);
    Update update = player_->game->answer(player_->id, message, Game::Clock::now());
    forget_message();
    send(std::move(update));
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
        return refuse({websocket::close_code::policy_error, "bad game id"}, "bad game id");

    std::optional<Games::Joined> joined = state_->games().join(*game_id);
    if (!joined)
        return refuse({websocket::close_code::try_again_later, "game is full"},
            "game " + std::to_string(*game_id) + " is full (limit "
                + std::to_string(state_->options().games.max_players_per_game) + " players)");

    forget_message();
    player_ = Player{std::move(joined->game), joined->player_id};
    log_line("join game " + std::to_string(*game_id) + " player " + std::to_string(player_->id) + " from "
        + peer_);
    send(Update(std::move(joined->welcome)));
}

void Session::send(Update reply)
{
    // The reply must outlive the write, so the session holds it until the write ends.
    reply_ = std::move(reply);
    ws_.async_write(net::buffer(*reply_), beast::bind_front_handler(&Session::on_write, shared_from_this()));
}

void Session::on_write(beast::error_code ec, std::size_t)
{
    reply_.reset();
    if (ec)
        return fail(ec, "write");
    if (closing_)
        return;
    read();
}

void Session::refuse(const websocket::close_reason& reason, const std::string& why)
{
    log_line("refused " + peer_ + ": " + why);
    close(reason);
}

void Session::close(const websocket::close_reason& reason)
{
    closing_ = true;
    ws_.async_close(reason, [self = shared_from_this()](beast::error_code) {});

    // Weak, so that a close which ends in time lets the session go at once.
    close_deadline_.expires_after(state_->options().handshake_timeout);
    close_deadline_.async_wait([weak = weak_from_this()](beast::error_code ec) {
        if (const std::shared_ptr<Session> self = weak.lock(); self && !ec)
            self->ws_.next_layer().close(ec);
    });
}

void Session::on_go_away()
{
    if (closing_)
        return;
    if (!handshake_done_) {
        // Cut a handshake still waiting for its request; one already answered completes, and
        // on_accept closes it.
        closing_ = true;
        beast::error_code ignored;
        ws_.next_layer().cancel(ignored);
        return;
    }
    // Not open: the stream is already failing the connection by itself.
    if (ws_.is_open())
        close(websocket::close_code::going_away);
}

void Session::fail(beast::error_code ec, const char* what)
{
    // A normal close and one of our own making need no word.
    if (ec == websocket::error::closed || closing_)
        return;
    const std::string who = player_
        ? "dropped game " + std::to_string(player_->game->id()) + " player " + std::to_string(player_->id)
        : "refused " + peer_;
    log_line(who + ": " + what + ": " + ec.message());
}

} // namespace tarnholt::server
