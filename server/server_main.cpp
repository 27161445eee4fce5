// tarnholt-server: the game server. Players join a game by its number and move around a shared
// field; every message is answered by exactly one update. SIGINT or SIGTERM closes every
// connection with 1001 (going away) and exits 0 within the close timeout; a second signal during
// that stop ends the process at once.

#include "agones_sdk.hpp"
#include "log.hpp"
#include "server.hpp"
#include "tarnholt/command_line.hpp"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>

#include <sched.h>
#include <unistd.h>

namespace {

namespace net = boost::asio;
namespace server = tarnholt::server;
namespace agones = tarnholt::server::agones;
namespace command_line = tarnholt::command_line;
using tcp = net::ip::tcp;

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

// glibc keeps up to seven freed pieces of each small size for every thread, outside the reach of
// malloc_trim. Those freed last, when a crowd or an attack leaves, lie high in the heap and hold
// pages the server would give back: a megabyte after an attack, a fifth of the server. The server
// allocates as connections open and close, not in play, so it keeps no such pieces. glibc reads
// that choice only as a program starts, hence one exec of itself. A GLIBC_TUNABLES set by whoever
// started the server is theirs and is kept.
void keep_no_freed_pieces_per_thread(char** argv)
{
    if (std::getenv("GLIBC_TUNABLES") != nullptr)
        return;
    std::error_code ec;
    // By its own path, not /proc/self/exe, which would name the process "exe" to ps and pkill.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || ::setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 0) != 0)
        return;
    ::execv(program.c_str(), argv);
    // Without /proc (a bare chroot), or with the program replaced since it started, the server
    // serves as it is, with the pieces kept.
    ::unsetenv("GLIBC_TUNABLES");
}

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

struct Settings {
    server::ServerSettings server;
    // Speak the Agones SDK, and how.
    bool agones = false;
    agones::Plan::Options plan;
};

Settings parse_settings(int argc, char** argv)
{
    using command_line::from_to;
    using command_line::positive;
    using command_line::store;
    Settings all;
    server::ServerSettings& settings = all.server;
    settings.threads = cores_allowed();
    server::Games::Options& games = settings.options.games;
    std::uint16_t port = settings.endpoint.port();

    auto set_address = [&settings](std::string_view text) {
        boost::system::error_code ec;
        settings.endpoint.address(net::ip::make_address(std::string(text), ec));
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
        settings.options.keepalive_idle = std::chrono::seconds(seconds);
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
    auto set_agones = [&all](std::string_view text) {
        all.agones = text == "yes";
        return text == "yes" || text == "no";
    };
    auto set_idle_shutdown = [&all](std::string_view text) {
        unsigned seconds = 0;
        if (!store(seconds, from_to(0u, 86400u))(text))
            return false;
        all.plan.idle_shutdown = std::chrono::seconds(seconds);
        return true;
    };

    const command_line::Program program{
        "tarnholt-server",
        "The Tarnholt game server. Players join a game by its number and move around a shared field.\n",
        {
            {"--bind", "ADDR", "address to listen on (default 127.0.0.1)", "an IPv4 or IPv6 address", set_address},
            {"--port", "N", "TCP port, 0 for any free one (default 50000)", "a port number from 0 to 65535",
                store(port, [](std::uint16_t) { return true; })},
            {"--step", "PX", "how far one move goes, in pixels (default 5)", "a positive number", store(games.step, positive)},
            {"--field", "W:H", "largest x and y a player reaches (default 1856:1016)", "two positive numbers as W:H", set_field},
            {"--moves-per-second", "N", "steps a player may walk per second on each axis, 0 for no limit (default 60)",
                "a number from 0 to 1000000", store(games.moves_per_second, from_to(0u, 1'000'000u))},
            {"--threads", "N", "threads serving the connections (default: one per core it may use)",
                "a number from 1 to 1024", store(settings.threads, from_to(1u, 1024u))},
            {"--max-message", "BYTES", "largest message read; a larger one closes with 1009 (default 1024)",
                "a positive number", store(settings.options.max_message_size, positive)},
            {"--max-connections", "N", "connections open at once; more are cut at once (default 1000)",
                "a positive number", store(settings.options.max_connections, positive)},
            {"--max-per-address", "N", "connections open at once from one IPv4 address or IPv6 /64 (default 64)",
                "a positive number", store(settings.options.max_connections_per_address, positive)},
            {"--max-players", "N", "players in one game; a join beyond closes with 1013 (default 1000)",
                "a positive number", store(games.max_players_per_game, positive)},
            {"--handshake-timeout", "S", "seconds for the opening handshake, and again for the game id (default 10)",
                "a number of seconds above 0, at most 86400", set_seconds(settings.options.handshake_timeout)},
            {"--close-timeout", "S", "seconds a closing connection is given before it is cut (default 3)",
                "a number of seconds above 0, at most 86400", set_seconds(settings.options.close_timeout)},
            {"--write-timeout", "S", "seconds a reply may make no progress before the connection ends (default 30)",
                "a number of seconds above 0, at most 86400", set_seconds(settings.options.write_timeout)},
            {"--keepalive", "S", "idle seconds before TCP keep-alive probes a peer, 0 for none (default 60)",
                "a whole number of seconds from 0 to 32767", set_keepalive},
            {"--stats-interval", "S", "seconds between status lines in the log, 0 for none (default 60)",
                "0, or a number of seconds from 0.1 to 86400", set_stats_interval},
            {"--metrics", "ADDR:PORT", "serve Prometheus metrics over HTTP at /metrics (default: off)",
                "an address and port as ADDR:PORT", set_metrics},
            {"--agones", "", "run as an Agones game server: speak the SDK to the sidecar at\n"
                "127.0.0.1:$AGONES_SDK_HTTP_PORT (9358 when unset) (default: off)", "yes or no", set_agones},
            {"--agones-idle-shutdown", "S", "with --agones: seconds with no player, after the last one left, before\n"
                "the server asks to be shut down; 0 for never (default 0)",
                "a whole number of seconds from 0 to 86400", set_idle_shutdown},
        },
    };
    command_line::parse_options(argc, argv, program);
    settings.endpoint.port(port);
    return all;
}

} // namespace

int main(int argc, char** argv)
{
    const Settings settings = parse_settings(argc, argv);
    const std::optional<tcp::endpoint> sidecar = agones::sidecar_from_environment();
    if (settings.agones && !sidecar) {
        std::cerr << "tarnholt-server: AGONES_SDK_HTTP_PORT is not a port number from 1 to 65535\n";
        return 2;
    }
    keep_no_freed_pieces_per_thread(argv);
    // A log whose reader went away must not end every game: the write fails instead.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        // Declared before the server, which it outlives, and started once the server has bound its
        // ports: a server that cannot listen tells the sidecar nothing.
        std::optional<agones::Sdk> sdk;
        server::Server server(settings.server);
        if (settings.agones)
            server.add(sdk.emplace(*sidecar, settings.plan));
        server.run();
    } catch (const server::Server::CannotListen& error) {
        std::cerr << "tarnholt-server: " << error.what() << '\n';
        return 1;
    }
    // A standard error nobody reads must not hold the exit.
    server::flush_log(std::chrono::seconds(1));
    return 0;
}
