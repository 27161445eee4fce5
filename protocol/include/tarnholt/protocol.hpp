// The Tarnholt wire protocol, written once for the client, the server and the tests.
//
// One WebSocket connection (RFC 6455) on plain TCP port 50000, request target "/", short ASCII
// messages, one protocol message per WebSocket message and no delimiter of its own. The exchange
// strictly alternates and at most one client message awaits its answer:
//
//   client: join request        server: welcome reply
//   client: movement command    server: state update      (any number of times)
//   client: Close 1000          server: Close
//
// Each message's format stands below next to the code that writes or reads it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarnholt::protocol {

inline constexpr std::uint16_t port = 50000;
inline constexpr char port_text[] = "50000";
inline constexpr char target[] = "/";

// The client's User-Agent is a fixed text: servers see the same value whatever Beast is installed.
inline constexpr char user_agent[] = "Boost.Beast/356 websocket-client-coro";

// The largest message either side reads, in bytes (a 16 MiB state update).
inline constexpr std::size_t max_message_size = 16'777'216;

// ---------------------------------------------------------------------------------------------
// Numbers. Integers: optional white space, an optional "+" or "-", one or more decimal digits; a
// "-" negates in unsigned arithmetic, so "-1" is the largest value. Floats: optional white space,
// an optional sign, then decimal (with "." whatever the locale), hexadecimal with a 0x prefix, or
// inf/infinity/nan in any case. Whatever follows the number is ignored. Both return nothing for
// text without a number, an integer beyond 64 bits or a float beyond the range of a 32-bit float.

std::optional<std::uint64_t> read_integer(std::string_view text);
std::optional<float> read_float(std::string_view text);

// Shortest text that reads back to the same float: 350, 355.5.
std::string format_coordinate(float value);

// ---------------------------------------------------------------------------------------------
// Join request, client to server: the game id in unsigned decimal, no sign, no padding, nothing
// after it: "12345678". Game 0 does not exist and is never sent.

std::string join_request(std::uint32_t game_id);

// The server's strict reading: 1 to 10 digits with a value from 1 to 4294967295, nothing else.
std::optional<std::uint32_t> parse_join_request(std::string_view payload);

// ---------------------------------------------------------------------------------------------
// Welcome reply, server to client: "(" player id ")" x ":" y, for example "(7)350:250". Anything
// may follow y.

std::string welcome_reply(std::uint32_t player_id, float x, float y);

// Reads the reply as sscanf("(%u)%f:%f") does, straight into the three destinations: each value is
// stored the moment it is converted, so a partial match leaves what it converted. The text ends at
// its first NUL byte. Returns true when all three were converted and the id fits in 32 bits.
bool read_welcome_reply(const std::string& payload, std::uint32_t& player_id, float& x, float& y);

// ---------------------------------------------------------------------------------------------
// Movement command, client to server: exactly one lower-case word and nothing around it. The
// server decides how far it moves the sender's character.

enum class Command { up, left, down, right };

struct CommandWord {
    Command command;
    std::string_view word;
};

// Every command with its word, in the enum's order: parsing, the server's rules, the bots' random
// pick and the tests all derive from this one list. A command added to the enum and not here fails
// the build (protocol.cpp checks the order; the server's switch over Command checks completeness).
inline constexpr std::array<CommandWord, 4> commands{{
    {Command::up, "up"},
    {Command::left, "left"},
    {Command::down, "down"},
    {Command::right, "right"},
}};

std::string_view command_word(Command command);
std::optional<Command> parse_command(std::string_view payload);

// ---------------------------------------------------------------------------------------------
// State update, server to client: lines separated by LF, the last one may lack it.
//   line 1:        the game id in decimal
//   further lines: one player record each, "(" id ")" x ":" y, for example "(12)355:250"
// The end of the message ends the list; a record may name the receiver's own player.

struct PlayerRecord {
    std::uint32_t id;
    float x;
    float y;
};

// The server's writing: ids in decimal, coordinates in their shortest form, no LF after the last line.
std::string state_update(std::uint32_t game_id, std::span<const PlayerRecord> records);

// The same text from lines kept ready: update_start, then each player's record_line ("\n(12)355:250",
// with the LF before it) in ascending id. A server that keeps every player's line re-formats only
// the lines of players who move.
std::string update_start(std::uint32_t game_id);
std::string record_line(const PlayerRecord& record);

// The client's reading of one record line: the first "(", ")" and ":" are found independently;
// the id is read after "(", x after ")" and y after ":", each up to its closing delimiter where that
// comes later, else to the end of the line. A line that lacks a delimiter or a usable number gives
// nothing. A CR before the LF stays in the line and is ignored after the last number.
std::optional<PlayerRecord> read_record_line(std::string_view line);

// The pieces of read_state_update below, which keeps only its loop inline. Both read the text
// from `first` to `last` and return where the next line begins: after the LF, or at `last`.
namespace detail {
// Reads line 1; returns null instead when the update is not for `game_id`.
const char* records_begin(const char* first, const char* last, std::uint32_t game_id);
// Reads the record line at `first` by read_record_line's rules into `record`; `usable` says whether
// it gave one.
const char* read_record(const char* first, const char* last, PlayerRecord& record, bool& usable);
} // namespace detail

// The client's reading of a whole update. Line 1's integer (whatever follows its digits is ignored)
// must match `game_id` in its low 32 bits, or nothing is applied; text without a usable number there
// is treated like another game's update. Then each record is handed to `on_record(PlayerRecord)`
// in line order. Returns whether the update was for this game. Linear in the size of the payload:
// lines as the server writes them are read in one pass, without a search for their ends.
template <class OnRecord>
bool read_state_update(std::string_view payload, std::uint32_t game_id, OnRecord&& on_record)
{
    const char* const last = payload.data() + payload.size();
    const char* line = detail::records_begin(payload.data(), last, game_id);
    if (!line)
        return false;
    while (line != last) {
        PlayerRecord record{};
        bool usable = false;
        line = detail::read_record(line, last, record, usable);
        if (usable)
            on_record(record);
    }
    return true;
}

} // namespace tarnholt::protocol
