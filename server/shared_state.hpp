// What every connection of one server shares: the options, the games and the list of open
// sessions, so that a shutdown can say goodbye to each of them.
#pragma once

#include "games.hpp"
#include "stats.hpp"

#include <chrono>
#include <cstddef>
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
    std::chrono::steady_clock::duration handshake_timeout = std::chrono::seconds(10);
};

class SharedState {
public:
    explicit SharedState(ServerOptions options);

    const ServerOptions& options() const { return options_; }
    Games& games() { return games_; }
    Stats& stats() { return stats_; }

    bool has_room() const;
    void add(const std::shared_ptr<Session>& session);
    void remove(Session* session);

    // Closes every open session with 1001 (going away).
    void go_away_all();

private:
    const ServerOptions options_;
    Games games_;
    Stats stats_;
    mutable std::mutex mutex_;
    // Weak: a session lives as long as its own operations, not as long as the server.
    std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;
};

} // namespace tarnholt::server
