// The movement budget seen from outside: a player who sends "right" a thousand times a second for
// a quarter of a second, never waiting for a reply, against a server with the default budget, which
// answers such commands at its own pace. The figure is how many steps it walked by its last reply;
// the floor is what the budget allows in the time from its first command to that reply (the burst
// of 4 steps and 60 a second).
//
//   pipelined_moves HOST    needs tarnholt-server on HOST, port 50000, with its default step and budget
//
// Prints "budget.steps.figure STEPS" and "budget.steps.floor STEPS".

#include "tarnholt/protocol.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <cstdio>
#include <string>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace protocol = tarnholt::protocol;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto sending_time = std::chrono::milliseconds(250);
constexpr auto interval = std::chrono::milliseconds(1);
constexpr float start_x = 350;
constexpr float step = 5;
constexpr double steps_per_second = 60;
constexpr double burst_steps = 4;

struct Run {
    beast::websocket::stream<tcp::socket>& ws;
    net::steady_timer timer;
    Clock::time_point first_sent;
    Clock::time_point last_received;
    long sent = 0;
    long received = 0;
    bool writing = false;
    bool done_sending = false;
    beast::flat_buffer buffer;
    std::string last_reply;

    // Writes every command that is due, one write at a time.
    void write_due()
    {
        const long due = done_sending ? sent : (Clock::now() - first_sent) / interval + 1;
        if (writing || sent >= due)
            return;
        writing = true;
        ws.async_write(net::buffer("right", 5), [this](beast::error_code ec, std::size_t) {
            writing = false;
            if (ec)
                return;
            ++sent;
            write_due();
            finish_when_answered();
        });
    }

    // Every command sent and answered: the read still waiting would wait for ever.
    void finish_when_answered()
    {
        if (done_sending && !writing && received == sent) {
            beast::error_code ignored;
            ws.next_layer().cancel(ignored);
        }
    }

    void tick()
    {
        done_sending = Clock::now() - first_sent >= sending_time;
        write_due();
        if (done_sending)
            return finish_when_answered();
        timer.expires_after(interval);
        timer.async_wait([this](beast::error_code ec) {
            if (!ec)
                tick();
        });
    }

    void read()
    {
        ws.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            if (ec)
                return;
            last_received = Clock::now();
            ++received;
            last_reply = beast::buffers_to_string(buffer.cdata());
            buffer.consume(buffer.size());
            read();
            finish_when_answered();
        });
    }
};

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: pipelined_moves HOST\n");
        return 2;
    }
    net::io_context ioc;
    beast::websocket::stream<tcp::socket> ws(ioc);
    net::connect(ws.next_layer(), tcp::resolver(ioc).resolve(argv[1], protocol::port_text));
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.handshake(argv[1], protocol::target);
    ws.write(net::buffer(protocol::join_request(7000 + static_cast<std::uint32_t>(getpid() % 1000))));
    beast::flat_buffer welcome;
    ws.read(welcome);

    Run run{ws, net::steady_timer(ioc), Clock::now(), {}, 0, 0, false, false, {}, {}};
    run.tick();
    run.read();
    ioc.run();

    const std::size_t colon = run.last_reply.rfind(':');
    const std::size_t paren = run.last_reply.rfind(')', colon);
    if (run.received != run.sent || colon == std::string::npos || paren == std::string::npos) {
        std::fprintf(stderr, "pipelined_moves: %ld replies to %ld commands, the last \"%s\"\n", run.received, run.sent,
            run.last_reply.c_str());
        return 1;
    }
    const float x = std::stof(run.last_reply.substr(paren + 1, colon - paren - 1));
    const double seconds = std::chrono::duration<double>(run.last_received - run.first_sent).count();
    std::printf("budget.steps.figure %.2f\nbudget.steps.floor %.2f\nbudget.commands %ld\n", (x - start_x) / step,
        burst_steps + steps_per_second * seconds, run.sent);
}
