// One bot: a connection that joins a game and plays it as a client does, one command awaiting its
// reply at a time, checking every reply. Asio and Beast open the connection; from the join on, the
// thread's engine carries the bot's frames.
#pragma once

#include "engine.hpp"
#include "frame_reader.hpp"
#include "frames.hpp"
#include "latency_histogram.hpp"
#include "settings.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnholt::bots {

using Clock = std::chrono::steady_clock;

// Every wait is bounded, so a silent server cannot keep the bots running.
inline constexpr auto network_timeout = std::chrono::seconds(5);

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
    // Bot `number`, from 1, of a run that ends at `deadline`.
    Bot(boost::asio::io_context& ioc, const Settings& settings,
        const boost::asio::ip::tcp::resolver::results_type& endpoints, Clock::time_point deadline, Shared& shared,
        Tally& tally, unsigned number);

    // Opens the connection with Asio and Beast, which check the upgrade answer well; the thread's
    // engine carries the frames once every bot of the thread is connected or has failed.
    void connect();

    // Joins the game, from the thread that plays; a bot whose connection failed has nothing to do.
    void play(Squad& squad);

    // Sends the command of the turn due at `when`, if the bot still waits for that turn.
    void take_turn(Clock::time_point when, Clock::time_point now);

    // Ends a bot that has waited too long for the server.
    void check_watchdog(Clock::time_point now);

private:
    // What the bot reads for, which also names the step that failed.
    // Between an update and the next command the bot awaits its turn.
    enum class Awaiting { welcome, update, turn, close };

    static std::size_t awaits_answer(Awaiting awaiting) { return awaiting == Awaiting::turn ? 0 : 1; }
    boost::asio::ip::tcp::socket& socket() { return ws_.next_layer(); }
    void await(Awaiting next);
    void on_connect(boost::beast::error_code ec, const boost::asio::ip::tcp::endpoint& endpoint);
    void on_welcome(std::string_view reply);
    void wait_for_turn(Clock::time_point now);
    void send_command(Clock::time_point now);
    void on_update(std::string_view reply);
    void on_closed();
    void write_frame(Opcode opcode, std::string_view payload, const char* step);
    void on_sent(int result) override;
    void receive();
    void on_received(int result) override;
    void take(const Incoming& incoming);
    void take_message(std::string_view message);
    void on_close_frame(std::string_view payload);
    const char* awaiting_name() const;
    bool is_well_formed(std::string_view update);
    void end();
    void settle();
    void fail(boost::beast::error_code ec, const char* what);

    // On a plain socket: a beast::tcp_stream would arm and cancel a timer at every read and write.
    // The stream makes the opening handshake; the frames go straight onto its socket.
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_;
    boost::asio::steady_timer connect_timer_;
    const Settings& settings_;
    const boost::asio::ip::tcp::resolver::results_type& endpoints_;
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
    // A receive is under way, into the reader's room.
    bool receiving_ = false;
    // A send of output_ is under way; what is written meanwhile waits in queued_.
    bool sending_ = false;
    std::string output_;
    std::string queued_;
    // The step whose send is under way, for its error.
    const char* step_ = "";
    // The server's close frame came and the bot's answer is on its way.
    bool close_answered_ = false;
    FrameReader reader_;
    // What the server's close frame said.
    CloseReason close_reason_;
};

} // namespace tarnholt::bots
