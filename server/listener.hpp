// Accepts connections and hands each one to a session of its own.
#pragma once

#include "shared_state.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

#include <memory>

namespace tarnholt::server {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class Listener : public std::enable_shared_from_this<Listener> {
public:
    // Binds and listens at once, so the caller knows the endpoint works (port 0 picks a free one);
    // throws boost::system::system_error when it cannot.
    Listener(net::io_context& ioc, const tcp::endpoint& endpoint, const ServerOptions& options);

    tcp::endpoint local_endpoint() const;

    void run();

    // Stops accepting and closes every connection with 1001 (going away); callable from any
    // thread. The io_context then runs out of work once the last connection is gone.
    void stop();

private:
    void accept();
    void on_accept(beast::error_code ec, tcp::socket socket);

    net::io_context& ioc_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_timer_;
    std::shared_ptr<SharedState> state_;
};

} // namespace tarnholt::server
