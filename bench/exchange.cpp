// One exchange of the game loop, send_message("up") then update_game_state(), in wall nanoseconds,
// against a running game server, with the client's log lines going to /dev/null. Its floor is a
// bare Beast client on the same server that writes "up" and reads the whole reply, parsing
// nothing. Two games: the player alone (a 1-record update), and 400 players (a 400-record update,
// some 5 KiB) of whom 398 joined and stay idle. Each figure is the median exchange; the 99th
// percentile and the slowest are reported too, since a stall of 40 ms (a delayed ACK against
// Nagle's algorithm, when a side leaves TCP_NODELAY off) would show there. On a busy machine the
// slowest exchange also catches the scheduler's pauses; a stall caused by TCP recurs and lifts the
// 99th percentile.
//
//   exchange HOST      needs tarnholt-server on HOST, port 50000, and a display for the client's window
//
// Prints "exchange.RECORDS.figure NS" and ".floor NS", and the same for "exchange.RECORDS.p99" and
// "exchange.RECORDS.slowest".

#include "game_client.hpp"
#include "measure.hpp"
#include "tarnholt/protocol.hpp"

#include <boost/asio/connect.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace protocol = tarnholt::protocol;
using tcp = net::ip::tcp;
using namespace tarnholt::bench;

namespace {

constexpr int rounds = 20;
constexpr int exchanges_per_round = 50;

// A bare Beast client that has joined a game, as the client does, down to TCP_NODELAY.
class BareClient {
public:
    BareClient(net::io_context& ioc, const std::string& host, std::uint32_t game_id) : ws_(ioc)
    {
        const tcp::endpoint endpoint = net::connect(ws_.next_layer(), tcp::resolver(ioc).resolve(host, protocol::port_text));
        ws_.next_layer().set_option(tcp::no_delay(true));
        ws_.handshake(host + ":" + std::to_string(endpoint.port()), protocol::target);
        ws_.write(net::buffer(protocol::join_request(game_id)));
        ws_.read(buffer_);
    }

    void exchange()
    {
        buffer_.consume(buffer_.size());
        ws_.write(net::buffer(std::string_view("up")));
        ws_.read(buffer_);
    }

private:
    beast::websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
};

// The client, joined to `game_id` on `host`.
void join(tarnholt::GameClient& client, const std::string& host, std::uint32_t game_id)
{
    std::string program = "exchange";
    std::string host_option = "--hostname=" + host;
    std::string game_option = "--id=" + std::to_string(game_id);
    char* argv[] = {program.data(), host_option.data(), game_option.data(), nullptr};
    client.parse_config(3, argv);
    if (client.connect_to_server() != 0)
        std::exit(1);
}

// Times each of a round of exchanges on its own, onto `times`.
template <class Exchange>
void add_round(std::vector<double>& times, Exchange exchange)
{
    for (int i = 0; i < exchanges_per_round; ++i) {
        const Clock::time_point start = Clock::now();
        exchange();
        times.push_back(elapsed_ns(start));
    }
}

void measure(std::FILE* results, const std::string& name, tarnholt::GameClient& client, BareClient& bare)
{
    std::vector<double> figures;
    std::vector<double> floors;
    for (int round = 0; round < rounds; ++round) {
        add_round(figures, [&client] {
            if (client.send_message("up") + client.update_game_state() != 0)
                std::exit(1);
        });
        add_round(floors, [&bare] { bare.exchange(); });
    }
    for (const auto& [statistic, fraction] : {std::pair{"", 0.5}, {".p99", 0.99}, {".slowest", 1.0}})
        report(results, name + statistic, FigureAndFloor{percentile(figures, fraction), percentile(floors, fraction)});
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: exchange HOST\n");
        return 2;
    }
    const std::string host = argv[1];
    std::FILE* results = divert_standard_output("/dev/null");
    net::io_context ioc;

    {
        tarnholt::GameClient client;
        join(client, host, 1001);
        BareClient bare(ioc, host, 1002);
        measure(results, "exchange.1", client, bare);
    }
    {
        constexpr std::uint32_t crowded_game = 1003;
        std::deque<BareClient> idle_players;
        for (int i = 0; i < 398; ++i)
            idle_players.emplace_back(ioc, host, crowded_game);
        tarnholt::GameClient client;
        join(client, host, crowded_game);
        BareClient bare(ioc, host, crowded_game);
        measure(results, "exchange.400", client, bare);
    }
}
