// A real server in-process for the server's tests, on a loopback address of the test's own.
#pragma once

#include "listener.hpp"
#include "metrics.hpp"
#include "stats.hpp"
#include "test_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

namespace tarnholt::test {

using server::Listener;
using server::MetricsServer;
using server::ServerOptions;
using server::prometheus_text;

// A server on a free port of its own loopback address, served by two threads as in production;
// with `metrics`, its metrics endpoint on another free port of that address.
class TestServer {
public:
    explicit TestServer(const char* address, const ServerOptions& options = {},
        std::optional<MetricsServer::Limits> metrics = std::nullopt)
        : listener_(std::make_shared<Listener>(ioc_, 2, tcp::endpoint(net::ip::make_address(address), 0), options))
    {
        listener_->run();
        if (metrics) {
            metrics_ = std::make_shared<MetricsServer>(ioc_, tcp::endpoint(net::ip::make_address(address), 0),
                [listener = listener_] { return prometheus_text(listener->stats()); }, *metrics);
            metrics_->run();
        }
        std::packaged_task<void()> run_all([this] {
            std::thread second([this] { tarnholt::server::run_handlers(ioc_); });
            tarnholt::server::run_handlers(ioc_);
            second.join();
        });
        stopped_ = run_all.get_future();
        runner_ = std::thread(std::move(run_all));
    }

    ~TestServer() { stop(); }

    tcp::endpoint endpoint() const { return listener_->local_endpoint(); }
    tcp::endpoint metrics_endpoint() const { return metrics_->local_endpoint(); }
    std::size_t connection_count() const { return listener_->connection_count(); }
    std::uint64_t exchanges() const { return listener_->stats().exchanges(); }
    net::io_context& io_context() { return ioc_; }

    // Stops the server; false when it did not finish within the limit, in which case it is cut off.
    bool stop()
    {
        begin_stop();
        return wait_until_stopped();
    }

    void begin_stop()
    {
        listener_->stop();
        if (metrics_)
            metrics_->stop();
    }

    bool wait_until_stopped(std::chrono::steady_clock::duration limit = wait_limit)
    {
        if (!runner_.joinable())
            return true;
        const bool finished = stopped_.wait_for(limit) == std::future_status::ready;
        if (!finished)
            ioc_.stop();
        runner_.join();
        return finished;
    }

private:
    net::io_context ioc_;
    std::shared_ptr<Listener> listener_;
    std::shared_ptr<MetricsServer> metrics_;
    std::future<void> stopped_;
    std::thread runner_;
};

} // namespace tarnholt::test
