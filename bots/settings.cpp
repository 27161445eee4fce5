/*
 * Builds the settings for one run by pairing each option's help text with a setter that writes
 * into a single local Settings object. Values start at the defaults in Settings, and the setters
 * defined here return false for text they do not accept. Once parse_options has returned, the one
 * rule that spans two options, the range of game ids, is checked before the object is handed back.
 */
#include "settings.hpp"

#include "tarnholt/command_line.hpp"

#include <cstdlib>
#include <iostream>

namespace tarnholt::bots {

namespace command_line = tarnholt::command_line;

Settings parse_settings(int argc, char** argv)
{
    using command_line::from_to;
    using command_line::positive;
    using command_line::store;
    Settings settings;
    auto set_host = [&settings](std::string_view text) {
        settings.host = text;
        return !text.empty();
    };
    auto set_engine = [&settings](std::string_view text) {
        // The text must match engine_name exactly; an unknown name leaves the engine as it was.
        for (const EngineKind kind : engine_kinds)
            if (engine_name(kind) == text) {
                settings.engine = kind;
                return true;
            }
        return false;
    };
    auto set_json = [&settings](std::string_view text) {
        // Anything but yes stores false, so only the return value tells a plain no from
        // unacceptable text.
        settings.json = text == "yes";
        return text == "yes" || text == "no";
    };
    // The lambdas above hold references to settings. Defaults and limits in the help are typed by
    // hand: change them together with Settings and the from_to bounds.
    const command_line::Program program{
        "tarnholt-bots",
        "A load client for tarnholt-server: each bot joins a game and sends random moves at a client's pace,\n"
        "never more than one awaiting its reply.\n",
        {
            {"--host", "H", "server host (default 127.0.0.1)", "a host name or address", set_host},
            {"--port", "N", "server port (default 50000)", "a port number from 1 to 65535", store(settings.port, positive)},
            {"--game", "G", "first game to join, 1 to 4294967295 (default 12345678)", "a game id from 1 to 4294967295",
                store(settings.game_id, positive)},
            {"--games", "N", "games the bots are spread over, G, G+1, ... (default 1)", "a number from 1 to 10000",
                store(settings.games, from_to(1u, 10000u))},
            {"--bots", "N", "connections, 1 to 10000 (default 10)", "a number from 1 to 10000",
                store(settings.bots, from_to(1u, 10000u))},
            {"--rate", "R", "commands per second per bot, 0 for as fast as replies come (default 60)",
                "a number from 0 to 1000", store(settings.rate, from_to(0u, 1000u))},
            {"--threads", "N", "threads running the bots, 1 to 64 (default 1)", "a number from 1 to 64",
                store(settings.threads, from_to(1u, 64u))},
            {"--engine", "E",
                "how each thread waits for its sockets: io_uring, or epoll (default io_uring;\n"
                "epoll where the kernel does not allow io_uring)",
                "io_uring or epoll", set_engine},
            {"--seconds", "S", "how long to play, 1 to 3600 (default 10)", "a number from 1 to 3600",
                store(settings.seconds, from_to(1u, 3600u))},
            {"--json", "", "print only the summary, as one JSON object", "yes or no", set_json},
        },
        "Exits 0 when every bot played to the end and no reply was malformed, 1 otherwise.\n",
    };
    command_line::parse_options(argc, argv, program);
    // Widened to 64 bits because the sum can wrap: id 4294967295 with 2 games gives 4294967296
    // here and is refused, but in 32 bits it would give 0 and pass.
    if (std::uint64_t{settings.game_id} + settings.games - 1 > 4294967295) {
        std::cerr << "tarnholt-bots: games " << settings.game_id << " and the " << settings.games - 1
                  << " after it go past 4294967295\nTry 'tarnholt-bots --help'.\n";
        std::exit(2);
    }
    return settings;
}

} // namespace tarnholt::bots
