#include "engine_kinds.hpp"

#include <liburing.h>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>

namespace tarnholt::bots {

namespace {

// What an answer is for: the peer's address, with the low bit telling a send from a receive; or,
// below any address, the engine's tick.
constexpr std::uint64_t send_bit = 1;
constexpr std::uint64_t tick = 2;

// A timeout that goes off again and again, until cancelled (Linux 6.4; Debian 12's headers predate it).
constexpr unsigned timeout_multishot = 1U << 6;

// From how many awaited answers a wait gathers several, and for how long at most.
constexpr std::size_t gathering_from = 32;
constexpr auto longest_gathering = std::chrono::milliseconds(1);

class IoUringEngine : public Engine {
public:
    IoUringEngine(std::size_t sockets, std::error_code& ec)
    {
        // Two operations a socket at most, so the queue never fills between two turns.
        const auto entries = std::bit_ceil(static_cast<unsigned>(std::clamp<std::size_t>(2 * sockets, 8, 32768)));
        // One thread submits and reaps, so the kernel may run the completions' work only when that
        // thread asks for them, instead of interrupting it for each (Linux 6.1). Older kernels
        // refuse the flags and get a plain ring. The ring starts disabled: the thread that enables
        // it, the one that plays, is its one submitter.
        io_uring_params params{};
        params.flags = IORING_SETUP_R_DISABLED | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN;
        int result = io_uring_queue_init_params(entries, &ring_, &params);
        if (result == -EINVAL) {
            params = {};
            params.flags = IORING_SETUP_R_DISABLED;
            result = io_uring_queue_init_params(entries, &ring_, &params);
        }
        if (result < 0)
            ec.assign(-result, std::system_category());
        made_ = result == 0;
    }

    ~IoUringEngine() override
    {
        if (made_)
            io_uring_queue_exit(&ring_);
    }

    IoUringEngine(const IoUringEngine&) = delete;
    IoUringEngine& operator=(const IoUringEngine&) = delete;

    void receive(Peer& peer, int fd, char* data, std::size_t size) override
    {
        io_uring_sqe* sqe = next_entry();
        io_uring_prep_recv(sqe, fd, data, size, 0);
        // A bot reads again once it has taken all it had, so nothing is there yet: the kernel
        // waits for the socket before it tries.
        sqe->ioprio |= IORING_RECVSEND_POLL_FIRST;
        io_uring_sqe_set_data64(sqe, reinterpret_cast<std::uint64_t>(&peer));
    }

    void send(Peer& peer, int fd, const char* data, std::size_t size) override
    {
        io_uring_sqe* sqe = next_entry();
        // MSG_WAITALL: the kernel sends the rest of a partly sent buffer itself before answering.
        io_uring_prep_send(sqe, fd, data, size, MSG_WAITALL | MSG_NOSIGNAL);
        io_uring_sqe_set_data64(sqe, reinterpret_cast<std::uint64_t>(&peer) | send_bit);
        ++sends_;
    }

    void run_once(Clock::time_point until, std::size_t awaited) override
    {
        if (!enabled_) {
            // Debian's liburing 2.3 declares io_uring_enable_rings but does not export it.
            if (syscall(__NR_io_uring_register, ring_.ring_fd, IORING_REGISTER_ENABLE_RINGS, nullptr, 0) != 0)
                throw std::system_error(errno, std::system_category(), "io_uring");
            enabled_ = true;
            start_ticking();
        }
        // A thread that awaits many answers sleeps until a quarter of them are in, or a millisecond
        // has passed: one wake-up then serves many replies, where each used to cost one, about as
        // much as the rest of an exchange. Each of those round trips already waits behind dozens
        // of others at the server; what the gathering adds to one, a millisecond at most, counts
        // against the server, never for it.
        const Clock::time_point now = Clock::now();
        unsigned wanted = 1;
        if (awaited >= gathering_from) {
            wanted = static_cast<unsigned>(std::min<std::size_t>(awaited / 4, 64));
            until = std::min(until, now + longest_gathering);
        }
        // A bot's few bytes go out at once and are answered before the wait: waiting for answers
        // beyond them waits for replies, not for the sends just made. A send that must wait for
        // room (a peer that does not read) holds the wait until the tick, or the timeout.
        const unsigned waited_for = sends_ + wanted;
        sends_ = 0;
        int result = 0;
        if (ticking_ && until - now >= longest_wait) {
            // The tick ends this wait in time: no timer of its own to start and cancel in the
            // kernel, which cost a twentieth of an exchange at one bot.
            result = io_uring_submit_and_wait(&ring_, waited_for);
        } else {
            const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::clamp(until - now, Clock::duration::zero(), Clock::duration(longest_wait)));
            // A timespec's nanoseconds stay below a second: a whole second of wait is one second.
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(wait);
            __kernel_timespec timeout{seconds.count(), (wait - seconds).count()};
            io_uring_cqe* first = nullptr;
            result = io_uring_submit_and_wait_timeout(&ring_, &first, waited_for, &timeout, nullptr);
        }
        if (result < 0 && result != -ETIME && result != -EINTR && result != -EAGAIN && result != -EBUSY)
            throw std::system_error(-result, std::system_category(), "io_uring");
        // Only the answers there now: those that come while these are handled wait for the next turn.
        const unsigned count = io_uring_cq_ready(&ring_);
        for (unsigned i = 0; i < count; ++i) {
            io_uring_cqe* cqe = nullptr;
            io_uring_peek_cqe(&ring_, &cqe);
            const std::uint64_t tag = cqe->user_data;
            const int answer = cqe->res;
            const bool more = (cqe->flags & IORING_CQE_F_MORE) != 0;
            io_uring_cqe_seen(&ring_, cqe);
            if (tag == tick) {
                // Trusted once it has gone off and goes on; a kernel that refuses it says so at once.
                ticking_ = more;
                continue;
            }
            Peer& peer = *reinterpret_cast<Peer*>(tag & ~send_bit);
            if (tag & send_bit)
                peer.on_sent(answer);
            else
                peer.on_received(answer);
        }
    }

    void forget(int) override {}

private:
    // Every longest_wait, from now on, the tick ends the wait under way. Since the kernel ends a
    // wait whenever a timeout goes off, whatever the count of answers it waits for, no wait lasts
    // longer, also one that began just after a tick it then counted among its answers.
    void start_ticking()
    {
        io_uring_sqe* sqe = next_entry();
        io_uring_prep_timeout(sqe, &tick_period_, 0, timeout_multishot);
        io_uring_sqe_set_data64(sqe, tick);
    }

    io_uring_sqe* next_entry()
    {
        io_uring_sqe* sqe = io_uring_get_sqe(&ring_);
        // Not with two operations a socket at most; should it happen, what waits goes first.
        while (sqe == nullptr) {
            io_uring_submit(&ring_);
            sqe = io_uring_get_sqe(&ring_);
        }
        return sqe;
    }

    io_uring ring_{};
    bool made_ = false;
    bool enabled_ = false;
    // Sends prepared since the last wait.
    unsigned sends_ = 0;
    __kernel_timespec tick_period_{longest_wait.count(), 0};
    // The tick has gone off once and goes on; until then each wait has a timeout of its own.
    bool ticking_ = false;
};

} // namespace

std::unique_ptr<Engine> make_io_uring_engine(std::size_t sockets, std::error_code& ec)
{
    auto engine = std::make_unique<IoUringEngine>(sockets, ec);
    if (ec)
        return nullptr;
    return engine;
}

} // namespace tarnholt::bots
