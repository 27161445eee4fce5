// A TCP socket that tells its owner before every read, write and teardown the WebSocket stream
// above it starts, and that gives the stream first what was read before it took over. When the stream fails a connection by itself (a close frame from the peer, a
// protocol error) it writes its close frame and waits for the peer's end of the stream without
// any timer and without telling anyone; this is the one place where that shows.
//
// It also says how much of the last write the kernel took as it began: a write is tried at once
// (as Asio itself would, speculatively), and only what the kernel does not take waits for the
// socket. Its completion still comes later, never from within the call that began it.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <string>
#include <utility>

namespace tarnholt::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;

class TransportWatcher {
public:
    // Called on the connection's executor as an operation on the socket begins.
    virtual void before_transport(bool write) = 0;

protected:
    ~TransportWatcher() = default;
};

class WatchedSocket {
public:
    using executor_type = tcp::socket::executor_type;
    using next_layer_type = tcp::socket;

    WatchedSocket(tcp::socket&& socket, TransportWatcher& watcher)
        : socket_(std::move(socket))
        , watcher_(&watcher)
    {
        // A write tried at once must not block: what does not fit waits for the socket instead.
        boost::system::error_code ignored;
        socket_.non_blocking(true, ignored);
    }

    executor_type get_executor() { return socket_.get_executor(); }
    tcp::socket& next_layer() { return socket_; }
    const tcp::socket& next_layer() const { return socket_; }

    void before_teardown() { watcher_->before_transport(false); }

    // Bytes read from the socket before the stream took it over (a frame that came with the
    // opening handshake): the stream's next reads take them before anything from the socket.
    void put_back(net::const_buffer bytes) { unread_.assign(static_cast<const char*>(bytes.data()), bytes.size()); }

    template <class MutableBuffers, class Handler>
    void async_read_some(const MutableBuffers& buffers, Handler&& handler)
    {
        watcher_->before_transport(false);
        if (unread_.empty())
            return socket_.async_read_some(buffers, std::forward<Handler>(handler));
        const std::size_t taken = net::buffer_copy(buffers, net::buffer(unread_));
        unread_.erase(0, taken);
        if (unread_.empty())
            std::string().swap(unread_);
        // Completed as a read from the socket would be, never from within this call: an empty
        // read finishes without a system call.
        socket_.async_read_some(net::mutable_buffer(), boost::beast::bind_handler(std::forward<Handler>(handler), boost::system::error_code(), taken));
    }

    template <class ConstBuffers, class Handler>
    void async_write_some(const ConstBuffers& buffers, Handler&& handler)
    {
        watcher_->before_transport(true);
        boost::system::error_code ec;
        const std::size_t written = socket_.write_some(buffers, ec);
        if (ec == net::error::would_block || ec == net::error::try_again) {
            taken_at_once_ = 0;
            socket_.async_write_some(buffers, std::forward<Handler>(handler));
            return;
        }
        taken_at_once_ = ec ? 0 : written;
        // Completed as Asio completes a write it did at once: an empty write finishes without a
        // system call, and its operation's memory is recycled like every read's. A post would
        // allocate anew for each reply while a turn's replies wait to complete.
        socket_.async_write_some(net::const_buffer(), boost::beast::bind_handler(std::forward<Handler>(handler), ec, written));
    }

    // The bytes the kernel took of the last write as it began. A write of a long frame is only
    // its first piece (Asio hands at most 64 KiB to each), so this says nothing of the rest.
    std::size_t taken_at_once() const { return taken_at_once_; }

private:
    tcp::socket socket_;
    TransportWatcher* watcher_;
    std::string unread_;
    std::size_t taken_at_once_ = 0;
};

// Found by the WebSocket stream through argument-dependent lookup.
template <class Handler>
void async_teardown(boost::beast::role_type role, WatchedSocket& socket, Handler&& handler)
{
    socket.before_teardown();
    boost::beast::websocket::async_teardown(role, socket.next_layer(), std::forward<Handler>(handler));
}

} // namespace tarnholt::server
