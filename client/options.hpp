// The client's command line: which game to join and which server to join it on.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace tarnholt {

inline constexpr std::uint32_t default_game_id = 12345678;
inline constexpr char default_host[] = "127.0.0.1";

// Sets `game_id` and `host` to their defaults, then applies --id/-i and --hostname/-h in the order
// given, writing one line to `out` for each. Unknown options and options without their argument are
// left to getopt_long's own diagnostic; other words are ignored. A game id beyond 32 bits reads as
// 0, and game 0 is for the caller to refuse.
void parse_options(int argc, char** argv, std::uint32_t& game_id, std::string& host, std::ostream& out);

} // namespace tarnholt
