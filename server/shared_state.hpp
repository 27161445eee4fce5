// What every connection of one server shares: the options, the games and the list of open
// sessions, so that a shutdown can say goodbye to each of them.
#pragma once

#include "budget.hpp"
#include "games.hpp"
#include "memory_return.hpp"
#include "stats.hpp"

#include <boost/asio/ip/address.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarnholt::server {

class Session;

struct ServerOptions {
    Games::Options games;
    // Commands are a few bytes; a larger message closes the connection with 1009.
    std::size_t max_message_size = 1024;
    std::size_t max_connections = 1000;
    // One host cannot take every place: more connections from one address (an IPv6 /64) are cut
    // at once.
    std::size_t max_connections_per_address = 64;
    // Bounds the opening handshake, and then again the wait for the game id.
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
    // Bounds every close, whoever starts it: the connection is cut when it has not ended by then.
    std::chrono::steady_clock::duration close_timeout = std::chrono::seconds(3);
    // A reply whose write takes no byte for this long ends the connection.
    std::chrono::steady_clock::duration write_timeout = std::chrono::seconds(30);
    // Idle time before TCP keep-alive probes a peer that may have vanished; zero turns them off.
    std::chrono::seconds keepalive_idle = std::chrono::seconds(60);
};

// What the limit per address counts by: an IPv4 address, or an IPv6 peer's /64 network, since one
// host usually holds a whole /64. An IPv4 peer of a dual-stack listener (::ffff:192.0.2.1) counts
// as its IPv4 address.
boost::asio::ip::address network_of(const boost::asio::ip::address& peer);
// "192.0.2.1", "2001:db8:1:2::/64".
std::string network_text(const boost::asio::ip::address& network);

class SharedState {
public:
    enum class Admission { admitted, server_full, address_full };

    explicit SharedState(ServerOptions options);

    const ServerOptions& options() const { return options_; }
    Games& games() { return games_; }
    Stats& stats() { return stats_; }
    // The counters of every connection so far, and the games now.
    StatsSnapshot snapshot() const { return stats_.snapshot(games_.game_count()); }

    // A player joined its game, or left it: counted, and told to the watcher.
    void player_joined();
    void player_left();
    // Tells `watcher` of the games and their players from now on.
    void watch(GamesWatcher* watcher);
    // Tells no one any more: neither the watcher nor what go_away_all() was to run. For the end
    // of a server whose last sessions may outlive what they would tell.
    void tell_no_one();

    // The turn of a command that did not wait, among every connection's (budget.hpp), from the
    // time `earliest` it may come. All of them together are answered at most ten in each step:
    // what ten players' commands cost.
    std::chrono::steady_clock::time_point paced_turn(std::chrono::steady_clock::time_point earliest);

    // Whether a connection from `network` (network_of() its peer) may open now.
    Admission admission(const boost::asio::ip::address& network) const;
    void add(const std::shared_ptr<Session>& session, const boost::asio::ip::address& network);
    // True when the memory of closed connections is to go back to the system now.
    bool remove(Session* session);
    std::size_t connection_count() const;

    // Closes every open session with 1001 (going away); `when_all_gone` runs once the last one is
    // gone, on the thread that ends it, or at once when none is open.
    void go_away_all(std::function<void()> when_all_gone);

private:
    struct Entry {
        // Weak: a session lives as long as its own operations, not as long as the server.
        std::weak_ptr<Session> session;
        boost::asio::ip::address network;
    };

    const ServerOptions options_;
    Games games_;
    Stats stats_;
    mutable std::mutex mutex_;
    std::unordered_map<Session*, Entry> sessions_;
    std::unordered_map<boost::asio::ip::address, std::size_t> per_network_;
    MemoryReturn memory_return_;
    std::mutex paced_mutex_;
    PacedTurns paced_turns_;
    std::function<void()> when_all_gone_;
    std::atomic<GamesWatcher*> watcher_ = nullptr;
};

} // namespace tarnholt::server
