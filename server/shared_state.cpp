#include "shared_state.hpp"

#include "session.hpp"

#include <algorithm>
#include <vector>

namespace tarnholt::server {

boost::asio::ip::address network_of(const boost::asio::ip::address& peer)
{
    if (!peer.is_v6())
        return peer;
    const boost::asio::ip::address_v6 v6 = peer.to_v6();
    if (v6.is_v4_mapped())
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6);
    boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes);
}

std::string network_text(const boost::asio::ip::address& network)
{
    return network.is_v6() ? network.to_string() + "/64" : network.to_string();
}

SharedState::SharedState(ServerOptions options)
    : options_(options)
    , games_(options.games)
    , paced_turns_(options.games.moves_per_second, 10)
{
}

std::chrono::steady_clock::time_point SharedState::paced_turn(std::chrono::steady_clock::time_point earliest)
{
    const std::lock_guard lock(paced_mutex_);
    return paced_turns_.take(earliest);
}

SharedState::Admission SharedState::admission(const boost::asio::ip::address& network) const
{
    const std::lock_guard lock(mutex_);
    if (sessions_.size() >= options_.max_connections)
        return Admission::server_full;
    const auto from_network = per_network_.find(network);
    // A network without an entry has no open session. With a limit of 64, the 64th connection
    // finds a count of 63 and is admitted; the next is not.
    if (from_network != per_network_.end() && from_network->second >= options_.max_connections_per_address)
        return Admission::address_full;
    return Admission::admitted;
}

void SharedState::add(const std::shared_ptr<Session>& session, const boost::asio::ip::address& network)
{
    const std::lock_guard lock(mutex_);
    sessions_.emplace(session.get(), Entry{session, network});
    ++per_network_[network];
    // Only the most moves here: a count that rises never falls to half of it.
    memory_return_.after_change(sessions_.size());
}

bool SharedState::remove(Session* session)
{
    std::function<void()> when_all_gone;
    bool return_memory = false;
    {
        const std::lock_guard lock(mutex_);
        const auto entry = sessions_.find(session);
        // A session never added, or already removed, leaves the counts alone.
        if (entry == sessions_.end())
            return false;
        const auto from_network = per_network_.find(entry->second.network);
        if (--from_network->second == 0)
            per_network_.erase(from_network);
        sessions_.erase(entry);
        return_memory = memory_return_.after_change(sessions_.size());
        // Taken out under the lock but run after it, so that the callback may call back into this
        // object, connection_count() for one, without deadlock.
        if (sessions_.empty())
            when_all_gone = std::move(when_all_gone_);
    }
    if (when_all_gone)
        when_all_gone();
    return return_memory;
}

void SharedState::player_joined()
{
    // Counted first, so that a watcher that reads the count when told finds the new one.
    stats_.player_joined();
    if (GamesWatcher* watcher = watcher_.load(std::memory_order_acquire))
        watcher->players_changed();
}

void SharedState::player_left()
{
    stats_.player_left();
    if (GamesWatcher* watcher = watcher_.load(std::memory_order_acquire))
        watcher->players_changed();
}

void SharedState::watch(GamesWatcher* watcher)
{
    games_.watch(watcher);
    watcher_.store(watcher, std::memory_order_release);
}

void SharedState::tell_no_one()
{
    watch(nullptr);
    const std::lock_guard lock(mutex_);
    when_all_gone_ = nullptr;
}

std::size_t SharedState::connection_count() const
{
    const std::lock_guard lock(mutex_);
    return sessions_.size();
}

void SharedState::go_away_all(std::function<void()> when_all_gone)
{
    // Collected under the lock, told outside it: a session whose last reference is dropped here
    // removes itself, which takes the same lock.
    std::vector<std::shared_ptr<Session>> open;
    {
        const std::lock_guard lock(mutex_);
        for (const auto& [pointer, entry] : sessions_)
            if (std::shared_ptr<Session> alive = entry.session.lock())
                open.push_back(std::move(alive));
        if (!sessions_.empty()) {
            when_all_gone_ = std::move(when_all_gone);
            // Cleared by hand: a moved-from function is in an unspecified state, and the test at
            // the end must find it empty when remove() is to run it.
            when_all_gone = nullptr;
        }
    }
    for (const std::shared_ptr<Session>& session : open)
        session->go_away();
    if (when_all_gone)
        when_all_gone();
}

} // namespace tarnholt::server
