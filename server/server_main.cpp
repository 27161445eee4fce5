// tarnholt-server: the game server. Players join a game by its number and move around a shared
// field; every message is answered by exactly one update. SIGINT or SIGTERM closes every
// connection with 1001 (going away) and exits 0.

#include "tarnholt/command_line.hpp"
#include "listener.hpp"
#include "log.hpp"
#include "metrics.hpp"
#include "status_log.hpp"
#include "tarnholt/protocol.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>
#include <optional>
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
  --stats-interval S        seconds between status lines in the log, 0 for none (default 60)
  --metrics ADDR:PORT       serve Prometheus metrics over HTTP at /metrics (default: off)
  --help                    print this help and exit
  --version                 print the version and exit
)";

struct Settings {
    net::ip::address address = net::ip::make_address_v4("127.0.0.1");
    std::uint16_t port = tarnholt::protocol::port;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    server::ServerOptions server;
    std::chrono::steady_clock::duration stats_interval = std::chrono::seconds(60);
    std::optional<tcp::endpoint> metrics;
};

// Seconds, fractions allowed: 0 for none, else from a tenth (a log with more lines than that says
// nothing) to a day.
std::optional<std::chrono::steady_clock::duration> parse_interval(std::string_view text)
{
    const std::optional<double> seconds = command_line::parse_number<double>(text);
    if (!seconds || !(*seconds == 0 || (*seconds >= 0.1 && *seconds <= 86400)))
        return std::nullopt;
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(*seconds));
}

// "127.0.0.1:9100" or "[::1]:9100".
std::optional<tcp::endpoint> parse_endpoint(std::string_view text)
{
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view address = text.substr(0, colon);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
        address = address.substr(1, address.size() - 2);
    boost::system::error_code ec;
    const net::ip::address parsed = net::ip::make_address(std::string(address), ec);
    const std::optional<std::uint16_t> port = command_line::parse_number<std::uint16_t>(text.substr(colon + 1));
    if (ec || !port)
        return std::nullopt;
    return tcp::endpoint(parsed, *port);
}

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
    auto set_stats_interval = [&settings](std::string_view text) {
        const auto seconds = parse_interval(text);
        settings.stats_interval = seconds.value_or(settings.stats_interval);
        return seconds.has_value();
    };
    auto set_metrics = [&settings](std::string_view text) {
        settings.metrics = parse_endpoint(text);
        return settings.metrics.has_value();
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
            {"--stats-interval", {"0, or a number of seconds from 0.1 to 86400", set_stats_interval}},
            {"--metrics", {"an address and port as ADDR:PORT", set_metrics}},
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

    std::shared_ptr<server::MetricsServer> metrics;
    if (settings.metrics) {
        try {
            metrics = std::make_shared<server::MetricsServer>(ioc, *settings.metrics,
                [listener] { return server::prometheus_text(listener->stats()); }, server::MetricsServer::Limits{});
        } catch (const boost::system::system_error& error) {
            std::cerr << "tarnholt-server: cannot serve metrics on " << *settings.metrics << ": "
                      << error.code().message() << '\n';
            return 1;
        }
        server::log_line("metrics on http://" + to_text(metrics->local_endpoint()) + "/metrics");
        metrics->run();
    }
    std::shared_ptr<server::StatusLog> status_log;
    if (settings.stats_interval > std::chrono::steady_clock::duration::zero()) {
        status_log = std::make_shared<server::StatusLog>(
            net::make_strand(ioc), settings.stats_interval, [listener] { return listener->stats(); });
        status_log->run();
    }

    net::signal_set signals(ioc, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
        if (ec)
            return;
        server::log_line(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM"));
        listener->stop();
        if (metrics)
            metrics->stop();
        if (status_log)
            status_log->stop();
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
