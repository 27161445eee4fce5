// The bots of a run, dealt round its threads: each thread's crew connects its bots with Asio, then
// plays them on the thread's engine until each has ended.
#pragma once

#include "bot.hpp"
#include "engine.hpp"
#include "settings.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

namespace tarnholt::bots {

struct Crew {
    boost::asio::io_context ioc{1};
    std::vector<std::unique_ptr<Bot>> bots;
    Squad squad;
    Tally tally;

    // Connects every bot, then plays until none is left; throws when the kernel refuses the engine's wait.
    void run();
};

using Crews = std::vector<std::unique_ptr<Crew>>;

// A crew for each thread, bot n in crew (n - 1) % threads, to play until `deadline`.
Crews make_crews(const Settings& settings, const boost::asio::ip::tcp::resolver::results_type& endpoints,
    Clock::time_point deadline, Shared& shared);

// Each crew's engine of `kind`; false, with the kernel's reason in `ec`, when one is refused.
bool make_engines(Crews& crews, EngineKind kind, std::error_code& ec);

// Runs each crew on a thread of its own, and `each_second` on this one, with the count of seconds
// since `start`, once a second until every crew has ended. Gives what stopped a crew early.
std::vector<std::string> play(Crews& crews, Clock::time_point start, const std::function<void(unsigned second)>& each_second);

// What the bots of every crew found.
Tally merged(const Crews& crews);

} // namespace tarnholt::bots
