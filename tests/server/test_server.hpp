// A real server in-process for the server's tests, on a loopback address of the test's own.
#pragma once

#include "server.hpp"
#include "test_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>

namespace tarnholt::test {

using server::AddOn;
using server::MetricsServer;
using server::ServerOptions;

// A server on a free port of its own loopback address, served by two threads as in production;
// with `metrics`, its metrics endpoint on another free port of that address; with `add_on`, told
// to it.
class TestServer {
public:
    explicit TestServer(const char* address, const ServerOptions& options = {},
        std::optional<MetricsServer::Limits> metrics = std::nullopt, AddOn* add_on = nullptr)
        : server_(settings_for(address, options, metrics))
    {
        if (add_on)
            server_.add(*add_on);
        std::packaged_task<void()> run([this] { server_.run(); });
        stopped_ = run.get_future();
        runner_ = std::thread(std::move(run));
    }

    ~TestServer() { stop(); }

    tcp::endpoint endpoint() const { return server_.local_endpoint(); }
    tcp::endpoint metrics_endpoint() const { return *server_.metrics_endpoint(); }
    std::size_t connection_count() const { return server_.connection_count(); }
    std::uint64_t exchanges() const { return server_.stats().exchanges(); }
    net::io_context& io_context() { return server_.io_context(); }

    // Stops the server; false when it did not finish within the limit, in which case it is cut off.
    bool stop()
    {
        begin_stop();
        return wait_until_stopped();
    }

    void begin_stop() { server_.stop(); }

    // Whether the server has ended, now.
    bool stopped() const { return stopped_.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

    bool wait_until_stopped(std::chrono::steady_clock::duration limit = wait_limit)
    {
        if (!runner_.joinable())
            return true;
        const bool finished = stopped_.wait_for(limit) == std::future_status::ready;
        if (!finished)
            server_.io_context().stop();
        runner_.join();
        return finished;
    }

private:
    static server::ServerSettings settings_for(
        const char* address, const ServerOptions& options, std::optional<MetricsServer::Limits> metrics)
    {
        server::ServerSettings settings;
        settings.endpoint = tcp::endpoint(net::ip::make_address(address), 0);
        settings.threads = 2;
        settings.options = options;
        settings.stats_interval = {};
        if (metrics) {
            settings.metrics = tcp::endpoint(net::ip::make_address(address), 0);
            settings.metrics_limits = *metrics;
        }
        return settings;
    }

    server::Server server_;
    std::future<void> stopped_;
    std::thread runner_;
};

} // namespace tarnholt::test
