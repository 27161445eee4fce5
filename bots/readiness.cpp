/*
 * Waits through Asio on one epoll descriptor and passes each event to the reader in the slot that
 * the event carries. The first enlist() starts the wait, each batch starts the next, and the last
 * remove() cancels it. Freed slots are reused. Nothing here is locked, so calls and handlers must
 * all run on one thread.
 */
#include "readiness.hpp"

#include <sys/epoll.h>

#include <array>
#include <cerrno>

namespace tarnholt::bots {

Readiness::Readiness(boost::asio::io_context& ioc) : epoll_(ioc, epoll_create1(EPOLL_CLOEXEC)) {}

void Readiness::enlist()
{
    if (users_++ == 0)
        watch();
}

std::size_t Readiness::add(int fd, std::shared_ptr<Readable> reader, boost::system::error_code& ec)
{
    std::size_t slot = readers_.size();
    if (free_slots_.empty())
        readers_.push_back(nullptr);
    else {
        slot = free_slots_.back();
        free_slots_.pop_back();
    }
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.u64 = slot;
    if (epoll_ctl(epoll_.native_handle(), EPOLL_CTL_ADD, fd, &event) != 0) {
        ec.assign(errno, boost::system::system_category());
        // The slot is free again although it is returned: after a failure the user must pass no
        // slot to remove(), or the slot would be listed as free twice.
        free_slots_.push_back(slot);
        return slot;
    }
    readers_[slot] = std::move(reader);
    return slot;
}

void Readiness::remove(const std::size_t* slot)
{
    if (slot != nullptr) {
        readers_[*slot] = nullptr;
        free_slots_.push_back(*slot);
    }
    // With the last user gone the wait below ends, and with it the thread's last pending operation.
    if (--users_ == 0)
        epoll_.cancel();
}

void Readiness::watch()
{
    epoll_.async_wait(boost::asio::posix::stream_descriptor::wait_read, [this](boost::system::error_code ec) {
        if (ec || users_ == 0)
            return;
        std::array<epoll_event, 256> events;
        // A timeout of 0 only collects what is ready; sockets beyond the 256 stay ready in the set
        // for the next wait.
        const int ready = epoll_wait(epoll_.native_handle(), events.data(), static_cast<int>(events.size()), 0);
        for (int i = 0; i < ready; ++i) {
            // A reader that ended during this batch left its slot empty.
            const std::shared_ptr<Readable> reader = readers_[events[i].data.u64];
            // The shared_ptr copy keeps the reader alive through the call, even if it removes
            // itself and so empties its slot.
            if (reader)
                reader->on_readable();
        }
        if (users_ > 0)
            watch();
    });
}

} // namespace tarnholt::bots
