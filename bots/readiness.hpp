// Which of a thread's connections have something to read, learnt from an edge-triggered epoll set
// of the thread's own. Asio reads a socket once before waiting for it, which fails when a bot has
// just sent its command, or re-arms it with epoll_ctl when asked only to wait: either way each
// exchange costs a system call more. Here a socket is registered once, and each batch of ready
// sockets costs Asio's wait for this set, its re-arming and one epoll_wait, however many exchanges
// the batch brings.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace tarnholt::bots {

// What a registered connection is told: its socket has something new to read, or was closed by its
// peer, since it was registered or last told. Edge-triggered: it must read until the kernel has no
// more, or remember that it has not.
class Readable {
public:
    virtual ~Readable() = default;
    virtual void on_readable() = 0;
};

class Readiness {
public:
    explicit Readiness(boost::asio::io_context& ioc);

    // Counts one more user, before `ioc` runs. Once every user has called remove(), nothing of this
    // set is left pending on `ioc`, and `ioc.run()` can return.
    void enlist();
    // Tells `reader` of its socket `fd` from now on; the slot it returns unregisters it.
    std::size_t add(int fd, std::shared_ptr<Readable> reader, boost::system::error_code& ec);
    // Forgets the slot's reader, which closes its socket next; a user that never registered passes
    // no slot. Each user calls this once, registered or not.
    void remove(const std::size_t* slot);

private:
    void watch();

    boost::asio::posix::stream_descriptor epoll_;
    std::vector<std::shared_ptr<Readable>> readers_;
    std::vector<std::size_t> free_slots_;
    std::size_t users_ = 0;
};

} // namespace tarnholt::bots
