// Accepts connections and hands each one to a session of its own.
#pragma once

#include "accept_retry.hpp"
#include "shared_state.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>

#include <functional>
#include <memory>

namespace tarnholt::server {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class Listener : public std::enable_shared_from_this<Listener> {
public:
    // Binds and listens at once, so the caller knows the endpoint works (port 0 picks a free one);
    // throws boost::system::system_error when it cannot. `threads` is how many threads run `ioc`.
    Listener(net::io_context& ioc, unsigned threads, const tcp::endpoint& endpoint, std::shared_ptr<SharedState> state);

    tcp::endpoint local_endpoint() const;

    void run();

    // Stops accepting and closes every connection with 1001 (going away); callable from any
    // thread. `when_all_gone` runs once the last connection is gone, on the thread that ends it;
    // the io_context then runs out of the listener's work.
    void stop(std::function<void()> when_all_gone = {});

private:
    void accept();
    void on_accept(beast::error_code ec, tcp::socket socket);

    // Where each connection's handlers run: a strand of its own when several threads run them, so
    // that one session's handlers never overlap; the io_context itself when one thread does, which
    // spares every handler the strand's queue and lock.
    net::any_io_executor connection_executor();

    net::io_context& ioc_;
    const bool one_thread_;
    tcp::acceptor acceptor_;
    // The peer of the connection being accepted, as accept itself gives it: no call to ask again.
    tcp::endpoint peer_;
    AcceptRetry retry_;
    std::shared_ptr<SharedState> state_;
};

// Runs `ioc` until it runs out of work. An exception out of a handler is logged and run again:
// it ends the connection whose handler threw (its last reference goes with the handler), never
// the process.
void run_handlers(net::io_context& ioc);

} // namespace tarnholt::server
