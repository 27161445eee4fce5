// How a thread of bots waits for its sockets once they play. Each receive or send a bot starts is
// answered exactly once, through its Peer, with what the kernel said: a count of bytes, 0 for the
// end of the stream, or a negative errno. A send is answered when all of it is out, or failed.
//
// io_uring carries the receives and sends of every bot of a thread, and what they answered, in one
// system call a turn of the loop: a system call costs about a microsecond on the machines we
// measure on, and with two or three calls an exchange the bots spent as much as the server they
// measure. Where io_uring is not allowed (a container's seccomp profile, the kernel.io_uring_disabled
// sysctl), the same answers come from an epoll set, at a system call each.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>
#include <system_error>

namespace tarnholt::bots {

class Peer {
public:
    virtual ~Peer() = default;
    virtual void on_received(int result) = 0;
    virtual void on_sent(int result) = 0;
};

class Engine {
public:
    using Clock = std::chrono::steady_clock;

    virtual ~Engine() = default;
    // At most one receive and one send of each socket are under way at once; their buffers stay
    // put and alive until answered. The socket is non-blocking.
    virtual void receive(Peer& peer, int fd, char* data, std::size_t size) = 0;
    virtual void send(Peer& peer, int fd, const char* data, std::size_t size) = 0;
    // Starts what was asked, waits until something is answered, `until` comes or at most
    // longest_wait has passed, and answers.
    // `awaited` counts the answers the bots wait for from the server: an engine may wait for
    // several of them when there are many.
    virtual void run_once(Clock::time_point until, std::size_t awaited) = 0;
    // The socket closes next, with nothing of it under way.
    virtual void forget(int fd) = 0;
};

// However long its bots have nothing to do, an engine's wait ends this often: a thread looks at
// its bots' watchdogs then.
inline constexpr std::chrono::seconds longest_wait{1};

// The engines, each named once: the command line's choices and the fallback derive from these.
enum class EngineKind { io_uring, epoll };
inline constexpr std::array engine_kinds{EngineKind::io_uring, EngineKind::epoll};
constexpr std::string_view engine_name(EngineKind kind)
{
    switch (kind) {
    case EngineKind::io_uring:
        return "io_uring";
    case EngineKind::epoll:
        return "epoll";
    }
    return "?";
}

// An engine for up to `sockets` sockets; nothing, with `ec` set, when the kernel refuses it.
std::unique_ptr<Engine> make_engine(EngineKind kind, std::size_t sockets, std::error_code& ec);

} // namespace tarnholt::bots
