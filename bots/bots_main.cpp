// tarnholt-bots: a load client that plays like people. Many connections join a few games and each
// sends a random move at a client's pace (60 a second by default, at most one awaiting its reply),
// or as fast as the replies come. Every reply is checked; at the end come the exchanges per second,
// the round-trip percentiles, the bots' own CPU time and the errors, each kind once with its count.

#include "engine.hpp"
#include "frames.hpp"
#include "latency_histogram.hpp"
#include "tarnholt/command_line.hpp"
#include "tarnholt/protocol.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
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
using tarnholt::bots::Engine;
using tarnholt::bots::engine_kinds;
using tarnholt::bots::engine_name;
using tarnholt::bots::EngineKind;
using tarnholt::bots::FrameHeader;
using tarnholt::bots::LatencyHistogram;
using tarnholt::bots::max_message_size;
using tarnholt::bots::Opcode;
using tarnholt::bots::Peer;
using tarnholt::bots::read_close_payload;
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
  --engine E      how each thread waits for its sockets: io_uring, or epoll (default io_uring;
                  epoll where the kernel does not allow io_uring)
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
    EngineKind engine = EngineKind::io_uring;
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
    auto set_engine = [&settings](std::string_view text) {
        for (const EngineKind kind : engine_kinds)
            if (engine_name(kind) == text) {
                settings.engine = kind;
                return true;
            }
        return false;
    };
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
            {"--engine", {"io_uring or epoll", set_engine}},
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

// What the bots of every thread count together, read by the progress lines.
struct Shared {
    std::atomic<std::uint64_t> exchanges = 0;
    std::atomic<std::uint64_t> malformed = 0;
    std::atomic<unsigned> playing = 0;
    std::atomic<unsigned> failed = 0;
};

// What the bots of one thread found; only that thread writes it.
struct Tally {
    LatencyHistogram latency;
    // Each kind of error once, with the count of bots that failed with it.
    std::map<std::string, unsigned> errors;
};

class Bot;

// What the bots of one thread share while they play.
struct Squad {
    std::unique_ptr<Engine> engine;
    // The turns to come, earliest first.
    using Turn = std::pair<Clock::time_point, Bot*>;
    std::priority_queue<Turn, std::vector<Turn>, std::greater<>> turns;
    // Bots still playing, or with an operation under way.
    std::size_t active = 0;
    // Bots waiting for the server's answer to what they sent: the welcome, an update, the close.
    std::size_t awaiting_answers = 0;
};

class Bot : public Peer {
public:
    Bot(net::io_context& ioc, const Settings& settings, const tcp::resolver::results_type& endpoints,
        Clock::time_point deadline, Shared& shared, Tally& tally, unsigned number)
        : ws_(ioc)
        , connect_timer_(ioc)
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
    }

    // Opens the connection with Asio and Beast, which check the upgrade answer well; the thread's
    // engine carries the frames once every bot of the thread is connected or has failed.
    void connect()
    {
        // This timer bounds the TCP connect; the WebSocket's own timeout, the opening handshake.
        connect_timer_.expires_after(network_timeout);
        connect_timer_.async_wait([this](beast::error_code ec) {
            if (ec || over_)
                return;
            timed_out_ = true;
            fail(net::error::timed_out, "connect");
        });
        net::async_connect(
            socket(), endpoints_, [this](beast::error_code ec, const tcp::endpoint& endpoint) { on_connect(ec, endpoint); });
    }

    // Joins the game, from the thread that plays; a bot whose connection failed has nothing to do.
    // From here on the bot writes and reads its frames itself: Beast's per-message path (composed
    // operations, UTF-8 checks of every reply) cost the bots as much as the server spends on the
    // whole exchange. The server says nothing before the join request, so no frame is left in the
    // stream's buffer.
    void play(Squad& squad)
    {
        if (over_)
            return;
        squad_ = &squad;
        ++squad_->active;
        beast::error_code ec;
        // Operations never block: the epoll engine tries them, io_uring waits in the kernel.
        socket().non_blocking(true, ec);
        if (ec)
            return fail(ec, "join");
        fd_ = socket().native_handle();
        // People do not arrive together: a paced bot joins at a random point of the first second,
        // so that a thousand joins do not reach the server in one burst and hold up the first
        // commands behind them. As fast as replies come, bots join at once.
        const Clock::time_point now = Clock::now();
        if (period_ > Clock::duration::zero())
            next_command_ = now
                + std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(std::uniform_real_distribution<double>(0, 1)(random_)));
        receive();
        wait_for_turn(now);
    }

    // Sends the command of the turn due at `when`, if the bot still waits for that turn.
    void take_turn(Clock::time_point when, Clock::time_point now)
    {
        if (!over_ && awaiting_ == Awaiting::turn && when == next_command_)
            send_command(now);
    }

    // Ends a bot that has waited too long for the server.
    void check_watchdog(Clock::time_point now)
    {
        if (!over_ && waiting_since_ && now - *waiting_since_ >= network_timeout) {
            timed_out_ = true;
            fail(net::error::timed_out, awaiting_name());
        }
    }

private:
    // What the bot reads for, which also names the step that failed.
    // Between an update and the next command the bot awaits its turn.
    enum class Awaiting { welcome, update, turn, close };

    // Room for the replies of a small game; a larger reply makes room for itself.
    static constexpr std::size_t initial_input_size = 4096;

    tcp::socket& socket() { return ws_.next_layer(); }

    static std::size_t awaits_answer(Awaiting awaiting) { return awaiting == Awaiting::turn ? 0 : 1; }

    // Moves to `next`, keeping the thread's count of bots awaiting an answer.
    void await(Awaiting next)
    {
        if (over_)
            return;
        squad_->awaiting_answers += awaits_answer(next);
        squad_->awaiting_answers -= awaits_answer(awaiting_);
        awaiting_ = next;
    }

    void on_connect(beast::error_code ec, const tcp::endpoint& endpoint)
    {
        connect_timer_.cancel();
        if (ec)
            return fail(ec, "connect");
        socket().set_option(tcp::no_delay(true), ec);
        ws_.set_option(websocket::stream_base::timeout{network_timeout, websocket::stream_base::none(), false});
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& request) { request.set(beast::http::field::user_agent, protocol::user_agent); }));
        const std::string host = settings_.host + ":" + std::to_string(endpoint.port());
        ws_.async_handshake(host, protocol::target, [this](beast::error_code error) {
            if (error)
                fail(error, "handshake");
        });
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
        await(Awaiting::turn);
        if (std::max(now, next_command_) >= deadline_) {
            await(Awaiting::close);
            waiting_since_ = now;
            return write_frame(Opcode::close, close_payload(websocket::close_code::normal), "close");
        }
        if (next_command_ <= now)
            return send_command(now);
        squad_->turns.emplace(next_command_, this);
    }

    void send_command(Clock::time_point now)
    {
        if (!joined_) {
            joined_ = true;
            await(Awaiting::welcome);
            waiting_since_ = now;
            return write_frame(Opcode::text, protocol::join_request(game_id_), "join");
        }
        // A late reply delays the next command, as a client waits for it; no catching up in a burst.
        next_command_ = std::max(next_command_ + period_, now);
        const auto pick = std::uniform_int_distribution<std::size_t>(0, protocol::commands.size() - 1)(random_);
        await(Awaiting::update);
        sent_at_ = now;
        waiting_since_ = now;
        write_frame(Opcode::text, protocol::commands[pick].word, "command");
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

    // The server answered the bot's close frame, or ended the connection: the bot's play is over.
    void on_closed()
    {
        end();
        if (playing_)
            --shared_.playing;
    }

    // One frame from `payload`, with a masking key of this bot's own, sent after those before it.
    // The keys only need to differ from frame to frame: masking guards proxies against what a
    // browser's scripts write, and a load client's payloads are its own, so a fast generator serves
    // and a cryptographic one would cost more than the rest of the frame.
    void write_frame(Opcode opcode, std::string_view payload, const char* step)
    {
        append_client_frame(sending_ ? queued_ : output_, opcode, payload, static_cast<std::uint32_t>(random_()));
        if (!sending_) {
            sending_ = true;
            step_ = step;
            squad_->engine->send(*this, fd_, output_.data(), output_.size());
        }
    }

    void on_sent(int result) override
    {
        sending_ = false;
        output_.clear();
        if (result < 0 && !over_)
            fail(beast::error_code(-result, beast::system_category()), step_);
        if (!over_ && !queued_.empty()) {
            output_.swap(queued_);
            sending_ = true;
            squad_->engine->send(*this, fd_, output_.data(), output_.size());
            // Reading waited for these frames to be under way (see on_received).
            if (!receiving_)
                receive();
        }
        // The server's close frame is answered: only now may the connection end.
        if (!over_ && !sending_ && close_answered_)
            fail(websocket::error::closed, awaiting_name());
        settle();
    }

    // Reads into the room after the unread bytes; the engine answers when something came.
    void receive()
    {
        receiving_ = true;
        squad_->engine->receive(*this, fd_, input_.data() + end_, input_.size() - end_);
    }

    // Takes every whole frame in hand, in order, then reads on: one read a turn of the thread's
    // loop, so that a server sending without end cannot keep the thread from its other bots.
    // Between updates the bot keeps reading too, so a close frame or the end of the connection is
    // seen at once and not only after the next command.
    void on_received(int result) override
    {
        receiving_ = false;
        if (over_)
            return settle();
        if (result < 0)
            return fail(beast::error_code(-result, beast::system_category()), awaiting_name());
        if (result == 0) {
            // After the bot's close frame, the server may end the connection without a close frame of its own.
            if (awaiting_ == Awaiting::close)
                return on_closed();
            return fail(net::error::eof, awaiting_name());
        }
        end_ += static_cast<std::size_t>(result);
        while (!over_) {
            const std::string_view unread(input_.data() + begin_, end_ - begin_);
            beast::error_code ec;
            const std::optional<FrameHeader> header = read_server_frame_header(unread, ec);
            if (ec)
                return fail(ec, awaiting_name());
            if (!header || unread.size() - header->header_size < header->payload_size) {
                make_room(header ? header->header_size + header->payload_size : 0);
                break;
            }
            const std::string_view payload = unread.substr(header->header_size, header->payload_size);
            begin_ += header->header_size + header->payload_size;
            take_frame(*header, payload);
            // The payload's bytes stay put until the next read.
            if (begin_ == end_)
                begin_ = end_ = 0;
        }
        // With frames waiting behind a send the peer does not take (pongs to a flood of pings),
        // the bot reads on only once they go out, so that what it owes cannot grow without end.
        if (!over_ && queued_.empty())
            receive();
    }

    void take_frame(const FrameHeader& header, std::string_view payload)
    {
        switch (header.opcode) {
        case Opcode::ping:
            // The server sends none, but a peer may. Once the bot's close frame is out, no answer is due.
            if (awaiting_ != Awaiting::close)
                write_frame(Opcode::pong, payload, awaiting_name());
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
        // The closing handshake asks for the code back; the bot ends once it is out, or failed.
        close_answered_ = true;
        write_frame(Opcode::close, payload.substr(0, 2), awaiting_name());
    }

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
        // A frame whose size is not known yet still needs room for its next bytes.
        if (end_ == input_.size())
            input_.resize(2 * input_.size());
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

    // Stops all the bot has pending. What is under way ends soon: the engine answers it once the
    // connection is shut, and only then is the socket closed.
    void end()
    {
        if (over_)
            return;
        over_ = true;
        connect_timer_.cancel();
        if (squad_ == nullptr) {
            beast::error_code ignored;
            socket().close(ignored);
            return;
        }
        squad_->awaiting_answers -= awaits_answer(awaiting_);
        if (receiving_ || sending_)
            ::shutdown(fd_, SHUT_RDWR);
        settle();
    }

    // An ended bot with nothing under way lets go of its connection.
    void settle()
    {
        if (!over_ || receiving_ || sending_ || squad_ == nullptr || settled_)
            return;
        settled_ = true;
        squad_->engine->forget(fd_);
        beast::error_code ignored;
        socket().close(ignored);
        --squad_->active;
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
        ++shared_.failed;
    }

    // On a plain socket: a beast::tcp_stream would arm and cancel a timer at every read and write.
    // The stream makes the opening handshake; the frames go straight onto its socket.
    websocket::stream<tcp::socket> ws_;
    net::steady_timer connect_timer_;
    const Settings& settings_;
    const tcp::resolver::results_type& endpoints_;
    const Clock::time_point deadline_;
    Shared& shared_;
    Tally& tally_;
    const std::uint32_t game_id_;
    const Clock::duration period_;
    std::mt19937 random_;
    // The thread's engine and turns, from the start of play.
    Squad* squad_ = nullptr;
    int fd_ = -1;
    std::string game_line_;
    std::string own_record_;
    std::uint32_t player_id_ = 0;
    Clock::time_point next_command_;
    Clock::time_point sent_at_;
    // Since when the bot waits for the server, if it does.
    std::optional<Clock::time_point> waiting_since_;
    bool timed_out_ = false;
    // The bot has ended, well or not.
    bool over_ = false;
    // It has let go of its connection.
    bool settled_ = false;
    // Where this bot's record stood in the last update.
    std::size_t own_record_at_ = 0;
    // The join request is out; the welcome makes the bot a player.
    bool joined_ = false;
    bool playing_ = false;
    // Until it plays, a bot awaits nothing of the game.
    Awaiting awaiting_ = Awaiting::turn;
    // A receive is under way, into input_[end_, input_.size()).
    bool receiving_ = false;
    // A send of output_ is under way; what is written meanwhile waits in queued_.
    bool sending_ = false;
    std::string output_;
    std::string queued_;
    // The step whose send is under way, for its error.
    const char* step_ = "";
    // The server's close frame came and the bot's answer is on its way.
    bool close_answered_ = false;
    // The bytes read and not yet taken as frames are input_[begin_, end_).
    std::vector<char> input_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    // A message arriving in several frames, joined.
    std::string message_;
    bool in_fragments_ = false;
    // What the server's close frame said.
    CloseReason close_reason_;
};

// The watchdog looks at every bot of a thread this often, at the first wake of the engine after
// it is due, so a bot that waits too long for the server ends within two seconds of its timeout.
constexpr auto watchdog_period = std::chrono::seconds(1);

// The bots of one thread: they connect with Asio, then play on the thread's engine until each has ended.
struct Crew {
    net::io_context ioc{1};
    std::vector<std::unique_ptr<Bot>> bots;
    Squad squad;
    Tally tally;

    void run()
    {
        for (const auto& bot : bots)
            bot->connect();
        ioc.run();
        for (const auto& bot : bots)
            bot->play(squad);
        Clock::time_point next_watch = Clock::now() + watchdog_period;
        while (squad.active > 0) {
            const Clock::time_point until = squad.turns.empty() ? Clock::time_point::max() : squad.turns.top().first;
            squad.engine->run_once(until, squad.awaiting_answers);
            const Clock::time_point now = Clock::now();
            while (!squad.turns.empty() && squad.turns.top().first <= now) {
                const auto [when, bot] = squad.turns.top();
                squad.turns.pop();
                bot->take_turn(when, now);
            }
            if (now >= next_watch) {
                for (const auto& bot : bots)
                    bot->check_watchdog(now);
                next_watch = now + watchdog_period;
            }
        }
    }
};

// Each crew's engine of `kind`; false, with the kernel's reason in `ec`, when one is refused.
bool make_engines(std::vector<std::unique_ptr<Crew>>& crews, EngineKind kind, std::error_code& ec)
{
    for (const auto& crew : crews) {
        crew->squad.engine = make_engine(kind, crew->bots.size(), ec);
        if (!crew->squad.engine)
            return false;
    }
    return true;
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

std::string what_runs(const Settings& settings, EngineKind engine)
{
    std::ostringstream out;
    out << "tarnholt-bots: " << settings.bots << (settings.bots == 1 ? " bot" : " bots") << " in " << settings.games
        << (settings.games == 1 ? " game" : " games") << " from " << settings.game_id << ", ";
    if (settings.rate == 0)
        out << "each as fast as replies come";
    else
        out << settings.rate << " commands/s each";
    out << ", " << settings.threads << (settings.threads == 1 ? " thread" : " threads") << " on " << engine_name(engine)
        << ", " << settings.seconds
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

void print_json(const Settings& settings, EngineKind engine, const Summary& summary)
{
    const LatencyHistogram& latency = summary.latency;
    std::ostringstream out;
    out << "{\"host\": " << json_string(settings.host) << ", \"port\": " << settings.port
        << ", \"game\": " << settings.game_id << ", \"games\": " << settings.games << ", \"bots\": " << settings.bots
        << ", \"rate\": " << settings.rate << ", \"threads\": " << settings.threads
        << ", \"engine\": \"" << engine_name(engine) << '"'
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

    Shared shared;
    beast::error_code ec;
    net::io_context resolving;
    const tcp::resolver::results_type endpoints
        = tcp::resolver(resolving).resolve(settings.host, std::to_string(settings.port), ec);
    if (ec) {
        std::cerr << "tarnholt-bots: cannot resolve " << settings.host << ": " << ec.message() << '\n';
        return 1;
    }

    std::vector<std::unique_ptr<Crew>> crews;
    for (unsigned i = 0; i < settings.threads; ++i)
        crews.push_back(std::make_unique<Crew>());
    const double cpu_before = cpu_seconds();
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::seconds(settings.seconds);
    for (unsigned number = 1; number <= settings.bots; ++number) {
        Crew& crew = *crews[(number - 1) % settings.threads];
        crew.bots.push_back(std::make_unique<Bot>(crew.ioc, settings, endpoints, deadline, shared, crew.tally, number));
    }
    EngineKind engine = settings.engine;
    std::error_code refused;
    if (!make_engines(crews, engine, refused) && engine == EngineKind::io_uring) {
        std::cerr << "tarnholt-bots: io_uring is not available here (" << refused.message() << "); using epoll\n";
        engine = EngineKind::epoll;
        refused.clear();
        make_engines(crews, engine, refused);
    }
    if (refused) {
        std::cerr << "tarnholt-bots: cannot make an " << engine_name(engine) << " set: " << refused.message() << '\n';
        return 1;
    }
    if (!settings.json)
        std::cout << what_runs(settings, engine) << std::endl;

    // The crews play on threads of their own; this one says how they do, once a second.
    std::mutex mutex;
    std::condition_variable crew_done;
    unsigned running = settings.threads;
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (const auto& crew : crews)
        threads.emplace_back([&, crew = crew.get()] {
            std::string failure;
            try {
                crew->run();
            } catch (const std::exception& error) {
                // The kernel refused an engine's wait: the crew's bots cannot go on.
                failure = error.what();
            }
            const std::lock_guard lock(mutex);
            if (!failure.empty())
                failures.push_back(failure);
            --running;
            crew_done.notify_all();
        });
    std::uint64_t exchanges_before = 0;
    for (unsigned second = 1;; ++second) {
        std::unique_lock lock(mutex);
        const Clock::time_point at = start + std::chrono::seconds(second);
        if (crew_done.wait_until(lock, at, [&running] { return running == 0; }))
            break;
        if (settings.json || at > deadline)
            continue;
        const std::uint64_t exchanges = shared.exchanges.load();
        std::cout << second << " s: " << exchanges - exchanges_before << " exchanges/s, " << shared.playing.load()
                  << " bots playing, " << shared.malformed.load() << " malformed" << std::endl;
        exchanges_before = exchanges;
    }
    for (std::thread& thread : threads)
        thread.join();
    for (const std::string& failure : failures)
        std::cerr << "tarnholt-bots: " << failure << '\n';
    if (!failures.empty())
        return 1;

    Summary summary{std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds() - cpu_before, {}, {},
        shared.malformed.load(), shared.failed.load()};
    for (const auto& crew : crews) {
        summary.latency.merge(crew->tally.latency);
        for (const auto& [error, count] : crew->tally.errors)
            summary.errors[error] += count;
    }
    if (settings.json)
        print_json(settings, engine, summary);
    else
        print_text(settings, summary);
    return summary.malformed == 0 && summary.failed == 0 ? 0 : 1;
}
