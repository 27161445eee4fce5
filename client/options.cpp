#include "options.hpp"

#include <getopt.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <ostream>

namespace tarnholt {

namespace {

// atoi's reading (white space, a sign, the digits up to the first other character, 0 without
// any) kept to what a game id can be: from the lowest 32-bit int, which wraps as atoi's result
// always has (-1 is 4294967295), to the highest unsigned 32-bit value. Anything beyond is 0, the
// invalid game, where atoi's overflow would have picked some game at random.
std::uint32_t game_id_from(const char* text)
{
    errno = 0;
    const long long value = std::strtoll(text, nullptr, 10);
    if (errno == ERANGE || value < std::numeric_limits<std::int32_t>::min()
        || value > std::numeric_limits<std::uint32_t>::max())
        return 0;
    return static_cast<std::uint32_t>(value);
}

} // namespace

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
            game_id = game_id_from(optarg);
            out << "Set the game id to " << game_id << std::endl;
            break;
        default:
            break;
        }
    }
}

} // namespace tarnholt
