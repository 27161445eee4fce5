#include "options.hpp"

#include <getopt.h>

#include <cstdlib>
#include <ostream>

namespace tarnholt {

void parse_options(int argc, char** argv, std::uint32_t& game_id, std::string& host, std::ostream& out)
{
    static const option long_options[] = {
        {"id", required_argument, nullptr, 'i'},
        {"hostname", required_argument, nullptr, 'h'},
        {nullptr, 0, nullptr, 0},
    };

    game_id = default_game_id;
    host = default_host;

    // 0 makes getopt_long start afresh, so the options can be read more than once in a process.
    optind = 0;
    for (int option; (option = getopt_long(argc, argv, "i:h:", long_options, nullptr)) != -1;) {
        switch (option) {
        case 'h':
            host = optarg;
            out << "Set the hostname is " << host << std::endl;
            break;
        case 'i':
            // atoi's signed result is kept bit for bit, so "-1" is game 4294967295.
            game_id = static_cast<std::uint32_t>(std::atoi(optarg));
            out << "Set the game id to " << game_id << std::endl;
            break;
        default:
            break;
        }
    }
}

} // namespace tarnholt
