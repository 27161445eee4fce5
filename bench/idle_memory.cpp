// What an idle player costs the server: the growth of the server's resident memory when this many
// connections have joined a game, each played one exchange and then sits idle, divided by their
// number. Sockets' kernel buffers are not the server's memory and are not counted.
//
//   idle_memory HOST PID COUNT    needs tarnholt-server with process id PID on HOST, port 50000,
//                                 admitting COUNT connections in one game
//
// Prints "memory.idle_connection BYTES".

#include "tarnholt/protocol.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace protocol = tarnholt::protocol;
using tcp = net::ip::tcp;

namespace {

long resident_bytes(const std::string& pid)
{
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmRSS:"))
            return std::stol(line.substr(6)) * 1024;
    return -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: idle_memory HOST PID COUNT\n");
        return 2;
    }
    const std::string pid = argv[2];
    const int count = std::stoi(argv[3]);
    net::io_context ioc;
    const auto endpoints = tcp::resolver(ioc).resolve(argv[1], protocol::port_text);
    const std::string join = protocol::join_request(9000 + static_cast<std::uint32_t>(getpid() % 1000));

    const long before = resident_bytes(pid);
    std::vector<std::unique_ptr<beast::websocket::stream<tcp::socket>>> players;
    beast::flat_buffer buffer;
    for (int i = 0; i < count; ++i) {
        auto& ws = *players.emplace_back(std::make_unique<beast::websocket::stream<tcp::socket>>(ioc));
        net::connect(ws.next_layer(), endpoints);
        ws.handshake(argv[1], protocol::target);
        ws.write(net::buffer(join));
        ws.read(buffer);
        buffer.consume(buffer.size());
    }
    // One exchange each, so every buffer a reply takes has been taken, and later let go of.
    for (auto& ws : players) {
        ws->write(net::buffer(std::string_view("up")));
        ws->read(buffer);
        buffer.consume(buffer.size());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const long after = resident_bytes(pid);
    if (before < 0 || after < 0) {
        std::fprintf(stderr, "idle_memory: no process %s\n", pid.c_str());
        return 1;
    }
    std::printf("memory.idle_connection %.0f\n", static_cast<double>(after - before) / count);
}
