#include "listener.hpp"

#include "log.hpp"
#include "session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <sstream>

namespace tarnholt::server {

namespace {

std::string describe_peer(const tcp::socket& socket)
{
    beast::error_code ec;
    const tcp::endpoint endpoint = socket.remote_endpoint(ec);
    if (ec)
        return "a vanished peer";
    std::ostringstream text;
    text << endpoint;
    return text.str();
}

} // namespace

Listener::Listener(net::io_context& ioc, unsigned threads, const tcp::endpoint& endpoint, const ServerOptions& options)
    : ioc_(ioc)
    , one_thread_(threads == 1)
    , acceptor_(connection_executor())
    , retry_timer_(acceptor_.get_executor())
    , state_(std::make_shared<SharedState>(options))
{
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen(net::socket_base::max_listen_connections);
}

tcp::endpoint Listener::local_endpoint() const
{
    return acceptor_.local_endpoint();
}

StatsSnapshot Listener::stats() const
{
    return state_->stats().snapshot(state_->games().game_count());
}

void Listener::run()
{
    net::dispatch(acceptor_.get_executor(), beast::bind_front_handler(&Listener::accept, shared_from_this()));
}

void Listener::stop()
{
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
        beast::error_code ignored;
        self->acceptor_.close(ignored);
        self->retry_timer_.cancel();
        self->state_->go_away_all();
    });
}

net::any_io_executor Listener::connection_executor()
{
    if (one_thread_)
        return ioc_.get_executor();
    return net::make_strand(ioc_);
}

void Listener::accept()
{
    acceptor_.async_accept(connection_executor(), beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
}

void Listener::on_accept(beast::error_code ec, tcp::socket socket)
{
    // Stopped: even a connection accepted just before must not start a session nobody closes.
    if (!acceptor_.is_open())
        return;
    if (ec) {
        // Typically out of file descriptors: retrying at once would only spin.
        log_line("accept: " + ec.message());
        retry_timer_.expires_after(std::chrono::milliseconds(100));
        retry_timer_.async_wait([self = shared_from_this()](beast::error_code) { self->accept(); });
        return;
    }

    std::string peer = describe_peer(socket);
    // Every message is small and waited for: Nagle's delay would only add latency.
    socket.set_option(tcp::no_delay(true), ec);
    // Only this strand adds sessions, so the room seen here is still free when the session takes it.
    if (state_->has_room())
        std::make_shared<Session>(std::move(socket), std::move(peer), state_)->run();
    else {
        state_->stats().refused(Refusal::too_many_connections);
        log_line("refused " + peer + ": too many connections (limit "
            + std::to_string(state_->options().max_connections) + ")");
    }
    accept();
}

} // namespace tarnholt::server
