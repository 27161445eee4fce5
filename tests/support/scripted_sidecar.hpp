// The Agones SDK sidecar as a test needs it: the REST side of the SDK server that runs beside a
// game server in its pod, written from Agones' documentation. It serves POST /ready, /health,
// /shutdown (each with the body {}: an empty body is refused with 400 and not counted), the list
// `games` (POST /v1beta1/lists/games:addValue and :removeValue with {"value":"…"}) and the counter
// `players` (PATCH /v1beta1/counters/players with {"count":"N"}), failing as Agones does: HTTP 500
// with a JSON body whose message begins "already exists.", "not found" or "out of range.".
//
// It remembers every request, and misbehaves when told: answers 503 to everything, reads a request
// and never answers, or resets the connection. It serves on a thread of its own.
//
//   tarnholt::test::ScriptedSidecar sidecar("127.0.2.1", 0);
//   ... start the server with AGONES_SDK_HTTP_PORT=sidecar.port() ...
//   ASSERT_TRUE(sidecar.wait_until([](const SidecarSeen& seen) { return seen.ready; }));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarnholt::test {

struct SidecarRequest {
    std::chrono::steady_clock::time_point at;
    std::string method;
    std::string target;
    std::string body;
    // What it was answered; 0 when it was not.
    unsigned status = 0;
};

struct SidecarSeen {
    bool ready = false;
    bool shutdown = false;
    // Health pings taken.
    std::uint64_t pings = 0;
    std::vector<std::string> games;
    std::int64_t players = 0;
    std::vector<SidecarRequest> requests;
};

class ScriptedSidecar {
public:
    enum class Mode { answer, fail, silent, reset };

    // Listens on `address`:`port` (0: any free one); throws boost::system::system_error when it
    // cannot. `on_request` (may be empty) is called on the sidecar's thread for each request.
    ScriptedSidecar(const std::string& address, std::uint16_t port, std::size_t games_capacity = 100,
        std::function<void(const SidecarRequest&)> on_request = {});
    ~ScriptedSidecar();
    ScriptedSidecar(const ScriptedSidecar&) = delete;
    ScriptedSidecar& operator=(const ScriptedSidecar&) = delete;

    std::uint16_t port() const { return port_; }
    // From the next request on.
    void set_mode(Mode mode);
    SidecarSeen seen() const;
    bool wait_until(const std::function<bool(const SidecarSeen&)>& done,
        std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

private:
    void accept();
    // One connection's requests, in turn.
    boost::asio::awaitable<void> serve(boost::asio::ip::tcp::socket socket);
    // Applies one request to the state; returns the status and the body of the answer.
    std::pair<unsigned, std::string> answer(const std::string& method, const std::string& target, const std::string& body);

    const std::size_t games_capacity_;
    const std::function<void(const SidecarRequest&)> on_request_;
    boost::asio::io_context ioc_;
    boost::asio::ip::tcp::acceptor acceptor_{ioc_};
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Mode mode_ = Mode::answer;
    SidecarSeen seen_;

    std::thread thread_;
};

} // namespace tarnholt::test
