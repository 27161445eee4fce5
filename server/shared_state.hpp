// What every connection of one server shares: the options, the games and the list of open
// sessions, so that a shutdown can say goodbye to each of them.
#pragma once

#include "games.hpp"
#include "stats.hpp"

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tarnholt::server {

class Session;

struct ServerOptions {
    Games::Options games;
    // Commands are a few bytes; a larger message closes the connection with 1009.
    std::size_t max_message_size = 1024;
    std::size_t max_connections = 1000;
    // One host cannot take every place: more connections from one address are cut at once.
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

class SharedState {
public:
    enum class Admission { admitted, server_full, address_full };

    explicit SharedState(ServerOptions options);

    const ServerOptions& options() const { return options_; }
    Games& games() { return games_; }
    Stats& stats() { return stats_; }

    // Whether a connection from `address` may open now.
    Admission admission(const boost::asio::ip::address& address) const;
    void add(const std::shared_ptr<Session>& session, const boost::asio::ip::address& address);
    void remove(Session* session);
    std::size_t connection_count() const;

    // Closes every open session with 1001 (going away); `when_all_gone` runs once the last one is
    // gone, on the thread that ends it, or at once when none is open.
    void go_away_all(std::function<void()> when_all_gone);

private:
    struct Entry {
        // Weak: a session lives as long as its own operations, not as long as the server.
        std::weak_ptr<Session> session;
        boost::asio::ip::address address;
    };

    const ServerOptions options_;
    Games games_;
    Stats stats_;
    mutable std::mutex mutex_;
    std::unordered_map<Session*, Entry> sessions_;
    std::unordered_map<boost::asio::ip::address, std::size_t> per_address_;
    std::function<void()> when_all_gone_;
};

} // namespace tarnholt::server
