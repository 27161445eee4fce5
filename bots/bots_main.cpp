// tarnholt-bots: a load client that plays like people. Many connections join a few games and each
// sends a random move at a client's pace (60 a second by default, at most one awaiting its reply),
// or as fast as the replies come. Every reply is checked; at the end come the exchanges per second,
// the round-trip percentiles, the bots' own CPU time and the errors, each kind once with its count.

#include "frames.hpp"
#include "latency_histogram.hpp"
#include "readiness.hpp"
#include "tarnholt/command_line.hpp"
#include "tarnholt/protocol.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
namespace protocol = tarnholt::protocol;
namespace command_line = tarnholt::command_line;
using tarnholt::bots::append_client_frame;
using tarnholt::bots::close_payload;
using tarnholt::bots::CloseReason;
using tarnholt::bots::FrameHeader;
using tarnholt::bots::LatencyHistogram;
using tarnholt::bots::max_message_size;
using tarnholt::bots::Opcode;
using tarnholt::bots::read_close_payload;
using tarnholt::bots::Readable;
using tarnholt::bots::Readiness;
using tarnholt::bots::read_server_frame_header;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr char usage[] = R"(Usage: tarnholt-bots [options]
A load client for tarnholt-server: each bot joins a game and sends random moves at a client's pace,
never more than one awaiting its reply.

Options:
  --host H        server host (default 127.0.0.1)
  --port N        server port (default 50000)
  --game G        first game to join, 1 to 4294967295 (default 12345678)
  --games N       games the bots are spread over, G, G+1, ... (default 1)
  --bots N        connections, 1 to 10000 (default 10)
  --rate R        commands per second per bot, 0 for as fast as replies come (default 60)
  --threads N     threads running the bots, 1 to 64 (default 1)
  --seconds S     how long to play, 1 to 3600 (default 10)
  --json          print only the summary, as one JSON object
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
    unsigned games = 1;
    unsigned bots = 10;
    unsigned rate = 60;
    unsigned threads = 1;
    unsigned seconds = 10;
    bool json = false;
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
    auto in = [](unsigned low, unsigned high) { return [low, high](unsigned n) { return n >= low && n <= high; }; };
    auto set_json = [&settings](std::string_view text) {
        settings.json = text == "yes";
        return text == "yes" || text == "no";
    };
    // --json takes no value: "--json" alone reads as "--json=yes".
    std::vector<std::string> arguments(argv, argv + argc);
    for (std::string& argument : arguments)
        if (argument == "--json")
            argument = "--json=yes";
    std::vector<char*> pointers;
    for (std::string& argument : arguments)
        pointers.push_back(argument.data());
    command_line::parse_options(static_cast<int>(pointers.size()), pointers.data(), "tarnholt-bots", usage,
        {
            {"--host", {"a host name or address", set_host}},
            {"--port", {"a port number from 1 to 65535", store(settings.port, positive)}},
            {"--game", {"a game id from 1 to 4294967295", store(settings.game_id, positive)}},
            {"--games", {"a number from 1 to 10000", store(settings.games, in(1, 10000))}},
            {"--bots", {"a number from 1 to 10000", store(settings.bots, in(1, 10000))}},
            {"--rate", {"a number from 0 to 1000", store(settings.rate, in(0, 1000))}},
            {"--threads", {"a number from 1 to 64", store(settings.threads, in(1, 64))}},
            {"--seconds", {"a number from 1 to 3600", store(settings.seconds, in(1, 3600))}},
            {"--json", {"yes or no", set_json}},
        });
    if (std::uint64_t{settings.game_id} + settings.games - 1 > 4294967295) {
        std::cerr << "tarnholt-bots: games " << settings.game_id << " and the " << settings.games - 1
                  << " after it go past 4294967295\nTry 'tarnholt-bots --help'.\n";
        std::exit(2);
    }
    return settings;
}

// What the bots of every thread count together, read by the progress lines and the early end.
struct Shared {
    std::atomic<std::uint64_t> exchanges = 0;
    std::atomic<std::uint64_t> malformed = 0;
    std::atomic<unsigned> playing = 0;
    std::atomic<unsigned> failed = 0;
    std::vector<std::unique_ptr<net::io_context>> contexts;

    // Every bot failed: nothing is left to measure.
    void stop_all()
    {
        for (const auto& ioc : contexts)
            ioc->stop();
    }
};

// What the bots of one thread found; only that thread writes it.
struct Tally {
    LatencyHistogram latency;
    // Each kind of error once, with the count of bots that failed with it.
    std::map<std::string, unsigned> errors;
};

class Bot : public Readable, public std::enable_shared_from_this<Bot> {
public:
    Bot(net::io_context& ioc, Readiness& readiness, const Settings& settings, const tcp::resolver::results_type& endpoints,
        Clock::time_point deadline, Shared& shared, Tally& tally, unsigned number)
        : ws_(ioc)
        , readiness_(readiness)
        , pace_(ioc)
        , watchdog_(ioc)
        , settings_(settings)
        , endpoints_(endpoints)
        , deadline_(deadline)
        , shared_(shared)
        , tally_(tally)
        , game_id_(settings.game_id + (number - 1) % settings.games)
        , period_(settings.rate == 0 ? Clock::duration::zero() : Clock::duration(std::chrono::seconds(1)) / settings.rate)
        , random_(number)
        , input_(initial_input_size)
    {
        readiness_.enlist();
    }

    void run()
    {
        // The WebSocket's own timeout covers the opening handshake; the watchdog covers the rest.
        waiting_since_ = Clock::now();
        watch();
        net::async_connect(socket(), endpoints_, beast::bind_front_handler(&Bot::on_connect, shared_from_this()));
    }

private:
    // What the bot reads for, which also names the step that failed.
    // Between an update and the next command the bot awaits its turn.
    enum class Awaiting { welcome, update, turn, close };

    // Room for the replies of a small game; a larger reply makes room for itself.
    static constexpr std::size_t initial_input_size = 4096;

    tcp::socket& socket() { return ws_.next_layer(); }

    void on_connect(beast::error_code ec, const tcp::endpoint& endpoint)
    {
        if (ec)
            return fail(ec, "connect");
        waiting_since_.reset();
        socket().set_option(tcp::no_delay(true), ec);
        ws_.set_option(websocket::stream_base::timeout{network_timeout, websocket::stream_base::none(), false});
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& request) { request.set(beast::http::field::user_agent, protocol::user_agent); }));
        const std::string host = settings_.host + ":" + std::to_string(endpoint.port());
        ws_.async_handshake(host, protocol::target, beast::bind_front_handler(&Bot::on_handshake, shared_from_this()));
    }

    // From here on the bot writes and reads its frames on the socket itself: Beast's stream checks
    // the upgrade answer well, but its per-message path (composed operations, UTF-8 checks of every
    // reply) cost the bots as much as the server spends on the whole exchange. The server says
    // nothing before the join request, so no frame is left in the stream's buffer.
    void on_handshake(beast::error_code ec)
    {
        if (ec)
            return fail(ec, "handshake");
        // Reads and writes are tried at once and return instead of blocking; see write_frame and read_more.
        socket().non_blocking(true, ec);
        if (!ec)
            slot_ = readiness_.add(socket().native_handle(), shared_from_this(), ec);
        if (ec)
            return fail(ec, "handshake");
        join_request_ = protocol::join_request(game_id_);
        waiting_since_ = Clock::now();
        write_frame(Opcode::text, join_request_, "join", &Bot::await_welcome);
    }

    void await_welcome()
    {
        awaiting_ = Awaiting::welcome;
        read_messages();
    }

    void on_welcome(std::string_view reply)
    {
        waiting_since_.reset();
        float x = 0;
        float y = 0;
        if (!protocol::read_welcome_reply(std::string(reply), player_id_, x, y)) {
            ++shared_.malformed;
            return fail({}, "welcome");
        }
        // What every update must hold: the game's line first, and this bot's own record.
        game_line_ = std::to_string(game_id_) + "\n";
        own_record_ = "\n(" + std::to_string(player_id_) + ")";
        playing_ = true;
        ++shared_.playing;
        // Players do not press keys in step with each other: each bot starts somewhere in its period.
        const Clock::time_point now = Clock::now();
        next_command_ = now
            + std::chrono::duration_cast<Clock::duration>(period_ * std::uniform_real_distribution<double>(0, 1)(random_));
        wait_for_turn(now);
    }

    void wait_for_turn(Clock::time_point now)
    {
        awaiting_ = Awaiting::turn;
        if (std::max(now, next_command_) >= deadline_) {
            waiting_since_ = now;
            return write_frame(Opcode::close, close_payload(websocket::close_code::normal), "close", &Bot::await_close);
        }
        if (next_command_ <= now)
            return send_command(now);
        pace_.expires_at(next_command_);
        pace_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (!ec && !self->over_)
                self->send_command(Clock::now());
        });
    }

    void send_command(Clock::time_point now)
    {
        // A late reply delays the next command, as a client waits for it; no catching up in a burst.
        next_command_ = std::max(next_command_ + period_, now);
        const auto pick = std::uniform_int_distribution<std::size_t>(0, protocol::commands.size() - 1)(random_);
        sent_at_ = now;
        waiting_since_ = now;
        write_frame(Opcode::text, protocol::commands[pick].word, "command", &Bot::await_update);
    }

    void await_update()
    {
        awaiting_ = Awaiting::update;
        read_messages();
    }

    void on_update(std::string_view reply)
    {
        waiting_since_.reset();
        const Clock::time_point now = Clock::now();
        tally_.latency.add(now - sent_at_);
        shared_.exchanges.fetch_add(1, std::memory_order_relaxed);
        if (!is_well_formed(reply))
            ++shared_.malformed;
        wait_for_turn(now);
    }

    void await_close()
    {
        awaiting_ = Awaiting::close;
        read_messages();
    }

    // The server answered the bot's close frame, or ended the connection: the bot's play is over.
    void on_closed()
    {
        end();
        --shared_.playing;
    }

    // One frame from `payload`, with a masking key of this bot's own, then `then`. The keys only need
    // to differ from frame to frame: masking guards proxies against what a browser's scripts write, and
    // a load client's payloads are its own, so a fast generator serves and a cryptographic one would
    // cost more than the rest of the frame. The kernel nearly always takes a bot's few bytes at once:
    // then the frame costs one system call and no queued operation; what it leaves is written
    // asynchronously, and reading waits until it is out.
    void write_frame(Opcode opcode, std::string_view payload, const char* step, void (Bot::*then)())
    {
        output_.clear();
        append_client_frame(output_, opcode, payload, static_cast<std::uint32_t>(random_()));
        beast::error_code ec;
        const std::size_t written = socket().write_some(net::buffer(output_), ec);
        if (ec && ec != net::error::would_block)
            return fail(ec, step);
        if (written == output_.size())
            return (this->*then)();
        writing_ = true;
        net::async_write(socket(), net::buffer(output_) + written,
            [self = shared_from_this(), step, then](beast::error_code error, std::size_t) {
                self->writing_ = false;
                if (error)
                    return self->fail(error, step);
                ((*self).*then)();
            });
    }

    // Takes every whole frame in hand, in order, reading more while none is. A frame's handling may
    // write and then come back here: the loop that is running goes on instead, so a server's frames
    // never nest calls. Between updates the bot keeps reading too, so a close frame or the end of the
    // connection is seen at once and not only after the next command.
    void read_messages()
    {
        if (in_read_loop_)
            return;
        in_read_loop_ = true;
        bool has_read = false;
        while (!over_ && !writing_) {
            const std::string_view unread(input_.data() + begin_, end_ - begin_);
            beast::error_code ec;
            const std::optional<FrameHeader> header = read_server_frame_header(unread, ec);
            if (ec) {
                fail(ec, awaiting_name());
                break;
            }
            if (header && unread.size() - header->header_size >= header->payload_size) {
                const std::string_view payload = unread.substr(header->header_size, header->payload_size);
                begin_ += header->header_size + header->payload_size;
                // The next read starts at the front again; the payload's bytes stay put until then.
                if (begin_ == end_)
                    begin_ = end_ = 0;
                take_frame(*header, payload);
                continue;
            }
            make_room(header ? header->header_size + header->payload_size : 0);
            // The thread's readiness set says when there is more.
            if (drained_)
                break;
            // One read a turn of the loop, so that a server sending without end cannot keep this
            // thread from its other bots and timers.
            if (has_read) {
                net::post(socket().get_executor(), [self = shared_from_this()] { self->read_messages(); });
                break;
            }
            has_read = true;
            if (!read_more())
                break;
        }
        in_read_loop_ = false;
    }

    void take_frame(const FrameHeader& header, std::string_view payload)
    {
        switch (header.opcode) {
        case Opcode::ping:
            // The server sends none, but a peer may. Once the bot's close frame is out, no answer is due.
            if (awaiting_ != Awaiting::close)
                write_frame(Opcode::pong, payload, awaiting_name(), &Bot::read_messages);
            return;
        case Opcode::pong:
            return;
        case Opcode::close:
            return on_close_frame(payload);
        case Opcode::text:
        case Opcode::binary:
            if (in_fragments_)
                return fail(websocket::error::bad_data_frame, awaiting_name());
            if (!header.fin) {
                in_fragments_ = true;
                message_.assign(payload);
                return;
            }
            return take_message(payload);
        case Opcode::continuation:
            if (!in_fragments_)
                return fail(websocket::error::bad_continuation, awaiting_name());
            if (payload.size() > max_message_size - message_.size())
                return fail(websocket::error::message_too_big, awaiting_name());
            message_.append(payload);
            if (!header.fin)
                return;
            in_fragments_ = false;
            return take_message(message_);
        }
        fail(websocket::error::bad_opcode, awaiting_name());
    }

    void take_message(std::string_view message)
    {
        switch (awaiting_) {
        case Awaiting::welcome:
            return on_welcome(message);
        case Awaiting::update:
            return on_update(message);
        case Awaiting::turn:
            // The server answers each command once: a message between its replies answers nothing.
        case Awaiting::close:
            // An update sent before the server saw the close frame: nothing to check any more.
            return;
        }
    }

    void on_close_frame(std::string_view payload)
    {
        beast::error_code ec;
        const std::optional<CloseReason> reason = read_close_payload(payload, ec);
        if (ec)
            return fail(ec, awaiting_name());
        if (awaiting_ == Awaiting::close)
            return on_closed();
        close_reason_ = *reason;
        // The closing handshake asks for the code back; the bot ends whether or not it arrives.
        write_frame(Opcode::close, payload.substr(0, 2), awaiting_name(), &Bot::on_close_answered);
    }

    void on_close_answered() { fail(websocket::error::closed, awaiting_name()); }

    // Room after the unread bytes for the rest of a frame of `frame_size` bytes, when that is known.
    void make_room(std::size_t frame_size)
    {
        if (begin_ > 0) {
            std::memmove(input_.data(), input_.data() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        if (frame_size > input_.size())
            input_.resize(std::max(frame_size, 2 * input_.size()));
    }

    // Reads what the socket holds into that room. False when there was nothing yet, or when the read
    // ended the bot.
    bool read_more()
    {
        const std::size_t room = input_.size() - end_;
        beast::error_code ec;
        const std::size_t size = socket().read_some(net::buffer(input_.data() + end_, room), ec);
        if (ec == net::error::would_block) {
            drained_ = true;
            return false;
        }
        // After the bot's close frame, the server may end the connection without a close frame of its own.
        if (ec == net::error::eof && awaiting_ == Awaiting::close) {
            on_closed();
            return false;
        }
        if (ec) {
            fail(ec, awaiting_name());
            return false;
        }
        end_ += size;
        // A read that filled the room may have left bytes behind; a shorter one took all there were.
        drained_ = size < room;
        return true;
    }

    // The socket has more to read, or its peer closed it.
    void on_readable() override
    {
        if (over_)
            return;
        drained_ = false;
        read_messages();
    }

    const char* awaiting_name() const
    {
        switch (awaiting_) {
        case Awaiting::welcome:
            return "welcome";
        case Awaiting::update:
        case Awaiting::turn:
            return "update";
        case Awaiting::close:
            return "close";
        }
        return "read";
    }

    // Every few seconds, cuts the connection of a bot that has waited too long for the server: one
    // timer a bot that wakes rarely, instead of one armed and cancelled at every exchange.
    void watch()
    {
        watchdog_.expires_after(network_timeout);
        watchdog_.async_wait([self = shared_from_this()](beast::error_code ec) {
            // A wait that expired just before the cancel still comes here, without an error.
            if (ec || self->over_)
                return;
            if (self->waiting_since_ && Clock::now() - *self->waiting_since_ >= network_timeout) {
                self->timed_out_ = true;
                return self->fail(net::error::timed_out, self->awaiting_name());
            }
            self->watch();
        });
    }

    // For this game, and listing this bot's own player: no full reading, so that the bots spend far
    // less per exchange than the server they measure. The record is looked for where it was in the
    // last update, then around there (the lines before it change length as their players move), and
    // only then in the whole update.
    bool is_well_formed(std::string_view update)
    {
        if (!update.starts_with(game_line_))
            return false;
        if (update.substr(std::min(own_record_at_, update.size()), own_record_.size()) == own_record_)
            return true;
        constexpr std::size_t around = 256;
        const std::size_t near = own_record_at_ > around ? own_record_at_ - around : 0;
        for (const std::size_t from : {std::min(near, update.size()), std::size_t{0}}) {
            const std::size_t size = from == 0 ? update.size() : std::min(update.size() - from, 2 * around + own_record_.size());
            const void* found = memmem(update.data() + from, size, own_record_.data(), own_record_.size());
            if (found != nullptr) {
                own_record_at_ = static_cast<std::size_t>(static_cast<const char*>(found) - update.data());
                return true;
            }
        }
        return false;
    }

    // Stops all the bot has pending: its connection, its pace and its watchdog.
    void end()
    {
        if (over_)
            return;
        over_ = true;
        readiness_.remove(slot_ ? &*slot_ : nullptr);
        beast::error_code ignored;
        socket().close(ignored);
        pace_.cancel();
        watchdog_.cancel();
    }

    // The bot's first error ends it; what failed after it, because it ended, is not counted.
    void fail(beast::error_code ec, const char* what)
    {
        if (over_)
            return;
        end();
        std::string error = std::string(what) + ": " + (timed_out_ ? "timed out" : ec ? ec.message() : "malformed reply");
        if (ec == websocket::error::closed)
            error += " (" + std::to_string(close_reason_.code) + " " + close_reason_.reason + ")";
        ++tally_.errors[error];
        if (playing_)
            --shared_.playing;
        if (++shared_.failed == settings_.bots)
            shared_.stop_all();
    }

    // On a plain socket: a beast::tcp_stream would arm and cancel a timer at every read and write.
    // The stream makes the opening handshake; the frames go straight onto its socket.
    websocket::stream<tcp::socket> ws_;
    Readiness& readiness_;
    // Where readiness_ knows this bot, from the end of the opening handshake.
    std::optional<std::size_t> slot_;
    net::steady_timer pace_;
    net::steady_timer watchdog_;
    const Settings& settings_;
    const tcp::resolver::results_type& endpoints_;
    const Clock::time_point deadline_;
    Shared& shared_;
    Tally& tally_;
    const std::uint32_t game_id_;
    const Clock::duration period_;
    std::mt19937 random_;
    std::string join_request_;
    std::string game_line_;
    std::string own_record_;
    std::uint32_t player_id_ = 0;
    Clock::time_point next_command_;
    Clock::time_point sent_at_;
    // Since when the bot waits for the server, if it does.
    std::optional<Clock::time_point> waiting_since_;
    bool timed_out_ = false;
    // The bot has ended, well or not: its watchdog stops.
    bool over_ = false;
    // Where this bot's record stood in the last update.
    std::size_t own_record_at_ = 0;
    bool playing_ = false;
    Awaiting awaiting_ = Awaiting::welcome;
    // A frame is being written asynchronously; reading waits for it.
    bool writing_ = false;
    // read_messages is running further up the stack.
    bool in_read_loop_ = false;
    // The last read took all the socket held.
    bool drained_ = false;
    // The bytes read and not yet taken as frames are input_[begin_, end_).
    std::vector<char> input_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    // A message arriving in several frames, joined.
    std::string message_;
    bool in_fragments_ = false;
    std::string output_;
    // What the server's close frame said.
    CloseReason close_reason_;
};

// One line a second until the deadline, or until every bot is done.
void report_progress(net::steady_timer& timer, const Shared& shared, Clock::time_point start, Clock::time_point deadline,
    unsigned second, std::uint64_t exchanges_before)
{
    timer.expires_at(start + std::chrono::seconds(second));
    timer.async_wait([&timer, &shared, start, deadline, second, exchanges_before](beast::error_code ec) {
        if (ec)
            return;
        const std::uint64_t exchanges = shared.exchanges.load();
        std::cout << second << " s: " << exchanges - exchanges_before << " exchanges/s, " << shared.playing.load()
                  << " bots playing, " << shared.malformed.load() << " malformed" << std::endl;
        if (timer.expiry() < deadline)
            report_progress(timer, shared, start, deadline, second + 1, exchanges);
    });
}

double cpu_seconds()
{
    rusage own{};
    getrusage(RUSAGE_SELF, &own);
    auto seconds = [](const timeval& time) { return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6; };
    return seconds(own.ru_utime) + seconds(own.ru_stime);
}

std::string json_string(std::string_view text)
{
    std::ostringstream out;
    out << '"';
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out << '\\' << c;
        else if (static_cast<unsigned char>(c) < 0x20)
            out << "\\u" << std::hex << std::setw(4) << std::setfill('0') << static_cast<int>(c) << std::dec;
        else
            out << c;
    }
    out << '"';
    return out.str();
}

// What every bot found, for the summary.
struct Summary {
    double elapsed_seconds;
    double cpu_seconds;
    LatencyHistogram latency;
    std::map<std::string, unsigned> errors;
    std::uint64_t malformed;
    unsigned failed;

    double per_second() const { return static_cast<double>(latency.total()) / elapsed_seconds; }
    double cpu_microseconds_per_exchange() const
    {
        return latency.total() == 0 ? 0 : cpu_seconds * 1e6 / static_cast<double>(latency.total());
    }
};

std::string what_runs(const Settings& settings)
{
    std::ostringstream out;
    out << "tarnholt-bots: " << settings.bots << (settings.bots == 1 ? " bot" : " bots") << " in " << settings.games
        << (settings.games == 1 ? " game" : " games") << " from " << settings.game_id << ", ";
    if (settings.rate == 0)
        out << "each as fast as replies come";
    else
        out << settings.rate << " commands/s each";
    out << ", " << settings.threads << (settings.threads == 1 ? " thread" : " threads") << ", " << settings.seconds
        << " s against " << settings.host << ":" << settings.port;
    return out.str();
}

void print_text(const Settings& settings, const Summary& summary)
{
    const LatencyHistogram& latency = summary.latency;
    std::cout << std::fixed << std::setprecision(1) << "exchanges: " << latency.total() << " in "
              << summary.elapsed_seconds << " s, " << std::setprecision(0) << summary.per_second() << " per second\n";
    if (latency.total() > 0)
        std::cout << "round trip: p50 " << latency.percentile(0.50) << " us, p90 " << latency.percentile(0.90)
                  << " us, p99 " << latency.percentile(0.99) << " us, p99.9 " << latency.percentile(0.999)
                  << " us, max " << latency.max_microseconds() << " us\n"
                  << std::setprecision(2) << "bots' CPU: " << summary.cpu_microseconds_per_exchange()
                  << " us per exchange\n";
    std::cout << "malformed replies: " << summary.malformed << "\n"
              << "failed bots: " << summary.failed << " of " << settings.bots << "\n";
    for (const auto& [error, count] : summary.errors)
        std::cout << "  " << count << (count == 1 ? " bot: " : " bots: ") << error << "\n";
    std::cout << std::flush;
}

void print_json(const Settings& settings, const Summary& summary)
{
    const LatencyHistogram& latency = summary.latency;
    std::ostringstream out;
    out << "{\"host\": " << json_string(settings.host) << ", \"port\": " << settings.port
        << ", \"game\": " << settings.game_id << ", \"games\": " << settings.games << ", \"bots\": " << settings.bots
        << ", \"rate\": " << settings.rate << ", \"threads\": " << settings.threads
        << ", \"seconds\": " << settings.seconds << ", \"elapsed_seconds\": " << summary.elapsed_seconds
        << ", \"exchanges\": " << latency.total() << ", \"exchanges_per_second\": " << summary.per_second()
        << ", \"round_trip_us\": {\"p50\": " << latency.percentile(0.50) << ", \"p90\": " << latency.percentile(0.90)
        << ", \"p99\": " << latency.percentile(0.99) << ", \"p99.9\": " << latency.percentile(0.999)
        << ", \"max\": " << latency.max_microseconds() << "}"
        << ", \"cpu_seconds\": " << summary.cpu_seconds
        << ", \"cpu_us_per_exchange\": " << summary.cpu_microseconds_per_exchange()
        << ", \"malformed\": " << summary.malformed << ", \"failed\": " << summary.failed << ", \"errors\": [";
    const char* separator = "";
    for (const auto& [error, count] : summary.errors) {
        out << separator << "{\"count\": " << count << ", \"error\": " << json_string(error) << "}";
        separator = ", ";
    }
    out << "]}\n";
    std::cout << out.str() << std::flush;
}

} // namespace

int main(int argc, char** argv)
{
    const Settings settings = parse_settings(argc, argv);
    if (!settings.json)
        std::cout << what_runs(settings) << std::endl;

    Shared shared;
    for (unsigned i = 0; i < settings.threads; ++i)
        shared.contexts.push_back(std::make_unique<net::io_context>(1));
    beast::error_code ec;
    const tcp::resolver::results_type endpoints
        = tcp::resolver(*shared.contexts.front()).resolve(settings.host, std::to_string(settings.port), ec);
    if (ec) {
        std::cerr << "tarnholt-bots: cannot resolve " << settings.host << ": " << ec.message() << '\n';
        return 1;
    }

    std::vector<Tally> tallies(settings.threads);
    std::vector<std::unique_ptr<Readiness>> readiness;
    for (unsigned i = 0; i < settings.threads; ++i)
        readiness.push_back(std::make_unique<Readiness>(*shared.contexts[i]));
    const double cpu_before = cpu_seconds();
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::seconds(settings.seconds);
    for (unsigned number = 1; number <= settings.bots; ++number) {
        const unsigned thread = (number - 1) % settings.threads;
        std::make_shared<Bot>(*shared.contexts[thread], *readiness[thread], settings, endpoints, deadline, shared, tallies[thread], number)->run();
    }
    net::steady_timer progress(*shared.contexts.front());
    if (!settings.json)
        report_progress(progress, shared, start, deadline, 1, 0);

    std::vector<std::thread> threads;
    for (unsigned i = 1; i < settings.threads; ++i)
        threads.emplace_back([&shared, i] { shared.contexts[i]->run(); });
    shared.contexts.front()->run();
    for (std::thread& thread : threads)
        thread.join();

    Summary summary{std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds() - cpu_before, {}, {},
        shared.malformed.load(), shared.failed.load()};
    for (const Tally& tally : tallies) {
        summary.latency.merge(tally.latency);
        for (const auto& [error, count] : tally.errors)
            summary.errors[error] += count;
    }
    if (settings.json)
        print_json(settings, summary);
    else
        print_text(settings, summary);
    return summary.malformed == 0 && summary.failed == 0 ? 0 : 1;
}
