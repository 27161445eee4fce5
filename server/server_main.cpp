// tarnholt-server: the game server. Players join a game by its number and move around a shared
// field; every message is answered by exactly one update. SIGINT or SIGTERM closes every
// connection with 1001 (going away) and exits 0.

#include "tarnholt/command_line.hpp"
#include "listener.hpp"
#include "log.hpp"
#include "tarnholt/protocol.hpp"

#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <sstream>
#include <thread>
#include <vector>

namespace {

namespace net = boost::asio;
namespace server = tarnholt::server;
namespace command_line = tarnholt::command_line;
using tcp = net::ip::tcp;

constexpr char usage[] = R"(Usage: tarnholt-server [options]
The Tarnholt game server. Players join a game by its number and move around a shared field.

Options:
  --bind ADDR               address to listen on (default 127.0.0.1)
  --port N                  TCP port, 0 for any free one (default 50000)
  --step PX                 how far one move goes, in pixels (default 5)
  --field W:H               largest x and y a player reaches (default 1856:1016)
  --moves-per-second N      steps a player may walk per second on each axis, 0 for no limit (default 60)
  --threads N               threads serving the connections (default: one per core)
  --max-message BYTES       largest message read; a larger one closes with 1009 (default 1024)
  --max-connections N       connections open at once; more are cut at once (default 1000)
  --max-players N           players in one game; a join beyond closes with 1013 (default 1000)
  --handshake-timeout S     seconds to finish the opening or closing handshake (default 10)
  --help                    print this help and exit
)";

struct Settings {
    net::ip::address address = net::ip::make_address_v4("127.0.0.1");
    std::uint16_t port = tarnholt::protocol::port;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    server::ServerOptions server;
};

Settings parse_settings(int argc, char** argv)
{
    using command_line::positive;
    using command_line::store;
    Settings settings;
    server::Games::Options& games = settings.server.games;

    auto set_address = [&settings](std::string_view text) {
        boost::system::error_code ec;
        settings.address = net::ip::make_address(std::string(text), ec);
        return !ec;
    };
    auto set_field = [&games](std::string_view text) {
        const std::size_t colon = text.find(':');
        return colon != std::string_view::npos && store(games.field_width, positive)(text.substr(0, colon))
            && store(games.field_height, positive)(text.substr(colon + 1));
    };
    auto set_handshake_timeout = [&settings](std::string_view text) {
        double seconds = 0;
        if (!store(seconds, [](double s) { return s > 0 && s <= 86400; })(text))
            return false;
        settings.server.handshake_timeout
            = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
        return true;
    };

    command_line::parse_options(argc, argv, "tarnholt-server", usage,
        {
            {"--bind", {"an IPv4 or IPv6 address", set_address}},
            {"--port", {"a port number from 0 to 65535", store(settings.port, [](std::uint16_t) { return true; })}},
            {"--step", {"a positive number", store(games.step, positive)}},
            {"--field", {"two positive numbers as W:H", set_field}},
            {"--moves-per-second", {"a number from 0 to 1000000", store(games.moves_per_second, [](unsigned n) { return n <= 1'000'000; })}},
            {"--threads", {"a number from 1 to 1024", store(settings.threads, [](unsigned n) { return n >= 1 && n <= 1024; })}},
            {"--max-message", {"a positive number", store(settings.server.max_message_size, positive)}},
            {"--max-connections", {"a positive number", store(settings.server.max_connections, positive)}},
            {"--max-players", {"a positive number", store(games.max_players_per_game, positive)}},
            {"--handshake-timeout", {"a number of seconds above 0, at most 86400", set_handshake_timeout}},
        });
    return settings;
}

std::string to_text(const tcp::endpoint& endpoint)
{
    std::ostringstream text;
    text << endpoint;
    return text.str();
}

} // namespace

int main(int argc, char** argv)
{
    const Settings settings = parse_settings(argc, argv);
    const tcp::endpoint endpoint(settings.address, settings.port);

    net::io_context ioc(static_cast<int>(settings.threads));
    std::shared_ptr<server::Listener> listener;
    try {
        listener = std::make_shared<server::Listener>(ioc, settings.threads, endpoint, settings.server);
    } catch (const boost::system::system_error& error) {
        std::cerr << "tarnholt-server: cannot listen on " << endpoint << ": " << error.code().message() << '\n';
        return 1;
    }
    server::log_line("listening on " + to_text(listener->local_endpoint()) + " with "
        + std::to_string(settings.threads) + (settings.threads == 1 ? " thread" : " threads"));
    listener->run();

    net::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&listener](const boost::system::error_code& ec, int signal) {
        if (ec)
            return;
        server::log_line(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
        listener->stop();
    });

    std::vector<std::thread> threads;
    for (unsigned i = 1; i < settings.threads; ++i)
        threads.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
    for (std::thread& thread : threads)
        thread.join();

    server::log_line("stopped");
    return 0;
}
