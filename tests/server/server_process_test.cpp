// The real binaries: their command lines, the server's log, and how it stops on a signal.

#include "table.hpp"
#include "test_client.hpp"

#include <boost/asio/read.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <initializer_list>
#include <sstream>
#include <source_location>
#include <string>
#include <vector>

extern char** environ;

namespace {

using namespace tarnholt::test;

// The time a log line starts with when standard error is not the journal: 2025-03-01T14:05:09.042Z
// and a space, in which every 9 stands for a digit.
constexpr std::string_view log_stamp_pattern = "9999-99-99T99:99:99.999Z ";

bool starts_with_log_stamp(std::string_view line)
{
    if (line.size() < log_stamp_pattern.size())
        return false;
    for (std::size_t i = 0; i < log_stamp_pattern.size(); ++i)
        if (log_stamp_pattern[i] == '9' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != log_stamp_pattern[i])
            return false;
    return true;
}

// A program running with its standard output and standard error captured. Every wait is bounded;
// a program still running at the end is killed. `stderr_is_journal` sets JOURNAL_STREAM to the
// captured standard error, as systemd does for the journal.
class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> arguments, bool stderr_is_journal = false)
    {
        int out[2];
        int err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe2 failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        std::vector<char*> argv;
        for (std::string& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        std::vector<char*> environment;
        for (char** variable = environ; *variable != nullptr; ++variable)
            if (std::string_view(*variable).substr(0, 15) != "JOURNAL_STREAM=")
                environment.push_back(*variable);
        std::string journal_stream;
        if (struct stat status{}; stderr_is_journal && fstat(err[1], &status) == 0) {
            journal_stream = "JOURNAL_STREAM=" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
            environment.push_back(journal_stream.data());
        }
        environment.push_back(nullptr);
        const int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environment.data());
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        close(err[1]);
        streams_[0] = {out[0], {}};
        streams_[1] = {err[0], {}};
        if (spawned != 0)
            throw std::runtime_error("cannot start " + arguments[0]);
    }

    ~ChildProcess()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        for (Stream& stream : streams_)
            if (stream.fd >= 0)
                close(stream.fd);
    }

    const std::string& out() const { return streams_[0].text; }
    const std::string& err() const { return streams_[1].text; }

    // The first line of standard error that starts with `prefix` after its time stamp, if any,
    // once it is complete; without the stamp.
    std::string wait_for_line(std::string_view prefix)
    {
        const auto deadline = std::chrono::steady_clock::now() + wait_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            std::size_t start = 0;
            for (std::size_t end; (end = err().find('\n', start)) != std::string::npos; start = end + 1) {
                const std::string line = err().substr(start, end - start);
                const std::size_t text = starts_with_log_stamp(line) ? log_stamp_pattern.size() : 0;
                if (line.compare(text, prefix.size(), prefix) == 0)
                    return line.substr(text);
            }
            if (!read_some())
                break;
        }
        return {};
    }

    void send_signal(int signal) { kill(pid_, signal); }

    // The exit status; -1 when the program did not end in time (it is killed) or ended by a signal.
    int wait_for_exit()
    {
        const auto deadline = std::chrono::steady_clock::now() + wait_limit;
        int status = 0;
        while (waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= deadline)
                return -1;
            read_some();
        }
        pid_ = 0;
        while (read_some()) {
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    struct Stream {
        int fd;
        std::string text;
    };

    // Reads what the program wrote within a short while; false once both streams are at their end.
    bool read_some()
    {
        std::vector<pollfd> open;
        for (const Stream& stream : streams_)
            if (stream.fd >= 0)
                open.push_back({stream.fd, POLLIN, 0});
        if (open.empty())
            return false;
        if (poll(open.data(), open.size(), 50) <= 0)
            return true;
        for (Stream& stream : streams_) {
            if (stream.fd < 0)
                continue;
            pollfd ready{stream.fd, POLLIN, 0};
            if (poll(&ready, 1, 0) <= 0)
                continue;
            char buffer[4096];
            const ssize_t got = read(stream.fd, buffer, sizeof buffer);
            if (got > 0) {
                stream.text.append(buffer, static_cast<std::size_t>(got));
            } else {
                close(stream.fd);
                stream.fd = -1;
            }
        }
        return true;
    }

    pid_t pid_ = 0;
    Stream streams_[2] = {{-1, {}}, {-1, {}}};
};

std::string text_of(const tcp::endpoint& endpoint)
{
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

// The port a server started with "--bind 127.0.0.8 --port 0" reports listening on; 0 when it does not.
std::uint16_t listening_port(ChildProcess& server)
{
    const std::string prefix = "listening on 127.0.0.8:";
    const std::string line = server.wait_for_line(prefix);
    EXPECT_FALSE(line.empty()) << server.err();
    return line.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())));
}

TEST(CommandLine, HelpPrintsTheUsageAndExits0)
{
    const auto check = [](const char* program, std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        ChildProcess child({program, "--help"});
        EXPECT_EQ(child.wait_for_exit(), 0);
        EXPECT_EQ(child.out().substr(0, 7), "Usage: ");
        EXPECT_EQ(child.err(), "");
    };
    check(TARNHOLT_SERVER);
    check(TARNHOLT_BOTS);
}

TEST(CommandLine, VersionPrintsTheProgramAndItsVersionAndExits0)
{
    const auto check = [](const char* program, const std::string& name,
                          std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        ChildProcess child({program, "--port", "50001", "--version", "--frobnicate"});
        EXPECT_EQ(child.wait_for_exit(), 0);
        EXPECT_EQ(child.out(), name + " " + TARNHOLT_VERSION + "\n");
        EXPECT_EQ(child.err(), "");
        ChildProcess help({program, "--help"});
        EXPECT_EQ(help.wait_for_exit(), 0);
        EXPECT_NE(help.out().find("\n  --version "), std::string::npos) << help.out();
    };
    check(TARNHOLT_SERVER, "tarnholt-server");
    check(TARNHOLT_BOTS, "tarnholt-bots");
}

TEST(CommandLine, ABadOptionOrValueIsNamedAndExits2)
{
    const auto check = [](const char* program, std::vector<std::string> arguments, const std::string& error,
                          std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        arguments.insert(arguments.begin(), program);
        ChildProcess child(arguments);
        const std::string name = std::string(program).substr(std::string(program).rfind('/') + 1);
        EXPECT_EQ(child.wait_for_exit(), 2);
        EXPECT_EQ(child.err(), name + ": " + error + "\nTry '" + name + " --help'.\n");
        EXPECT_EQ(child.out(), "");
    };
    const char* server = TARNHOLT_SERVER;
    const char* bots = TARNHOLT_BOTS;
    check(server, {"--frobnicate"}, "unknown option '--frobnicate'");
    check(server, {"12345"}, "unknown option '12345'");
    check(server, {"--step"}, "option '--step' needs a value");
    check(server, {"--step", "0"}, "invalid value '0' for option '--step': expected a positive number");
    check(server, {"--step=-1"}, "invalid value '-1' for option '--step': expected a positive number");
    check(server, {"--step", "inf"}, "invalid value 'inf' for option '--step': expected a positive number");
    check(server, {"--step", "5px"}, "invalid value '5px' for option '--step': expected a positive number");
    check(server, {"--field", "1856"}, "invalid value '1856' for option '--field': expected two positive numbers as W:H");
    check(server, {"--field", "100:0"}, "invalid value '100:0' for option '--field': expected two positive numbers as W:H");
    check(server, {"--port", "65536"}, "invalid value '65536' for option '--port': expected a port number from 0 to 65535");
    check(server, {"--bind", "localhost"}, "invalid value 'localhost' for option '--bind': expected an IPv4 or IPv6 address");
    check(server, {"--threads", "0"}, "invalid value '0' for option '--threads': expected a number from 1 to 1024");
    check(server, {"--max-message", "0"}, "invalid value '0' for option '--max-message': expected a positive number");
    check(server, {"--max-players", "-3"}, "invalid value '-3' for option '--max-players': expected a positive number");
    check(server, {"--handshake-timeout", "0"},
        "invalid value '0' for option '--handshake-timeout': expected a number of seconds above 0, at most 86400");
    check(server, {"--stats-interval", "0.05"},
        "invalid value '0.05' for option '--stats-interval': expected 0, or a number of seconds from 0.1 to 86400");
    check(server, {"--stats-interval", "-1"},
        "invalid value '-1' for option '--stats-interval': expected 0, or a number of seconds from 0.1 to 86400");
    check(server, {"--metrics", "127.0.0.1"}, "invalid value '127.0.0.1' for option '--metrics': expected an address and port as ADDR:PORT");
    check(server, {"--metrics", "localhost:9100"}, "invalid value 'localhost:9100' for option '--metrics': expected an address and port as ADDR:PORT");
    check(server, {"--metrics", "[::1]:65536"}, "invalid value '[::1]:65536' for option '--metrics': expected an address and port as ADDR:PORT");
    check(server, {"--moves-per-second", "-1"},
        "invalid value '-1' for option '--moves-per-second': expected a number from 0 to 1000000");
    check(bots, {"--rate", "1001"}, "invalid value '1001' for option '--rate': expected a number from 0 to 1000");
    check(bots, {"--games", "0"}, "invalid value '0' for option '--games': expected a number from 1 to 10000");
    check(bots, {"--threads", "65"}, "invalid value '65' for option '--threads': expected a number from 1 to 64");
    check(bots, {"--json=maybe"}, "invalid value 'maybe' for option '--json': expected yes or no");
    check(bots, {"--bots", "0"}, "invalid value '0' for option '--bots': expected a number from 1 to 10000");
    check(bots, {"--seconds", "3601"}, "invalid value '3601' for option '--seconds': expected a number from 1 to 3600");
    check(bots, {"--game", "4294967296"}, "invalid value '4294967296' for option '--game': expected a game id from 1 to 4294967295");
    check(bots, {"--port", "0"}, "invalid value '0' for option '--port': expected a port number from 1 to 65535");
    check(bots, {"--host="}, "invalid value '' for option '--host': expected a host name or address");
}

TEST(ServerProcess, APortInUseExits1)
{
    ChildProcess first({TARNHOLT_SERVER, "--bind", "127.0.0.8", "--port", "0"});
    const std::uint16_t port = listening_port(first);
    ASSERT_NE(port, 0);

    ChildProcess second({TARNHOLT_SERVER, "--bind", "127.0.0.8", "--port", std::to_string(port)});
    EXPECT_EQ(second.wait_for_exit(), 1);
    EXPECT_EQ(second.err(), "tarnholt-server: cannot listen on 127.0.0.8:" + std::to_string(port) + ": Address already in use\n");
}

TEST(ServerProcess, ASignalClosesEveryConnectionWith1001AndExits0)
{
    // One thread serves without strands, several with one per connection: both must stop alike.
    const auto check = [](int signal, const std::string& name, const std::string& threads,
                          std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        ChildProcess server({TARNHOLT_SERVER, "--bind", "127.0.0.8", "--port", "0", "--threads", threads});
        const tcp::endpoint endpoint(net::ip::make_address("127.0.0.8"), listening_port(server));
        ASSERT_NE(endpoint.port(), 0);

        TestClient player(endpoint);
        const std::string player_address = text_of(player.socket().local_endpoint());
        ASSERT_EQ(player.exchange("5"), "(1)350:250");
        TestClient refused(endpoint);
        const std::string refused_address = text_of(refused.socket().local_endpoint());
        ASSERT_EQ(refused.exchange("five"), "closed 1008 bad game id");
        TestClient not_joined(endpoint);
        net::io_context ioc;
        tcp::socket no_handshake(ioc);
        ASSERT_FALSE(run_bounded(ioc, no_handshake, [&](auto done) { no_handshake.async_connect(endpoint, done); }));

        server.send_signal(signal);
        EXPECT_EQ(player.receive(), "closed 1001");
        EXPECT_EQ(not_joined.receive(), "closed 1001");
        // Reset when the server had not accepted it yet; closed either way.
        char byte = 0;
        const beast::error_code ec
            = run_bounded(ioc, no_handshake, [&](auto done) { no_handshake.async_read_some(net::buffer(&byte, 1), done); });
        EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
        EXPECT_EQ(server.wait_for_exit(), 0);

        const std::string log = server.err();
        for (const std::string& line : std::initializer_list<std::string>{
                 "listening on " + text_of(endpoint) + " with " + threads + (threads == "1" ? " thread" : " threads"),
                 "join game 5 player 1 from " + player_address,
                 "refused " + refused_address + ": bad game id",
                 "stopping on " + name,
                 "leave game 5 player 1",
                 "stopped",
             })
            EXPECT_NE(log.find(line + "\n"), std::string::npos) << "no line \"" << line << "\" in\n" << log;
    };
    check(SIGTERM, "SIGTERM", "1");
    check(SIGINT, "SIGINT", "2");
}

// One GET of the metrics, read to the end: the server closes after its answer.
std::string scrape(const tcp::endpoint& endpoint)
{
    net::io_context ioc;
    tcp::socket socket(ioc);
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    if (run_bounded(ioc, socket, [&](auto done) { socket.async_connect(endpoint, done); })
        || run_bounded(ioc, socket, [&](auto done) { net::async_write(socket, net::buffer(request), done); }))
        return {};
    std::string answer;
    run_bounded(ioc, socket, [&](auto done) { net::async_read(socket, net::dynamic_buffer(answer), done); });
    return answer;
}

TEST(ServerProcess, StatusLinesAndMetricsShowThePlayWithEveryLineTimed)
{
    ChildProcess server({TARNHOLT_SERVER, "--bind", "127.0.0.152", "--port", "0", "--threads", "2",
        "--stats-interval", "0.2", "--metrics", "127.0.0.152:0"});
    const std::string game_prefix = "listening on 127.0.0.152:";
    const std::string game_line = server.wait_for_line(game_prefix);
    const std::string metrics_prefix = "metrics on http://127.0.0.152:";
    const std::string metrics_line = server.wait_for_line(metrics_prefix);
    ASSERT_FALSE(game_line.empty() || metrics_line.empty()) << server.err();
    const tcp::endpoint game(net::ip::make_address("127.0.0.152"), static_cast<std::uint16_t>(std::stoi(game_line.substr(game_prefix.size()))));
    const tcp::endpoint metrics(net::ip::make_address("127.0.0.152"), static_cast<std::uint16_t>(std::stoi(metrics_line.substr(metrics_prefix.size()))));
    EXPECT_EQ(metrics_line, metrics_prefix + std::to_string(metrics.port()) + "/metrics");

    TestClient player(game);
    ASSERT_EQ(player.exchange("5"), "(1)350:250");
    for (const char* move : {"up", "up", "left"})
        ASSERT_EQ(player.exchange(move).substr(0, 2), "5\n");

    // The first line after the play may still count part of it as the interval's: any line that
    // shows the player is enough.
    const std::string status = server.wait_for_line("stats: games 1, players 1, connections 1, exchanges/s ");
    const std::size_t rate_end = status.find(", refused: ");
    ASSERT_NE(rate_end, std::string::npos) << status;
    EXPECT_EQ(status.substr(rate_end), ", refused: bad_game_id 0, game_full 0, too_many_connections 0, handshake_failed 0, "
                                       "failed_before_join 0, log lines dropped 0");
    const std::string rate = status.substr(54, rate_end - 54);
    EXPECT_TRUE(rate.size() >= 3 && rate[rate.size() - 2] == '.') << status;

    // An answer is counted once handed to the write, which may already have delivered it.
    std::string answer;
    for (int attempt = 0; attempt < 100 && answer.find("\ntarnholt_exchanges_total 3\n") == std::string::npos; ++attempt)
        answer = scrape(metrics);
    EXPECT_EQ(answer.substr(0, 17), "HTTP/1.1 200 OK\r\n") << answer;
    EXPECT_NE(answer.find("\r\n\r\n# HELP tarnholt_games "), std::string::npos) << answer;
    EXPECT_NE(answer.find("\ntarnholt_exchanges_total 3\n"), std::string::npos) << answer;

    server.send_signal(SIGTERM);
    EXPECT_EQ(player.receive(), "closed 1001");
    EXPECT_EQ(server.wait_for_exit(), 0);
    std::istringstream lines(server.err());
    for (std::string line; std::getline(lines, line);)
        EXPECT_TRUE(starts_with_log_stamp(line)) << line;
    EXPECT_NE(server.err().find(" stopped\n"), std::string::npos) << server.err();
}

TEST(ServerProcess, LinesForTheJournalCarryNoTime)
{
    ChildProcess server({TARNHOLT_SERVER, "--bind", "127.0.0.152", "--port", "0", "--stats-interval", "0"}, true);
    const std::string prefix = "listening on 127.0.0.152:";
    const std::string line = server.wait_for_line(prefix);
    ASSERT_FALSE(line.empty()) << server.err();
    // Once a player is answered, the server is past setting up its signals.
    TestClient player(tcp::endpoint(net::ip::make_address("127.0.0.152"), static_cast<std::uint16_t>(std::stoi(line.substr(prefix.size())))));
    ASSERT_EQ(player.exchange("5"), "(1)350:250");
    server.send_signal(SIGTERM);
    EXPECT_EQ(player.receive(), "closed 1001");
    EXPECT_EQ(server.wait_for_exit(), 0);
    EXPECT_EQ(server.err().substr(0, prefix.size()), prefix);
    EXPECT_NE(server.err().find("\njoin game 5 player 1 from "), std::string::npos) << server.err();
    EXPECT_TRUE(server.err().ends_with("\nstopped\n")) << server.err();
    EXPECT_EQ(server.err().find("stats:"), std::string::npos);
}

} // namespace
