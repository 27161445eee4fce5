// The metrics endpoint: plain HTTP, GET /metrics answers with the Prometheus text, anything else
// with an error. It cannot hold the games up: every connection has a deadline, a request is read
// only up to a small limit, few connections are served at once, and all of them take turns on one
// strand, so scrapes never use more than one thread between them.
#pragma once

#include "accept_retry.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <string>

namespace tarnholt::server {

class MetricsConnection;

class MetricsServer : public std::enable_shared_from_this<MetricsServer> {
public:
    struct Limits {
        // For reading the request and writing the answer together.
        std::chrono::steady_clock::duration deadline = std::chrono::seconds(5);
        std::size_t max_connections = 8;
        // Headers included; a GET carries no body.
        std::uint32_t max_request = 4096;
    };

    // Binds and listens at once; throws boost::system::system_error when it cannot. `text` makes
    // the answer's body for each scrape.
    MetricsServer(boost::asio::io_context& ioc, const boost::asio::ip::tcp::endpoint& endpoint,
        std::function<std::string()> text, Limits limits);

    boost::asio::ip::tcp::endpoint local_endpoint() const;

    void run();

    // Stops accepting and cuts every open connection; callable from any thread.
    void stop();

private:
    friend class MetricsConnection;

    void accept();

    boost::asio::strand<boost::asio::io_context::executor_type> strand_;
    boost::asio::ip::tcp::acceptor acceptor_;
    AcceptRetry retry_;
    const std::function<std::string()> text_;
    const Limits limits_;
    // Touched on the strand only.
    std::list<std::weak_ptr<MetricsConnection>> connections_;
};

} // namespace tarnholt::server
