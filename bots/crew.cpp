/*
 * Deals the bots round the crews and runs each crew on a thread of its own. A crew connects its
 * bots through its io_context, then loops: the engine waits until the earliest turn at most, the
 * turns now due are taken, and once a second the watchdog looks at the bots. make_engines must
 * succeed before play, since run() uses the engine unchecked, and merged reads the tallies without
 * a lock, so it comes after play has joined the threads.
 */
#include "crew.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

namespace tarnholt::bots {

namespace {

// The watchdog looks at every bot of a thread this often, at the first wake of the engine after it
// is due, so a bot that waits too long for the server ends within two seconds of its timeout.
constexpr auto watchdog_period = std::chrono::seconds(1);

} // namespace

void Crew::run()
{
    for (const auto& bot : bots)
        bot->connect();
    ioc.run();
    for (const auto& bot : bots)
        bot->play(squad);
    Clock::time_point next_watch = Clock::now() + watchdog_period;
    while (squad.active > 0) {
        const Clock::time_point until = squad.turns.empty() ? Clock::time_point::max() : squad.turns.top().first;
        squad.engine->run_once(until, squad.awaiting_answers);
        const Clock::time_point now = Clock::now();
        // One reading of the clock serves the whole batch, so turns that fall due meanwhile wait
        // until the engine has run again.
        while (!squad.turns.empty() && squad.turns.top().first <= now) {
            const auto [when, bot] = squad.turns.top();
            squad.turns.pop();
            bot->take_turn(when, now);
        }
        if (now >= next_watch) {
            for (const auto& bot : bots)
                bot->check_watchdog(now);
            next_watch = now + watchdog_period;
        }
    }
}

Crews make_crews(const Settings& settings, const boost::asio::ip::tcp::resolver::results_type& endpoints,
    Clock::time_point deadline, Shared& shared)
{
    Crews crews;
    for (unsigned i = 0; i < settings.threads; ++i)
        crews.push_back(std::make_unique<Crew>());
    for (unsigned number = 1; number <= settings.bots; ++number) {
        // With 4 threads, bots 1 and 5 go to crew 0 and bot 4 to crew 3.
        Crew& crew = *crews[(number - 1) % settings.threads];
        // The bot keeps a reference to this crew's tally, so a Crew must not move; the unique_ptr
        // holds it still.
        crew.bots.push_back(std::make_unique<Bot>(crew.ioc, settings, endpoints, deadline, shared, crew.tally, number));
    }
    return crews;
}

bool make_engines(Crews& crews, EngineKind kind, std::error_code& ec)
{
    for (const auto& crew : crews) {
        // A second call replaces the engines that an earlier, refused one had already made.
        crew->squad.engine = make_engine(kind, crew->bots.size(), ec);
        if (!crew->squad.engine)
            return false;
    }
    return true;
}

std::vector<std::string> play(Crews& crews, Clock::time_point start, const std::function<void(unsigned second)>& each_second)
{
    std::mutex mutex;
    std::condition_variable crew_done;
    std::size_t running = crews.size();
    std::vector<std::string> failures;
    std::vector<std::thread> threads;
    for (const auto& crew : crews)
        threads.emplace_back([&, crew = crew.get()] {
            std::string failure;
            try {
                crew->run();
            } catch (const std::exception& error) {
                // The kernel refused an engine's wait: the crew's bots cannot go on.
                failure = error.what();
            }
            const std::lock_guard lock(mutex);
            if (!failure.empty())
                failures.push_back(failure);
            --running;
            crew_done.notify_all();
        });
    for (unsigned second = 1;; ++second) {
        std::unique_lock lock(mutex);
        // Counting from `start` keeps the beat from drifting. each_second runs with the mutex
        // held, so a crew that ends meanwhile waits for it.
        if (crew_done.wait_until(lock, start + std::chrono::seconds(second), [&running] { return running == 0; }))
            break;
        each_second(second);
    }
    for (std::thread& thread : threads)
        thread.join();
    return failures;
}

Tally merged(const Crews& crews)
{
    Tally all;
    for (const auto& crew : crews) {
        all.latency.merge(crew->tally.latency);
        // An error with 2 bots in one crew and 3 in another comes out as 5.
        for (const auto& [error, count] : crew->tally.errors)
            all.errors[error] += count;
    }
    return all;
}

} // namespace tarnholt::bots
