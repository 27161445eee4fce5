// The server's side of the Agones SDK: two threads of its own that talk to the sidecar, one for
// the health pings alone (so that no game thread, however busy or stuck, delays a ping, and no slow
// request delays one either) and one for everything else, in the order agones_plan.hpp decides.
// The server tells it what happens as to any add-on; none of its calls waits for the sidecar.
#pragma once

#include "agones_plan.hpp"
#include "server.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace tarnholt::server::agones {

// 127.0.0.1 and the port in AGONES_SDK_HTTP_PORT, 9358 when it is unset; nothing when it is set to
// anything but a port number from 1 to 65535.
std::optional<boost::asio::ip::tcp::endpoint> sidecar_from_environment();

// What the status line and the metrics show.
struct SdkStatus {
    bool ready = false;
    // Since the last ping the sidecar took; nothing before the first.
    std::optional<Clock::duration> ping_age;
    // Requests the sidecar did not take, pings included.
    std::uint64_t failures = 0;
};

class Sdk final : public AddOn {
public:
    // Starts pinging at once: construct it once the game port is bound, so that a server that
    // cannot bind it tells the sidecar nothing.
    Sdk(const boost::asio::ip::tcp::endpoint& sidecar, Plan::Options options);
    // Stops: a request under way ends within its time limit.
    ~Sdk();
    Sdk(const Sdk&) = delete;
    Sdk& operator=(const Sdk&) = delete;

    // Callable from any thread, and quick.
    void listening(const boost::asio::ip::tcp::endpoint& game_port) override;
    void game_started(std::uint32_t id) override;
    void game_ended(std::uint32_t id) override;
    void players(std::uint64_t count) override;
    // The pings go on through the drain, until the Sdk itself goes: the server's stop does not wait.
    void stopping(std::function<void()> done) override { done(); }
    void report(StatsSnapshot& snapshot) const override;

    SdkStatus status() const;

private:
    void ping();
    void work();
    // Counts and logs the end of a request; called with the mutex held.
    void note(const std::string& failure);

    const boost::asio::ip::tcp::endpoint sidecar_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Plan plan_;
    Link link_;
    std::optional<Clock::time_point> last_ping_;
    std::uint64_t failures_ = 0;
    bool stopping_ = false;
    std::thread pinger_;
    std::thread worker_;
};

} // namespace tarnholt::server::agones
