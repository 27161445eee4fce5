/*
 * Answers HTTP requests, one per connection, with the acceptor, the retry and every connection on
 * one strand, so the list of connections needs no lock. accept() starts a connection for each
 * socket and then calls itself again; the connection reads, answers and shuts down its sending
 * side. Each connection shares ownership of the server, which holds it only weakly: what keeps it
 * alive is the handler of its pending read or write.
 */
#include "metrics.hpp"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tarnholt::server {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// One scrape: a request read within the limits, one answer, then the connection closes.
class MetricsConnection : public std::enable_shared_from_this<MetricsConnection> {
public:
    MetricsConnection(tcp::socket&& socket, std::shared_ptr<MetricsServer> server)
        : stream_(std::move(socket))
        , server_(std::move(server))
        , buffer_(server_->limits_.max_request)
    {
        // The parser's limit on headers, beside the buffer's limit on the bytes it holds.
        parser_.header_limit(server_->limits_.max_request);
    }

    void run()
    {
        // Set once and not renewed before the write: a request that took 4 of 5 seconds to arrive
        // leaves 1 for the answer.
        stream_.expires_after(server_->limits_.deadline);
        http::async_read(stream_, buffer_, parser_,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    // Called on the strand.
    void cut() { stream_.close(); }

private:
    void on_read(beast::error_code ec)
    {
        // A request that is too big, malformed or too slow gets no answer.
        if (ec)
            return cut();
        const http::request<http::empty_body>& request = parser_.get();
        const std::string_view target = request.target();
        // Without a '?', find() gives npos and the whole target is kept; "/metrics?x=1" becomes
        // "/metrics".
        const std::string_view path = target.substr(0, target.find('?'));

        response_.version(request.version());
        response_.keep_alive(false);
        response_.set(http::field::server, "tarnholt-server");
        if (path != "/metrics") {
            response_.result(http::status::not_found);
            response_.set(http::field::content_type, "text/plain; charset=utf-8");
            response_.body() = "not found: only /metrics is served here\n";
        } else if (request.method() != http::verb::get) {
            response_.result(http::status::method_not_allowed);
            response_.set(http::field::allow, "GET");
            response_.set(http::field::content_type, "text/plain; charset=utf-8");
            response_.body() = "only GET\n";
        } else {
            response_.result(http::status::ok);
            response_.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
            // Runs on the strand, so two scrapes never call it at once.
            response_.body() = server_->text_();
        }
        // Sets Content-Length from the body, so it must follow the last change to it.
        response_.prepare_payload();
        // The write refers to response_ until it is done; the captured self keeps it alive, and
        // the socket closes once that last reference goes.
        http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code, std::size_t) {
            beast::error_code ignored;
            self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        });
    }

    beast::tcp_stream stream_;
    // Declared before buffer_, whose size is read through it during construction.
    std::shared_ptr<MetricsServer> server_;
    beast::flat_buffer buffer_;
    http::request_parser<http::empty_body> parser_;
    http::response<http::string_body> response_;
};

MetricsServer::MetricsServer(net::io_context& ioc, const tcp::endpoint& endpoint, std::function<std::string()> text,
    Limits limits)
    : strand_(net::make_strand(ioc))
    , acceptor_(strand_)
    , retry_(strand_)
    , text_(std::move(text))
    , limits_(limits)
{
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
}

tcp::endpoint MetricsServer::local_endpoint() const
{
    return acceptor_.local_endpoint();
}

void MetricsServer::run()
{
    net::dispatch(strand_, [self = shared_from_this()] { self->accept(); });
}

void MetricsServer::stop()
{
    // The acceptor closes first, so an accept handler that runs later sees it closed and starts
    // nothing.
    net::post(strand_, [self = shared_from_this()] {
        beast::error_code ignored;
        self->acceptor_.close(ignored);
        self->retry_.cancel();
        for (const std::weak_ptr<MetricsConnection>& connection : self->connections_)
            if (const std::shared_ptr<MetricsConnection> open = connection.lock())
                open->cut();
        self->connections_.clear();
    });
}

void MetricsServer::accept()
{
    // The accepted socket takes this strand as its executor, which puts the connection's own
    // handlers there too.
    acceptor_.async_accept(strand_, [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        // Comes before the error check: closing the acceptor ends the pending accept with an
        // error, which must not be retried.
        if (!self->acceptor_.is_open())
            return;
        if (ec)
            return self->retry_.after_failure([self] { self->accept(); });
        // Beyond the limit a connection is closed unanswered: the socket goes out of scope.
        self->connections_.remove_if([](const std::weak_ptr<MetricsConnection>& c) { return c.expired(); });
        // Counted after the finished ones are removed: of 8 listed with 3 expired, 5 remain and a
        // limit of 8 lets this one in.
        if (self->connections_.size() < self->limits_.max_connections) {
            auto connection = std::make_shared<MetricsConnection>(std::move(socket), self);
            self->connections_.push_back(connection);
            connection->run();
        }
        self->accept();
    });
}

} // namespace tarnholt::server
