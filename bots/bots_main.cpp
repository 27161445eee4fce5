// tarnholt-bots: a load client that plays like people. Many connections join a few games and each
// sends a random move at a client's pace (60 a second by default, at most one awaiting its reply),
// or as fast as the replies come. Every reply is checked; at the end come the exchanges per second,
// the round-trip percentiles, the bots' own CPU time and the errors, each kind once with its count.

#include "crew.hpp"
#include "report.hpp"
#include "settings.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <iostream>

using namespace tarnholt::bots;
using tcp = boost::asio::ip::tcp;

int main(int argc, char** argv)
{
    const Settings settings = parse_settings(argc, argv);

    boost::system::error_code ec;
    boost::asio::io_context resolving;
    const tcp::resolver::results_type endpoints
        = tcp::resolver(resolving).resolve(settings.host, std::to_string(settings.port), ec);
    if (ec) {
        std::cerr << "tarnholt-bots: cannot resolve " << settings.host << ": " << ec.message() << '\n';
        return 1;
    }

    Shared shared;
    const double cpu_before = cpu_seconds();
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = start + std::chrono::seconds(settings.seconds);
    Crews crews = make_crews(settings, endpoints, deadline, shared);
    EngineKind engine = settings.engine;
    std::error_code refused;
    if (!make_engines(crews, engine, refused) && engine == EngineKind::io_uring) {
        std::cerr << "tarnholt-bots: io_uring is not available here (" << refused.message() << "); using epoll\n";
        engine = EngineKind::epoll;
        refused.clear();
        make_engines(crews, engine, refused);
    }
    if (refused) {
        std::cerr << "tarnholt-bots: cannot make an " << engine_name(engine) << " set: " << refused.message() << '\n';
        return 1;
    }
    if (!settings.json)
        std::cout << what_runs(settings, engine) << std::endl;

    std::uint64_t exchanges_before = 0;
    const auto failures = play(crews, start, [&](unsigned second) {
        if (settings.json || start + std::chrono::seconds(second) > deadline)
            return;
        const std::uint64_t exchanges = shared.exchanges.load();
        std::cout << progress_line(second, exchanges - exchanges_before, shared.playing.load(), shared.malformed.load())
                  << std::endl;
        exchanges_before = exchanges;
    });
    for (const std::string& failure : failures)
        std::cerr << "tarnholt-bots: " << failure << '\n';
    if (!failures.empty())
        return 1;

    Tally found = merged(crews);
    const Summary summary{std::chrono::duration<double>(Clock::now() - start).count(), cpu_seconds() - cpu_before,
        std::move(found.latency), std::move(found.errors), shared.malformed.load(), shared.failed.load()};
    std::cout << (settings.json ? json_report(settings, engine, summary) : text_report(settings, summary)) << std::flush;
    return summary.malformed == 0 && summary.failed == 0 ? 0 : 1;
}
