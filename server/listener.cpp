#include "listener.hpp"

#include "deadline.hpp"
#include "log.hpp"
#include "send_buffer.hpp"
#include "session.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <exception>
#include <sstream>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tarnholt::server {

namespace {

std::string to_text(const tcp::endpoint& endpoint)
{
    std::ostringstream text;
    text << endpoint;
    return text.str();
}

// The kernel's keep-alive finds a peer that vanished while its player stands idle.
void watch_for_vanished_peers(tcp::acceptor& acceptor, std::chrono::seconds idle)
{
    const std::optional<KeepAlive> keep = keep_alive(idle);
    if (!keep)
        return;
    const int fd = acceptor.native_handle();
    const int on = 1;
    const int idle_seconds = static_cast<int>(keep->idle.count());
    const int interval = static_cast<int>(keep->interval.count());
    const auto user_timeout = static_cast<unsigned>(keep->user_timeout.count());
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_seconds, sizeof idle_seconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &keep->probes, sizeof keep->probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
}

} // namespace

Listener::Listener(net::io_context& ioc, unsigned threads, const tcp::endpoint& endpoint, std::shared_ptr<SharedState> state)
    : ioc_(ioc)
    , one_thread_(threads == 1)
    , acceptor_(connection_executor())
    , retry_(acceptor_.get_executor())
    , state_(std::move(state))
{
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    // Every connection takes these from the listener, as the kernel copies them to each socket it
    // accepts: set once here, they cost a connection that closes at once no system call.
    acceptor_.set_option(net::socket_base::send_buffer_size(least_send_buffer));
    acceptor_.set_option(net::socket_base::receive_buffer_size(connection_receive_buffer));
    // Every message is small and waited for: Nagle's delay would only add latency.
    acceptor_.set_option(tcp::no_delay(true));
    watch_for_vanished_peers(acceptor_, state_->options().keepalive_idle);
    acceptor_.bind(endpoint);
    acceptor_.listen(net::socket_base::max_listen_connections);
}

tcp::endpoint Listener::local_endpoint() const
{
    return acceptor_.local_endpoint();
}

void Listener::run()
{
    net::dispatch(acceptor_.get_executor(), beast::bind_front_handler(&Listener::accept, shared_from_this()));
}

void Listener::stop(std::function<void()> when_all_gone)
{
    net::post(acceptor_.get_executor(), [self = shared_from_this(), when_all_gone = std::move(when_all_gone)]() mutable {
        beast::error_code ignored;
        self->acceptor_.close(ignored);
        self->retry_.cancel();
        self->state_->go_away_all(std::move(when_all_gone));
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
    acceptor_.async_accept(connection_executor(), peer_, beast::bind_front_handler(&Listener::on_accept, shared_from_this()));
}

void Listener::on_accept(beast::error_code ec, tcp::socket socket)
{
    // Stopped: even a connection accepted just before must not start a session nobody closes.
    if (!acceptor_.is_open())
        return;
    if (ec) {
        log_line("accept: " + ec.message());
        return retry_.after_failure([self = shared_from_this()] { self->accept(); });
    }

    std::string peer = to_text(peer_);
    const net::ip::address network = network_of(peer_.address());
    // Only this strand adds sessions, so the room seen here is still free when the session takes it.
    const ServerOptions& options = state_->options();
    switch (state_->admission(network)) {
    case SharedState::Admission::admitted: {
        auto session = std::make_shared<Session>(std::move(socket), std::move(peer), state_);
        state_->add(session, network);
        session->run();
        break;
    }
    case SharedState::Admission::server_full:
        state_->stats().refused(Refusal::too_many_connections);
        log_line("refused " + peer + ": too many connections (limit " + std::to_string(options.max_connections) + ")");
        break;
    case SharedState::Admission::address_full:
        state_->stats().refused(Refusal::too_many_from_address);
        log_line("refused " + peer + ": too many connections from " + network_text(network) + " (limit "
            + std::to_string(options.max_connections_per_address) + ")");
        break;
    }
    accept();
}

void run_handlers(net::io_context& ioc)
{
    for (;;) {
        try {
            ioc.run();
            return;
        } catch (const std::exception& error) {
            log_line(std::string("a connection ended by an error: ") + error.what());
        }
    }
}

} // namespace tarnholt::server
