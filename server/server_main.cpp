// tarnholt-server: the game server. Players join a game by its number and move around a shared
// field; every message is answered by exactly one update. SIGINT or SIGTERM closes every
// connection with 1001 (going away) and exits 0 within the close timeout; a second signal during
// that stop ends the process at once.

#include "tarnholt/command_line.hpp"
#include "listener.hpp"
#include "log.hpp"
#include "metrics.hpp"
#include "status_log.hpp"
#include "tarnholt/protocol.hpp"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <sched.h>
#include <sys/resource.h>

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
  --threads N               threads serving the connections (default: one per core it may use)
  --max-message BYTES       largest message read; a larger one closes with 1009 (default 1024)
  --max-connections N       connections open at once; more are cut at once (default 1000)
  --max-per-address N       connections open at once from one IP address (default 64)
  --max-players N           players in one game; a join beyond closes with 1013 (default 1000)
  --handshake-timeout S     seconds for the opening handshake, and again for the game id (default 10)
  --close-timeout S         seconds a closing connection is given before it is cut (default 3)
  --write-timeout S         seconds a reply may make no progress before the connection ends (default 30)
  --keepalive S             idle seconds before TCP keep-alive probes a peer, 0 for none (default 60)
  --stats-interval S        seconds between status lines in the log, 0 for none (default 60)
  --metrics ADDR:PORT       serve Prometheus metrics over HTTP at /metrics (default: off)
  --help                    print this help and exit
  --version                 print the version and exit
)";

// One thread per core the server may run on. Under taskset, a cpuset or systemd's CPUAffinity=
// that is fewer than the machine has, and threads beyond it would only take turns on the same cores.
unsigned cores_allowed()
{
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (sched_getaffinity(0, sizeof cores, &cores) == 0)
        return static_cast<unsigned>(std::max(1, CPU_COUNT(&cores)));
    return std::max(1u, std::thread::hardware_concurrency());
}

struct Settings {
    net::ip::address address = net::ip::make_address_v4("127.0.0.1");
    std::uint16_t port = tarnholt::protocol::port;
    unsigned threads = cores_allowed();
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
    auto set_seconds = [](std::chrono::steady_clock::duration& timeout) {
        return [&timeout](std::string_view text) {
            double seconds = 0;
            if (!store(seconds, [](double s) { return s > 0 && s <= 86400; })(text))
                return false;
            timeout = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
            return true;
        };
    };
    auto set_keepalive = [&settings](std::string_view text) {
        // The kernel takes at most 32767 seconds of idle time.
        unsigned seconds = 0;
        if (!store(seconds, [](unsigned s) { return s <= 32767; })(text))
            return false;
        settings.server.keepalive_idle = std::chrono::seconds(seconds);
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
            {"--max-per-address", {"a positive number", store(settings.server.max_connections_per_address, positive)}},
            {"--max-players", {"a positive number", store(games.max_players_per_game, positive)}},
            {"--handshake-timeout", {"a number of seconds above 0, at most 86400", set_seconds(settings.server.handshake_timeout)}},
            {"--close-timeout", {"a number of seconds above 0, at most 86400", set_seconds(settings.server.close_timeout)}},
            {"--write-timeout", {"a number of seconds above 0, at most 86400", set_seconds(settings.server.write_timeout)}},
            {"--keepalive", {"a whole number of seconds from 0 to 32767", set_keepalive}},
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

// Every connection holds a descriptor: takes all the open files the system allows, and says so
// when that is still too few for --max-connections.
void raise_open_file_limit(std::size_t max_connections)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            getrlimit(RLIMIT_NOFILE, &limit);
    }
    // Beside the connections: the standard streams, the listening socket and the event loop's own.
    constexpr rlim_t reserved = 16;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < max_connections + reserved)
        server::log_line("warning: the open-file limit " + std::to_string(limit.rlim_cur) + " serves at most "
            + std::to_string(limit.rlim_cur > reserved ? limit.rlim_cur - reserved : 0)
            + " connections, fewer than --max-connections " + std::to_string(max_connections));
}

const char* signal_name(int signal)
{
    return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

} // namespace

int main(int argc, char** argv)
{
    const Settings settings = parse_settings(argc, argv);
    const tcp::endpoint endpoint(settings.address, settings.port);
    // A log whose reader went away must not end every game: the write fails instead.
    std::signal(SIGPIPE, SIG_IGN);

    net::io_context ioc(static_cast<int>(settings.threads));
    std::shared_ptr<server::Listener> listener;
    try {
        listener = std::make_shared<server::Listener>(ioc, settings.threads, endpoint, settings.server);
    } catch (const boost::system::system_error& error) {
        std::cerr << "tarnholt-server: cannot listen on " << endpoint << ": " << error.code().message() << '\n';
        return 1;
    }
    // Caught from before the first line that says the server is up, so that a signal sent on it
    // stops the server instead of killing it.
    std::shared_ptr<server::MetricsServer> metrics;
    std::shared_ptr<server::StatusLog> status_log;
    // The signals and the stop's own deadline share a strand: the last connection to go cancels
    // both from whichever thread ends it.
    const auto control = net::make_strand(ioc);
    net::signal_set signals(control, SIGINT, SIGTERM);
    net::steady_timer stop_deadline(control);
    auto on_second_signal = [](const boost::system::error_code& ec, int signal) {
        if (ec)
            return;
        server::log_line(std::string("stopping at once on ") + signal_name(signal));
        server::flush_log(std::chrono::milliseconds(100));
        // Ends as the signal ends a program that does not catch it.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    };
    signals.async_wait([&](const boost::system::error_code& ec, int signal) {
        if (ec)
            return;
        server::log_line(std::string("stopping on ") + signal_name(signal));
        signals.async_wait(on_second_signal);
        listener->stop([&] {
            net::post(control, [&] {
                signals.cancel();
                stop_deadline.cancel();
            });
        });
        if (metrics)
            metrics->stop();
        if (status_log)
            status_log->stop();
        // Every connection is cut by its own close deadline; this one only makes sure of it.
        stop_deadline.expires_after(settings.server.close_timeout + std::chrono::seconds(1));
        stop_deadline.async_wait([&](const boost::system::error_code timer_ec) {
            if (timer_ec)
                return;
            server::log_line("stop: " + std::to_string(listener->connection_count()) + " connections cut");
            ioc.stop();
        });
    });

    server::log_line("listening on " + to_text(listener->local_endpoint()) + " with "
        + std::to_string(settings.threads) + (settings.threads == 1 ? " thread" : " threads"));
    raise_open_file_limit(settings.server.max_connections);
    listener->run();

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
    if (settings.stats_interval > std::chrono::steady_clock::duration::zero()) {
        status_log = std::make_shared<server::StatusLog>(
            net::make_strand(ioc), settings.stats_interval, [listener] { return listener->stats(); });
        status_log->run();
    }

    std::vector<std::thread> threads;
    for (unsigned i = 1; i < settings.threads; ++i)
        threads.emplace_back([&ioc] { server::run_handlers(ioc); });
    server::run_handlers(ioc);
    for (std::thread& thread : threads)
        thread.join();

    server::log_line("stopped");
    // A standard error nobody reads must not hold the exit.
    server::flush_log(std::chrono::seconds(1));
    return 0;
}
