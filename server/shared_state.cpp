#include "shared_state.hpp"

#include "session.hpp"

#include <vector>

namespace tarnholt::server {

SharedState::SharedState(ServerOptions options)
    : options_(options)
    , games_(options.games)
{
}

SharedState::Admission SharedState::admission(const boost::asio::ip::address& address) const
{
    const std::lock_guard lock(mutex_);
    if (sessions_.size() >= options_.max_connections)
        return Admission::server_full;
    const auto from_address = per_address_.find(address);
    if (from_address != per_address_.end() && from_address->second >= options_.max_connections_per_address)
        return Admission::address_full;
    return Admission::admitted;
}

void SharedState::add(const std::shared_ptr<Session>& session, const boost::asio::ip::address& address)
{
    const std::lock_guard lock(mutex_);
    sessions_.emplace(session.get(), Entry{session, address});
    ++per_address_[address];
}

void SharedState::remove(Session* session)
{
    std::function<void()> when_all_gone;
    {
        const std::lock_guard lock(mutex_);
        const auto entry = sessions_.find(session);
        if (entry == sessions_.end())
            return;
        const auto from_address = per_address_.find(entry->second.address);
        if (--from_address->second == 0)
            per_address_.erase(from_address);
        sessions_.erase(entry);
        if (sessions_.empty())
            when_all_gone = std::move(when_all_gone_);
    }
    if (when_all_gone)
        when_all_gone();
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
            when_all_gone = nullptr;
        }
    }
    for (const std::shared_ptr<Session>& session : open)
        session->go_away();
    if (when_all_gone)
        when_all_gone();
}

} // namespace tarnholt::server
