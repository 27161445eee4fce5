// The whole server: the game port, the metrics endpoint, the status log and the signals on one
// io_context, and the stop. SIGINT or SIGTERM (or stop()) closes every connection with 1001 (going
// away); the server ends when the last connection and every add-on's part of the stop are done,
// and at the latest one second after the close timeout. A second signal during the stop ends the
// process at once.
#pragma once

#include "metrics.hpp"
#include "shared_state.hpp"
#include "tarnholt/protocol.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarnholt::server {

class Listener;
class StatusLog;

// Something that runs beside the games, such as the link to the platform that hosts the server.
// Each call but report() comes on the server's control strand, one at a time and in the order of
// the events, and must not block; an add-on does its own waiting on Server::io_context(). An
// add-on outlives the server it is added to.
class AddOn {
public:
    // The game port accepts connections.
    virtual void listening(const boost::asio::ip::tcp::endpoint& game_port) { static_cast<void>(game_port); }
    // A game gained its first player.
    virtual void game_started(std::uint32_t game_id) { static_cast<void>(game_id); }
    // A game lost its last player.
    virtual void game_ended(std::uint32_t game_id) { static_cast<void>(game_id); }
    // The players in every game, after a join or a leave; several changes close together may be
    // told once.
    virtual void players(std::uint64_t joined) { static_cast<void>(joined); }
    // The stop began: the game port accepts no more, and every connection is closing. `done` ends
    // the add-on's part (call it once, from any thread); the server ends when every part is done,
    // or at its last deadline.
    virtual void stopping(std::function<void()> done) { done(); }
    // Adds the add-on's state to a snapshot for the status line, the metrics and stats(); called
    // from any thread, at any time.
    virtual void report(StatsSnapshot& snapshot) const { static_cast<void>(snapshot); }

protected:
    ~AddOn() = default;
};

struct ServerSettings {
    boost::asio::ip::tcp::endpoint endpoint{boost::asio::ip::make_address_v4("127.0.0.1"), tarnholt::protocol::port};
    // Threads serving the connections.
    unsigned threads = 1;
    ServerOptions options;
    // Between status lines in the log; zero for none.
    std::chrono::steady_clock::duration stats_interval = std::chrono::seconds(60);
    // Where the Prometheus metrics are served, if anywhere, and how.
    std::optional<boost::asio::ip::tcp::endpoint> metrics;
    MetricsServer::Limits metrics_limits;
};

class Server : private GamesWatcher {
public:
    // Says which endpoint could not be bound, and why.
    class CannotListen : public std::runtime_error {
    public:
        using std::runtime_error::runtime_error;
    };

    // Binds the game port and the metrics endpoint (port 0 picks a free one) and catches the
    // signals; throws CannotListen when an endpoint cannot be bound.
    explicit Server(const ServerSettings& settings);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Before run().
    void add(AddOn& add_on);

    boost::asio::io_context& io_context() { return ioc_; }
    boost::asio::ip::tcp::endpoint local_endpoint() const;
    std::optional<boost::asio::ip::tcp::endpoint> metrics_endpoint() const;
    // The games' figures with every add-on's report.
    StatsSnapshot stats() const;
    std::size_t connection_count() const;

    // Serves on the settings' threads (this one among them) until the stop has ended.
    void run();

    // Begins the stop as a signal does, logged as "stopping on " and `why`; callable from any
    // thread, before or during run(). Only the first stop counts.
    void stop(std::string why = "request");

private:
    void begin_stop(const std::string& why);
    // One part of the stop is over: the connections, or an add-on's.
    void part_done();
    // Calls every add-on on the control strand.
    void tell(std::function<void(AddOn&)> call);
    void game_started(std::uint32_t game_id) override;
    void game_ended(std::uint32_t game_id) override;
    void players_changed() override;

    const ServerSettings settings_;
    std::vector<AddOn*> add_ons_;
    std::shared_ptr<SharedState> state_;
    std::atomic<bool> players_told_pending_ = false;
    // Its handlers' last references go with it, and the sessions they hold end then: everything
    // those sessions call (the state, the add-ons) is declared above and outlives it.
    boost::asio::io_context ioc_;
    // The signals, the stop and every call to an add-on take turns on this strand.
    boost::asio::strand<boost::asio::io_context::executor_type> control_;
    boost::asio::signal_set signals_;
    boost::asio::steady_timer stop_deadline_;
    std::shared_ptr<Listener> listener_;
    std::shared_ptr<MetricsServer> metrics_;
    std::shared_ptr<StatusLog> status_log_;
    // Touched on the control strand only.
    bool stopping_ = false;
    std::size_t parts_left_ = 0;
};

} // namespace tarnholt::server
