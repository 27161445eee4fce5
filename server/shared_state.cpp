#include "shared_state.hpp"

#include "session.hpp"

#include <vector>

namespace tarnholt::server {

SharedState::SharedState(ServerOptions options)
    : options_(options)
    , games_(options.games)
{
}

bool SharedState::has_room() const
{
    const std::lock_guard lock(mutex_);
    return sessions_.size() < options_.max_connections;
}

void SharedState::add(const std::shared_ptr<Session>& session)
{
    const std::lock_guard lock(mutex_);
    sessions_.emplace(session.get(), session);
}

void SharedState::remove(Session* session)
{
    const std::lock_guard lock(mutex_);
    sessions_.erase(session);
}

void SharedState::go_away_all()
{
    // Collected under the lock, told outside it: a session whose last reference is dropped here
    // removes itself, which takes the same lock.
    std::vector<std::shared_ptr<Session>> open;
    {
        const std::lock_guard lock(mutex_);
        for (const auto& [pointer, session] : sessions_)
            if (std::shared_ptr<Session> alive = session.lock())
                open.push_back(std::move(alive));
    }
    for (const std::shared_ptr<Session>& session : open)
        session->go_away();
}

} // namespace tarnholt::server
