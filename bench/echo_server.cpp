// The floor of the server rows: a bare Beast WebSocket server that answers every message with one
// message, keeping no game at all. It is an echo server in all but content: tarnholt-bots checks
// that each reply is an update for its game that names its own player, so each connection gets a
// welcome reply at the join and from then on its game's update, which lists every player who joined
// that game at the start position. Replies then list as many players as the game server's and are
// about as long while its players walk whole steps. Bots faster than the movement budget walk by
// fractions of a step, whose coordinates take more digits (at 100 bots as fast as replies come,
// 2.3 KB against these 1.2 KB): those bytes count against the game server. The update is written
// once at each join, never per reply, and players are never removed (the bots of a run stay to its
// end, and each run plays games of its own). Each reply goes out as one frame.
//
//   echo_server ADDRESS     listens on ADDRESS, port 50000, on one thread; ends on SIGINT or
//                           SIGTERM, or by itself after ten minutes

#include "tarnholt/protocol.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace protocol = tarnholt::protocol;
using tcp = net::ip::tcp;

constexpr auto lifetime_limit = std::chrono::minutes(10);
constexpr float start_x = 350;
constexpr float start_y = 250;

// One update per game. Each join replaces it with a longer one; replies in flight keep theirs alive.
using Update = std::shared_ptr<const std::string>;

class Games {
public:
    void join(std::uint32_t game_id, std::uint32_t player_id)
    {
        Update& update = updates_[game_id];
        auto longer = std::make_shared<std::string>(update ? *update : protocol::update_start(game_id));
        *longer += protocol::record_line({player_id, start_x, start_y});
        update = std::move(longer);
    }

    Update current(std::uint32_t game_id) { return updates_.at(game_id); }

private:
    std::map<std::uint32_t, Update> updates_;
};

class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, std::uint32_t player_id, Games& games)
        : ws_(std::move(socket)), player_id_(player_id), games_(games)
    {
    }

    void start()
    {
        ws_.next_layer().set_option(tcp::no_delay(true));
        // One reply, one frame, as the least a reply can cost.
        ws_.auto_fragment(false);
        ws_.async_accept(beast::bind_front_handler(&Session::on_accept, shared_from_this()));
    }

private:
    void on_accept(beast::error_code ec)
    {
        if (!ec)
            ws_.async_read(buffer_, beast::bind_front_handler(&Session::on_join, shared_from_this()));
    }

    void on_join(beast::error_code ec, std::size_t)
    {
        if (ec)
            return;
        const std::optional<std::uint32_t> game_id = protocol::parse_join_request(beast::buffers_to_string(buffer_.data()));
        buffer_.consume(buffer_.size());
        if (!game_id)
            return;
        game_id_ = *game_id;
        games_.join(game_id_, player_id_);
        reply_ = std::make_shared<const std::string>(protocol::welcome_reply(player_id_, start_x, start_y));
        ws_.async_write(net::buffer(*reply_), beast::bind_front_handler(&Session::on_written, shared_from_this()));
    }

    void on_written(beast::error_code ec, std::size_t)
    {
        if (!ec)
            ws_.async_read(buffer_, beast::bind_front_handler(&Session::on_message, shared_from_this()));
    }

    void on_message(beast::error_code ec, std::size_t)
    {
        if (ec)
            return;
        buffer_.consume(buffer_.size());
        reply_ = games_.current(game_id_);
        ws_.async_write(net::buffer(*reply_), beast::bind_front_handler(&Session::on_written, shared_from_this()));
    }

    beast::websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
    const std::uint32_t player_id_;
    Games& games_;
    std::uint32_t game_id_ = 0;
    Update reply_;
};

void accept_next(tcp::acceptor& acceptor, std::uint32_t& next_player_id, Games& games)
{
    acceptor.async_accept([&acceptor, &next_player_id, &games](beast::error_code ec, tcp::socket socket) {
        if (ec)
            return;
        std::make_shared<Session>(std::move(socket), next_player_id++, games)->start();
        accept_next(acceptor, next_player_id, games);
    });
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: echo_server ADDRESS\n");
        return 2;
    }
    net::io_context ioc(1);
    tcp::acceptor acceptor(ioc);
    try {
        const tcp::endpoint endpoint(net::ip::make_address(argv[1]), protocol::port);
        acceptor.open(endpoint.protocol());
        acceptor.set_option(net::socket_base::reuse_address(true));
        acceptor.bind(endpoint);
        acceptor.listen();
    } catch (const boost::system::system_error& error) {
        std::fprintf(stderr, "echo_server: cannot listen on %s: %s\n", argv[1], error.what());
        return 1;
    }
    std::uint32_t next_player_id = 1;
    Games games;
    accept_next(acceptor, next_player_id, games);

    net::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&ioc](beast::error_code, int) { ioc.stop(); });
    net::steady_timer lifetime(ioc, lifetime_limit);
    lifetime.async_wait([&ioc](beast::error_code) { ioc.stop(); });
    ioc.run();
}
