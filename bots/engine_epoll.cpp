#include "engine_kinds.hpp"

#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <vector>

namespace tarnholt::bots {

namespace {

// Each socket is registered once, edge-triggered, at its first operation. A receive reads at once
// only while the last read left bytes behind; otherwise it waits for the set to say there are more.
class EpollEngine : public Engine {
public:
    explicit EpollEngine(std::error_code& ec) : epoll_(epoll_create1(EPOLL_CLOEXEC))
    {
        if (epoll_ < 0)
            ec.assign(errno, std::system_category());
    }

    ~EpollEngine() override
    {
        if (epoll_ >= 0)
            close(epoll_);
    }

    EpollEngine(const EpollEngine&) = delete;
    EpollEngine& operator=(const EpollEngine&) = delete;

    void receive(Peer& peer, int fd, char* data, std::size_t size) override
    {
        Socket& socket = known(fd);
        socket.receiving = {&peer, data, size, 0};
        if (socket.readable)
            due_.push_back(fd);
    }

    void send(Peer& peer, int fd, const char* data, std::size_t size) override
    {
        Socket& socket = known(fd);
        socket.sending = {&peer, const_cast<char*>(data), size, 0};
        if (socket.writable)
            due_.push_back(fd);
    }

    void run_once(Clock::time_point until, std::size_t) override
    {
        // What the answers below ask for is tried at the next turn, after a look at the set, so a
        // peer that sends without end cannot keep the others waiting.
        trying_.swap(due_);
        for (const int fd : trying_)
            try_operations(fd);
        trying_.clear();
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(until - Clock::now(), Clock::duration::zero()));
        const int timeout = due_.empty() ? static_cast<int>(std::min(wait, std::chrono::milliseconds(longest_wait)).count()) : 0;
        std::array<epoll_event, 256> events;
        const int ready = epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeout);
        for (int i = 0; i < ready; ++i) {
            Socket& socket = sockets_[static_cast<std::size_t>(events[i].data.fd)];
            if (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR))
                socket.readable = true;
            if (events[i].events & (EPOLLOUT | EPOLLHUP | EPOLLERR))
                socket.writable = true;
            try_operations(events[i].data.fd);
        }
    }

    void forget(int fd) override
    {
        if (static_cast<std::size_t>(fd) >= sockets_.size())
            return;
        epoll_ctl(epoll_, EPOLL_CTL_DEL, fd, nullptr);
        sockets_[static_cast<std::size_t>(fd)] = {};
    }

private:
    struct Operation {
        Peer* peer = nullptr;
        char* data = nullptr;
        std::size_t size = 0;
        std::size_t done = 0;
    };

    struct Socket {
        bool registered = false;
        // Whether the last try left something to read, or room to write.
        bool readable = true;
        bool writable = true;
        Operation receiving;
        Operation sending;
    };

    Socket& known(int fd)
    {
        if (static_cast<std::size_t>(fd) >= sockets_.size())
            sockets_.resize(static_cast<std::size_t>(fd) + 1);
        Socket& socket = sockets_[static_cast<std::size_t>(fd)];
        if (!socket.registered) {
            epoll_event event{};
            event.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
            event.data.fd = fd;
            // A socket the set refuses fails at its first read or write instead.
            socket.registered = epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) == 0;
        }
        return socket;
    }

    // Each operation of the socket that can go on now, once; an answer may start new ones.
    void try_operations(int fd)
    {
        Socket& socket = sockets_[static_cast<std::size_t>(fd)];
        if (socket.sending.peer != nullptr && socket.writable) {
            Operation& op = socket.sending;
            const ssize_t sent = ::send(fd, op.data + op.done, op.size - op.done, MSG_NOSIGNAL);
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                socket.writable = false;
            else if (sent >= 0 && op.done + static_cast<std::size_t>(sent) < op.size)
                op.done += static_cast<std::size_t>(sent);
            else
                answer(op, sent < 0 ? -errno : static_cast<int>(op.size), &Peer::on_sent);
        }
        if (socket.receiving.peer != nullptr && socket.readable) {
            Operation& op = socket.receiving;
            const ssize_t got = ::recv(fd, op.data, op.size, 0);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                socket.readable = false;
            else {
                // A read that filled the buffer may have left bytes behind; a shorter one took all.
                socket.readable = got < 0 || static_cast<std::size_t>(got) == op.size;
                answer(op, got < 0 ? -errno : static_cast<int>(got), &Peer::on_received);
            }
        }
    }

    static void answer(Operation& op, int result, void (Peer::*to)(int))
    {
        Peer& peer = *op.peer;
        op = {};
        (peer.*to)(result);
    }

    int epoll_;
    std::vector<Socket> sockets_;
    // Sockets with an operation to try without waiting; trying_ holds those of the turn under way.
    std::vector<int> due_;
    std::vector<int> trying_;
};

} // namespace

std::unique_ptr<Engine> make_epoll_engine(std::error_code& ec)
{
    auto engine = std::make_unique<EpollEngine>(ec);
    if (ec)
        return nullptr;
    return engine;
}

} // namespace tarnholt::bots
