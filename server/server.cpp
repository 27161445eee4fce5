#include "server.hpp"

#include "listener.hpp"
#include "log.hpp"
#include "status_log.hpp"

#include <boost/asio/post.hpp>

#include <csignal>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/resource.h>

namespace tarnholt::server {

namespace net = boost::asio;

namespace {

std::string to_text(const tcp::endpoint& endpoint)
{
    std::ostringstream text;
    text << endpoint;
    return text.str();
}

const char* signal_name(int signal)
{
    return signal == SIGINT ? "SIGINT" : "SIGTERM";
}

// Every connection holds a descriptor: takes all the open files the system allows, and says so
// when that is still too few for the connections allowed.
void raise_open_file_limit(std::size_t max_connections)
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0)
            getrlimit(RLIMIT_NOFILE, &limit);
    }
    // Beside the connections: the standard streams, the listening sockets and the event loop's own.
    constexpr rlim_t reserved = 16;
    if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < max_connections + reserved)
        log_line("warning: the open-file limit " + std::to_string(limit.rlim_cur) + " serves at most "
            + std::to_string(limit.rlim_cur > reserved ? limit.rlim_cur - reserved : 0)
            + " connections, fewer than --max-connections " + std::to_string(max_connections));
}

// The event loop makes a small state for each socket it watches and keeps it, once the socket is
// closed, for the next one: it never frees one. Made one by one as connections come, each lies
// among those connections' sessions and holds its page of memory after they go (2 MB after the
// bench's attack). Made here, for as many connections as may be open at once, they lie together.
void reserve_socket_states(net::io_context& ioc, std::size_t count)
{
    std::vector<tcp::socket> sockets;
    sockets.reserve(count);
    boost::system::error_code ec;
    // Out of descriptors: connections beyond them can never be open at once either.
    for (std::size_t i = 0; i < count && !ec; ++i)
        sockets.emplace_back(ioc).open(tcp::v4(), ec);
}

} // namespace

Server::Server(const ServerSettings& settings)
    : settings_(settings)
    , state_(std::make_shared<SharedState>(settings.options))
    , ioc_(static_cast<int>(settings.threads))
    , control_(net::make_strand(ioc_))
    , signals_(control_, SIGINT, SIGTERM)
    , stop_deadline_(control_)
{
    try {
        listener_ = std::make_shared<Listener>(ioc_, settings.threads, settings.endpoint, state_);
    } catch (const boost::system::system_error& error) {
        throw CannotListen("cannot listen on " + to_text(settings.endpoint) + ": " + error.code().message());
    }
    if (settings.metrics) {
        try {
            metrics_ = std::make_shared<MetricsServer>(ioc_, *settings.metrics,
                [this] { return prometheus_text(stats()); }, settings.metrics_limits);
        } catch (const boost::system::system_error& error) {
            throw CannotListen("cannot serve metrics on " + to_text(*settings.metrics) + ": " + error.code().message());
        }
    }
    if (settings.stats_interval > std::chrono::steady_clock::duration::zero())
        status_log_ = std::make_shared<StatusLog>(
            net::make_strand(ioc_), settings.stats_interval, [this] { return stats(); });
    state_->watch(this);
    // Caught from now on, before the first line that says the server is up, so that a signal sent
    // on that line stops the server instead of killing it.
    signals_.async_wait([this](const boost::system::error_code& ec, int signal) {
        if (!ec)
            begin_stop(signal_name(signal));
    });
}

Server::~Server()
{
    // A stop cut short by its last deadline leaves handlers behind, and the io_context, which goes
    // last, ends the sessions they hold: those must tell nothing to what goes before it.
    state_->tell_no_one();
}

void Server::add(AddOn& add_on)
{
    add_ons_.push_back(&add_on);
}

tcp::endpoint Server::local_endpoint() const
{
    return listener_->local_endpoint();
}

std::optional<tcp::endpoint> Server::metrics_endpoint() const
{
    if (!metrics_)
        return std::nullopt;
    return metrics_->local_endpoint();
}

StatsSnapshot Server::stats() const
{
    StatsSnapshot snapshot = state_->snapshot();
    for (const AddOn* add_on : add_ons_)
        add_on->report(snapshot);
    return snapshot;
}

std::size_t Server::connection_count() const
{
    return state_->connection_count();
}

void Server::run()
{
    const unsigned threads = settings_.threads;
    const tcp::endpoint endpoint = local_endpoint();
    log_line("listening on " + to_text(endpoint) + " with " + std::to_string(threads)
        + (threads == 1 ? " thread" : " threads"));
    raise_open_file_limit(settings_.options.max_connections);
    reserve_socket_states(ioc_, settings_.options.max_connections);
    listener_->run();
    tell([endpoint](AddOn& add_on) { add_on.listening(endpoint); });
    if (metrics_) {
        log_line("metrics on http://" + to_text(metrics_->local_endpoint()) + "/metrics");
        metrics_->run();
    }
    if (status_log_)
        status_log_->run();

    std::vector<std::thread> others;
    for (unsigned i = 1; i < threads; ++i)
        others.emplace_back([this] { run_handlers(ioc_); });
    run_handlers(ioc_);
    for (std::thread& thread : others)
        thread.join();
    log_line("stopped");
}

void Server::stop(std::string why)
{
    net::post(control_, [this, why = std::move(why)] { begin_stop(why); });
}

void Server::begin_stop(const std::string& why)
{
    if (stopping_)
        return;
    stopping_ = true;
    log_line("stopping on " + why);
    signals_.async_wait([](const boost::system::error_code& ec, int signal) {
        if (ec)
            return;
        log_line(std::string("stopping at once on ") + signal_name(signal));
        flush_log(std::chrono::milliseconds(100));
        // Ends as the signal ends a program that does not catch it.
        std::signal(signal, SIG_DFL);
        std::raise(signal);
    });

    // The connections are one part of the stop, each add-on another.
    parts_left_ = 1 + add_ons_.size();
    listener_->stop([this] { net::post(control_, [this] { part_done(); }); });
    for (AddOn* add_on : add_ons_)
        add_on->stopping([this, called = std::make_shared<std::atomic<bool>>(false)] {
            if (!called->exchange(true))
                net::post(control_, [this] { part_done(); });
        });
    if (metrics_)
        metrics_->stop();
    if (status_log_)
        status_log_->stop();

    // Every connection is cut by its own close deadline; this one only makes sure of it.
    stop_deadline_.expires_after(settings_.options.close_timeout + std::chrono::seconds(1));
    stop_deadline_.async_wait([this](const boost::system::error_code& ec) {
        if (ec)
            return;
        log_line("stop: " + std::to_string(state_->connection_count()) + " connections cut");
        ioc_.stop();
    });
}

void Server::part_done()
{
    // The last part over, nothing of the server's own is left to wait for: the io_context runs out
    // of work and run() returns.
    if (--parts_left_ == 0) {
        signals_.cancel();
        stop_deadline_.cancel();
    }
}

void Server::tell(std::function<void(AddOn&)> call)
{
    if (add_ons_.empty())
        return;
    net::post(control_, [this, call = std::move(call)] {
        for (AddOn* add_on : add_ons_)
            call(*add_on);
    });
}

void Server::game_started(std::uint32_t game_id)
{
    tell([game_id](AddOn& add_on) { add_on.game_started(game_id); });
}

void Server::game_ended(std::uint32_t game_id)
{
    tell([game_id](AddOn& add_on) { add_on.game_ended(game_id); });
}

void Server::players_changed()
{
    // One call for every change before it is told: it reads the count as it runs.
    if (add_ons_.empty() || players_told_pending_.exchange(true))
        return;
    net::post(control_, [this] {
        players_told_pending_ = false;
        const std::uint64_t joined = state_->stats().players();
        for (AddOn* add_on : add_ons_)
            add_on->players(joined);
    });
}

} // namespace tarnholt::server
