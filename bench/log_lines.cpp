// The log lines of a state update, in CPU nanoseconds per record, written to a file: the client's
// apply_state_update logging on standard output, against a floor that applies the update as
// updates.hpp does and writes each line, formatted with std::to_chars, with a write(2) of its own.
// Every record is another player's, so each one is logged in two lines.
//
//   log_lines LOG_FILE                 times both; prints "log.ns_per_record.figure NS" and ".floor NS"
//   log_lines LOG_FILE figure|floor    applies one update, for counting its write calls from
//                                      outside; prints "log.records COUNT"
//
// Standard output becomes LOG_FILE; the results go to what standard output was before.

#include "measure.hpp"
#include "updates.hpp"

#include <SFML/Graphics/Texture.hpp>

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

using namespace tarnholt;
using namespace tarnholt::bench;

namespace {

constexpr std::uint32_t record_count = 10'000;
// Names no record of the update, so every record is logged in two lines.
constexpr std::uint32_t player_id = record_count + 1;

// Appends `text`; returns the new end.
char* append(char* end, std::string_view text)
{
    return std::copy(text.begin(), text.end(), end);
}

char* append(char* end, std::uint32_t number)
{
    return std::to_chars(end, end + 10, number).ptr;
}

char* append(char* end, float number)
{
    return std::to_chars(end, end + 16, number, std::chars_format::general, 6).ptr;
}

void write_line(const char* line, char* end)
{
    *end++ = '\n';
    if (::write(STDOUT_FILENO, line, end - line) < 0)
        std::perror("log_lines: write");
}

// The floor: the least work that gets the same two lines per record into the file.
void apply_and_log_floor(std::string_view payload, sf::Vector2f& player_position, PlayerTable& players,
                         const sf::Texture& texture)
{
    RecordApplier apply_record(player_id, player_position, players, texture);
    read_update_floor(payload, [&](std::uint32_t id, sf::Vector2f position) {
        char line[96];
        char* end = append(line, "the player id is ");
        end = append(end, id);
        end = append(end, " x ");
        end = append(end, position.x);
        end = append(end, " y");
        end = append(end, position.y);
        write_line(line, end);
        end = append(line, "the current player id is ");
        end = append(end, player_id);
        write_line(line, end);
        apply_record(id, position);
    });
}

void apply_and_log_figure(std::string_view payload, sf::Vector2f& player_position, PlayerTable& players,
                          const sf::Texture& texture)
{
    apply_state_update(payload, game_id, player_id, player_position, players, texture, std::cout);
}

// Empties the log file between rounds, so that it does not grow without end.
void empty_log()
{
    if (::ftruncate(STDOUT_FILENO, 0) != 0 || ::lseek(STDOUT_FILENO, 0, SEEK_SET) != 0)
        std::perror("log_lines: emptying the log");
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: log_lines LOG_FILE [figure|floor]\n");
        return 2;
    }
    std::FILE* results = divert_standard_output(argv[1]);

    const sf::Texture texture;
    const std::string payload = sample_update(record_count);
    sf::Vector2f player_position;
    PlayerTable players;

    if (argc == 3) {
        const std::string_view which = argv[2];
        if (which == "figure")
            apply_and_log_figure(payload, player_position, players, texture);
        else
            apply_and_log_floor(payload, player_position, players, texture);
        report(results, "log.records", record_count);
        return 0;
    }

    // Both tables hold every player before the rounds begin: what is timed is the log, not the table's growth.
    PlayerTable floor_players;
    apply_and_log_figure(payload, player_position, players, texture);
    apply_and_log_floor(payload, player_position, floor_players, texture);

    auto round = [&](auto apply_and_log, PlayerTable& table) {
        empty_log();
        const ThreadClock::time_point start = ThreadClock::now();
        apply_and_log(payload, player_position, table, texture);
        return elapsed_ns(start) / record_count;
    };
    const FigureAndFloor result = alternate(
        9, [&] { return round(apply_and_log_figure, players); },
        [&] { return round(apply_and_log_floor, floor_players); });
    empty_log();
    report(results, "log.ns_per_record", result);
}
