// The metrics endpoint of a real server run in-process on a loopback address of its own: what a
// scrape reads after players have played, and peers that break the rules of HTTP.

#include "listener.hpp"
#include "metrics.hpp"
#include "prometheus_text.hpp"
#include "test_client.hpp"
#include "test_server.hpp"
#include "table.hpp"

#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

#include <future>
#include <source_location>
#include <thread>

namespace {

using namespace tarnholt::test;
namespace http = beast::http;
using tarnholt::server::MetricsServer;

constexpr char address[] = "127.0.0.151";

struct Answer {
    unsigned status = 0; // 0: no answer, the connection ended or failed
    std::string content_type;
    std::string body;
};

// Sends `request` as it is and reads one answer; every step bounded.
Answer raw_request(const tcp::endpoint& endpoint, const std::string& request)
{
    net::io_context ioc;
    tcp::socket socket(ioc);
    if (run_bounded(ioc, socket, [&](auto done) { socket.async_connect(endpoint, done); }))
        return {};
    if (run_bounded(ioc, socket, [&](auto done) { net::async_write(socket, net::buffer(request), done); }))
        return {};
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    if (run_bounded(ioc, socket, [&](auto done) { http::async_read(socket, buffer, response, done); }))
        return {};
    return {response.result_int(), std::string(response[http::field::content_type]), response.body()};
}

Answer get(const tcp::endpoint& endpoint, const std::string& target, const std::string& method = "GET")
{
    return raw_request(endpoint, method + " " + target + " HTTP/1.1\r\nHost: " + address + "\r\n\r\n");
}

// Scrapes until `ready` holds for the samples read, for changes that reach the server after the
// client that made them has moved on (a closing connection ends a moment later); bounded.
PrometheusText scrape_until(const tcp::endpoint& endpoint, const std::function<bool(const PrometheusText&)>& ready)
{
    PrometheusText text;
    for (int attempt = 0; attempt < 2000; ++attempt) {
        text = read_prometheus_text(get(endpoint, "/metrics").body);
        if (ready(text))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return text;
}

TEST(Metrics, AScrapeAfterSomeExchangesReadsAsPrometheusTextAndCountsThem)
{
    TestServer server(address, {}, MetricsServer::Limits{});
    const Answer empty = get(server.metrics_endpoint(), "/metrics");
    EXPECT_EQ(empty.status, 200u);
    EXPECT_EQ(empty.content_type, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(read_prometheus_text(empty.body).errors, std::vector<std::string>{});

    TestClient first(server.endpoint());
    TestClient second(server.endpoint());
    ASSERT_EQ(first.exchange("5"), "(1)350:250");
    ASSERT_EQ(second.exchange("9"), "(2)350:250");
    for (const char* move : {"up", "left", "hello"})
        ASSERT_EQ(first.exchange(move).substr(0, 2), "5\n");
    for (const char* move : {"down", "right"})
        ASSERT_EQ(second.exchange(move).substr(0, 2), "9\n");
    {
        TestClient refused(server.endpoint());
        ASSERT_EQ(refused.exchange("five"), "closed 1008 bad game id");
    }

    // An answer is counted once handed to the write, which may already have delivered it.
    const PrometheusText text = scrape_until(server.metrics_endpoint(), [](const PrometheusText& t) {
        return t.samples.contains("tarnholt_connections") && t.samples.at("tarnholt_connections") == 2
            && t.samples.at("tarnholt_exchanges_total") == 5;
    });
    EXPECT_EQ(text.errors, std::vector<std::string>{});
    const std::map<std::string, double> expected = {
        {"tarnholt_games", 2},
        {"tarnholt_players", 2},
        {"tarnholt_connections", 2},
        {"tarnholt_exchanges_total", 5},
        {"tarnholt_answer_seconds_count", 5},
        {"tarnholt_answer_seconds_bucket{le=\"+Inf\"}", 5},
        {"tarnholt_refusals_total{reason=\"bad_game_id\"}", 1},
        {"tarnholt_refusals_total{reason=\"game_full\"}", 0},
        {"tarnholt_log_lines_dropped_total", 0},
    };
    for (const auto& [name, value] : expected) {
        ASSERT_TRUE(text.samples.contains(name)) << name;
        EXPECT_EQ(text.samples.at(name), value) << name;
    }
    EXPECT_GT(text.samples.at("tarnholt_answer_seconds_sum"), 0);

    ASSERT_FALSE(first.close());
    // The player leaves its game before its connection is gone: wait for both.
    const PrometheusText after = scrape_until(server.metrics_endpoint(), [](const PrometheusText& t) {
        return t.samples.contains("tarnholt_players") && t.samples.at("tarnholt_players") == 1
            && t.samples.at("tarnholt_connections") == 1;
    });
    EXPECT_EQ(after.samples.at("tarnholt_players"), 1);
    EXPECT_EQ(after.samples.at("tarnholt_games"), 1);
    EXPECT_EQ(after.samples.at("tarnholt_connections"), 1);
    EXPECT_EQ(after.samples.at("tarnholt_exchanges_total"), 5);
}

TEST(Metrics, OnlyGetMetricsIsServed)
{
    TestServer server(address, {}, MetricsServer::Limits{});
    const auto check = [&server](const std::string& method, const std::string& target, unsigned status,
                           std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        EXPECT_EQ(get(server.metrics_endpoint(), target, method).status, status);
    };
    check("GET", "/metrics", 200);
    check("GET", "/metrics?scrape=1", 200);
    check("GET", "/", 404);
    check("GET", "/metrics/", 404);
    check("GET", "/metricsx", 404);
    check("POST", "/metrics", 405);
    check("DELETE", "/", 404);
}

TEST(Metrics, SilentOversizedAndExcessPeersAreCutWithoutHoldingScrapesOrGames)
{
    MetricsServer::Limits limits;
    limits.deadline = std::chrono::milliseconds(300);
    limits.max_connections = 2;
    limits.max_request = 512;
    TestServer server(address, {}, limits);
    TestClient player(server.endpoint());
    ASSERT_EQ(player.exchange("5"), "(1)350:250");

    // Two peers that say nothing take every place; a third, accepted after them, is closed at
    // once, and the game goes on.
    net::io_context ioc;
    std::vector<tcp::socket> silent;
    for (int i = 0; i < 2; ++i) {
        silent.emplace_back(ioc);
        ASSERT_FALSE(run_bounded(ioc, silent.back(), [&](auto done) { silent.back().async_connect(server.metrics_endpoint(), done); }));
    }
    EXPECT_EQ(get(server.metrics_endpoint(), "/metrics").status, 0u);
    EXPECT_EQ(player.exchange("up"), "5\n(1)350:245");

    // At the deadline both are cut, and scrapes are answered again.
    for (tcp::socket& socket : silent) {
        char byte = 0;
        const beast::error_code ec
            = run_bounded(ioc, socket, [&](auto done) { socket.async_read_some(net::buffer(&byte, 1), done); });
        EXPECT_TRUE(ec == net::error::eof || ec == net::error::connection_reset) << ec.message();
    }
    EXPECT_EQ(scrape_until(server.metrics_endpoint(), [](const PrometheusText& t) { return !t.samples.empty(); }).errors,
        std::vector<std::string>{});

    // A request over the limit is cut unanswered.
    EXPECT_EQ(get(server.metrics_endpoint(), "/metrics?" + std::string(1000, 'x')).status, 0u);
}

TEST(Metrics, StoppingCutsAScrapeInProgress)
{
    // A deadline far beyond the wait for the stop: the stop must cut the silent peer, not wait.
    MetricsServer::Limits limits;
    limits.deadline = 3 * wait_limit;
    TestServer server(address, {}, limits);
    net::io_context ioc;
    tcp::socket silent(ioc);
    ASSERT_FALSE(run_bounded(ioc, silent, [&](auto done) { silent.async_connect(server.metrics_endpoint(), done); }));
    // Connections are accepted in turn: once this scrape is answered, the silent one is being read.
    ASSERT_EQ(get(server.metrics_endpoint(), "/metrics").status, 200u);
    EXPECT_TRUE(server.stop());
}

} // namespace
