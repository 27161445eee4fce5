// tarnholt-bots: a load client. Many connections join one game and play as fast as the server
// answers, each waiting for its reply as the real client does. Every reply is checked; at the end
// come the exchanges per second, the round-trip latency and the count of malformed replies.

#include "tarnholt/command_line.hpp"
#include "tarnholt/protocol.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
namespace protocol = tarnholt::protocol;
namespace command_line = tarnholt::command_line;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr char usage[] = R"(Usage: tarnholt-bots [options]
A load client for tarnholt-server: each bot joins the game and sends random moves as fast as the
replies come, one at a time.

Options:
  --host H        server host (default 127.0.0.1)
  --port N        server port (default 50000)
  --game G        game to join, 1 to 4294967295 (default 12345678)
  --bots N        connections, 1 to 10000 (default 10)
  --seconds S     how long to play, 1 to 3600 (default 10)
  --help          print this help and exit
  --version       print the version and exit
Exits 0 when every bot played to the end and no reply was malformed, 1 otherwise.
)";

// Every wait is bounded, so a silent server cannot keep the bots running.
constexpr auto network_timeout = std::chrono::seconds(5);

struct Settings {
    std::string host = "127.0.0.1";
    std::uint16_t port = protocol::port;
    std::uint32_t game_id = 12345678;
    unsigned bots = 10;
    unsigned seconds = 10;
};

Settings parse_settings(int argc, char** argv)
{
    using command_line::positive;
    using command_line::store;
    Settings settings;
    auto set_host = [&settings](std::string_view text) {
        settings.host = text;
        return !text.empty();
    };
    command_line::parse_options(argc, argv, "tarnholt-bots", usage,
        {
            {"--host", {"a host name or address", set_host}},
            {"--port", {"a port number from 1 to 65535", store(settings.port, positive)}},
            {"--game", {"a game id from 1 to 4294967295", store(settings.game_id, positive)}},
            {"--bots", {"a number from 1 to 10000", store(settings.bots, [](unsigned n) { return n >= 1 && n <= 10000; })}},
            {"--seconds", {"a number from 1 to 3600", store(settings.seconds, [](unsigned n) { return n >= 1 && n <= 3600; })}},
        });
    return settings;
}

// Round trips in whole microseconds. The last bucket gathers a second and more, so the memory
// stays the same however long the run.
class LatencyHistogram {
public:
    void add(Clock::duration round_trip)
    {
        const auto microseconds = std::chrono::duration_cast<std::chrono::microseconds>(round_trip).count();
        ++counts_[std::min<std::size_t>(static_cast<std::size_t>(microseconds), counts_.size() - 1)];
        ++total_;
        max_ = std::max(max_, round_trip);
    }

    std::uint64_t total() const { return total_; }

    // The round trip in microseconds that this fraction of all exchanges stayed within.
    std::size_t percentile(double fraction) const
    {
        const auto wanted = static_cast<std::uint64_t>(std::ceil(fraction * static_cast<double>(total_)));
        std::uint64_t seen = 0;
        for (std::size_t microseconds = 0; microseconds < counts_.size(); ++microseconds)
            if ((seen += counts_[microseconds]) >= wanted)
                return microseconds;
        return counts_.size() - 1;
    }

    long long max_microseconds() const
    {
        return std::chrono::duration_cast<std::chrono::microseconds>(max_).count();
    }

private:
    std::vector<std::uint64_t> counts_ = std::vector<std::uint64_t>(1'000'001);
    std::uint64_t total_ = 0;
    Clock::duration max_{};
};

// What all the bots found; they share the one thread, so no lock.
struct Tally {
    LatencyHistogram latency;
    std::uint64_t malformed = 0;
    unsigned playing = 0;
    unsigned failed = 0;
};

class Bot : public std::enable_shared_from_this<Bot> {
public:
    Bot(net::io_context& ioc, const Settings& settings, const tcp::resolver::results_type& endpoints,
        Clock::time_point deadline, Tally& tally, unsigned number)
        : ws_(ioc)
        , settings_(settings)
        , endpoints_(endpoints)
        , deadline_(deadline)
        , tally_(tally)
        , number_(number)
        , random_(number)
    {
    }

    void run()
    {
        beast::get_lowest_layer(ws_).expires_after(network_timeout);
        beast::get_lowest_layer(ws_).async_connect(endpoints_, beast::bind_front_handler(&Bot::on_connect, shared_from_this()));
    }

private:
    void on_connect(beast::error_code ec, const tcp::endpoint& endpoint)
    {
        if (ec)
            return fail(ec, "connect");
        // From here on the WebSocket's own timeouts apply.
        beast::get_lowest_layer(ws_).expires_never();
        beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
        ws_.set_option(websocket::stream_base::timeout{network_timeout, network_timeout, false});
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& request) { request.set(beast::http::field::user_agent, protocol::user_agent); }));
        const std::string host = settings_.host + ":" + std::to_string(endpoint.port());
        ws_.async_handshake(host, protocol::target, beast::bind_front_handler(&Bot::on_handshake, shared_from_this()));
    }

    void on_handshake(beast::error_code ec)
    {
        if (ec)
            return fail(ec, "handshake");
        join_request_ = protocol::join_request(settings_.game_id);
        ws_.async_write(net::buffer(join_request_), beast::bind_front_handler(&Bot::on_join_sent, shared_from_this()));
    }

    void on_join_sent(beast::error_code ec, std::size_t)
    {
        if (ec)
            return fail(ec, "join");
        ws_.async_read(buffer_, beast::bind_front_handler(&Bot::on_welcome, shared_from_this()));
    }

    void on_welcome(beast::error_code ec, std::size_t)
    {
        if (ec)
            return fail(ec, "welcome");
        float x = 0;
        float y = 0;
        if (!protocol::read_welcome_reply(take_message(), player_id_, x, y)) {
            ++tally_.malformed;
            return fail({}, "welcome");
        }
        playing_ = true;
        ++tally_.playing;
        send_command();
    }

    void send_command()
    {
        if (Clock::now() >= deadline_)
            return ws_.async_close(websocket::close_code::normal, beast::bind_front_handler(&Bot::on_close, shared_from_this()));
        const auto pick = std::uniform_int_distribution<std::size_t>(0, protocol::commands.size() - 1)(random_);
        command_ = protocol::commands[pick].word;
        sent_at_ = Clock::now();
        ws_.async_write(net::buffer(command_.data(), command_.size()),
            beast::bind_front_handler(&Bot::on_command_sent, shared_from_this()));
    }

    void on_command_sent(beast::error_code ec, std::size_t)
    {
        if (ec)
            return fail(ec, "command");
        ws_.async_read(buffer_, beast::bind_front_handler(&Bot::on_update, shared_from_this()));
    }

    void on_update(beast::error_code ec, std::size_t)
    {
        if (ec)
            return fail(ec, "update");
        tally_.latency.add(Clock::now() - sent_at_);
        if (!is_well_formed(take_message()))
            ++tally_.malformed;
        send_command();
    }

    void on_close(beast::error_code ec)
    {
        if (ec)
            return fail(ec, "close");
        --tally_.playing;
    }

    // For this game, and listing this bot's own player.
    bool is_well_formed(std::string_view update) const
    {
        bool own_record = false;
        const bool this_game = protocol::read_state_update(update, settings_.game_id,
            [this, &own_record](const protocol::PlayerRecord& record) { own_record = own_record || record.id == player_id_; });
        return this_game && own_record;
    }

    std::string take_message()
    {
        std::string message = beast::buffers_to_string(buffer_.data());
        buffer_.consume(buffer_.size());
        return message;
    }

    void fail(beast::error_code ec, const char* what)
    {
        std::cerr << "bot " << number_ << ": " << what << ": " << (ec ? ec.message() : "malformed reply");
        if (ec == websocket::error::closed)
            std::cerr << " (" << ws_.reason().code << " " << ws_.reason().reason << ")";
        std::cerr << '\n';
        ++tally_.failed;
        if (playing_)
            --tally_.playing;
    }

    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    const Settings& settings_;
    const tcp::resolver::results_type& endpoints_;
    const Clock::time_point deadline_;
    Tally& tally_;
    const unsigned number_;
    std::mt19937 random_;
    std::string join_request_;
    std::string_view command_;
    std::uint32_t player_id_ = 0;
    Clock::time_point sent_at_;
    bool playing_ = false;
};

// One line a second until the deadline.
void report_progress(net::steady_timer& timer, const Tally& tally, Clock::time_point start, Clock::time_point deadline,
    unsigned second, std::uint64_t exchanges_before)
{
    timer.expires_at(start + std::chrono::seconds(second));
    timer.async_wait([&timer, &tally, start, deadline, second, exchanges_before](beast::error_code ec) {
        if (ec)
            return;
        const std::uint64_t exchanges = tally.latency.total();
        std::cout << second << " s: " << exchanges - exchanges_before << " exchanges/s, " << tally.playing
                  << " bots playing, " << tally.malformed << " malformed" << std::endl;
        if (timer.expiry() < deadline)
            report_progress(timer, tally, start, deadline, second + 1, exchanges);
    });
}

} // namespace

int main(int argc, char** argv)
{
    const Settings settings = parse_settings(argc, argv);

    net::io_context ioc;
    beast::error_code ec;
    const tcp::resolver::results_type endpoints = tcp::resolver(ioc).resolve(settings.host, std::to_string(settings.port), ec);
    if (ec) {
        std::cerr << "tarnholt-bots: cannot resolve " << settings.host << ": " << ec.message() << '\n';
        return 1;
    }

    Tally tally;
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::seconds(settings.seconds);
    for (unsigned number = 1; number <= settings.bots; ++number)
        std::make_shared<Bot>(ioc, settings, endpoints, deadline, tally, number)->run();
    net::steady_timer progress(ioc);
    report_progress(progress, tally, start, deadline, 1, 0);
    ioc.run();

    const LatencyHistogram& latency = tally.latency;
    std::cout << "exchanges: " << latency.total() << " in " << settings.seconds << " s, "
              << latency.total() / settings.seconds << " per second\n";
    if (latency.total() > 0)
        std::cout << "round trip: p50 " << latency.percentile(0.50) << " us, p99 " << latency.percentile(0.99)
                  << " us, max " << latency.max_microseconds() << " us\n";
    std::cout << "malformed replies: " << tally.malformed << "\n"
              << "failed bots: " << tally.failed << " of " << settings.bots << std::endl;
    return tally.malformed == 0 && tally.failed == 0 ? 0 : 1;
}
