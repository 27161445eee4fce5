#include "tarnholt/protocol.hpp"

#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <locale.h>

namespace tarnholt::protocol {

namespace {

// White space as the C library's isspace sees it in the "C" locale.
bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Skips leading white space and one optional sign; returns whether the sign was "-".
bool skip_space_and_sign(std::string_view& text)
{
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    text.remove_prefix(i);
    return negative;
}

// "0x" followed by a hex digit or a point, as strtof requires. From the bare prefix on, from_chars
// would also take a "-" or a spelled-out "inf" or "nan", where strtof reads the number 0.
bool starts_with_hex_number(std::string_view text)
{
    return text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')
        && (std::isxdigit(static_cast<unsigned char>(text[2])) || text[2] == '.');
}

bool is_digit(char c)
{
    return static_cast<unsigned char>(c - '0') < 10;
}

// Reads an integer whose text starts with a digit, which from_chars alone then reads as
// read_integer does; returns where its text ends, or null.
const char* read_plain_number(const char* first, const char* last, std::uint64_t& value)
{
    if (first == last || !is_digit(*first))
        return nullptr;
    const auto [end, ec] = std::from_chars(first, last, value);
    return ec == std::errc{} ? end : nullptr;
}

// Reads a float whose text starts with a digit and is not hexadecimal, which from_chars alone then
// reads as read_float does (there is no white space or sign to skip); returns where its text ends,
// or null.
const char* read_plain_number(const char* first, const char* last, float& value)
{
    if (first == last || !is_digit(*first))
        return nullptr;
    // A number of up to seven digits, with or without a fraction, as the server writes nearly every
    // position, needs no general conversion: its digits make a whole number below 2^24, which a float
    // holds exactly, as it does the fraction's power of ten, so their quotient is rounded once, to the
    // float nearest to the text: what from_chars gives, several times faster. Anything longer, with
    // a point and no digit after it, or followed by an exponent or a hexadecimal prefix's "x", is left
    // to from_chars.
    constexpr std::ptrdiff_t exact_digits = 7;
    constexpr std::array<float, exact_digits> powers_of_ten{1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f};
    std::uint32_t digits = 0;
    const char* point = nullptr;
    const char* end = first;
    for (; end != last && end - first <= exact_digits; ++end) {
        if (is_digit(*end))
            digits = digits * 10 + static_cast<unsigned char>(*end - '0');
        else if (*end == '.' && !point)
            point = end;
        else
            break;
    }
    const std::ptrdiff_t digit_count = end - first - (point ? 1 : 0);
    const std::size_t fraction_digits = point ? static_cast<std::size_t>(end - point - 1) : 0;
    const bool continues = end != last
        && (is_digit(*end) || *end == '.' || *end == 'e' || *end == 'E' || *end == 'x' || *end == 'X');
    if (digit_count <= exact_digits && !continues && !(point && fraction_digits == 0)) {
        value = static_cast<float>(digits) / powers_of_ten[fraction_digits];
        return end;
    }
    if (starts_with_hex_number({first, static_cast<std::size_t>(last - first)}))
        return nullptr;
    const auto [number_end, ec] = std::from_chars(first, last, value);
    return ec == std::errc{} ? number_end : nullptr;
}

// Whether `at` ends a line: at its LF or at the end of the text.
bool ends_line(const char* at, const char* last)
{
    return at == last || *at == '\n';
}

// A record line as the server writes it, "(12)355:250", read in one pass from `first`, without a
// search for its end or its delimiters: "(" opens the line, each number starts plainly right after
// its delimiter and ends at the next one, and y ends the line. Those are then the first "(", ")"
// and ":" of the line, and no number reads differently for being read on past the line, since no
// number's text holds a delimiter or an LF. Returns where the line ends, or null for any other line,
// which the full rules then read.
const char* read_plain_record_line(const char* first, const char* last, PlayerRecord& record)
{
    // Steps over `delimiter` at `at` and reads the number after it; returns where that ends, or null.
    auto read_after = [last](const char* at, char delimiter, auto& value) -> const char* {
        if (!at || at == last || *at != delimiter)
            return nullptr;
        return read_plain_number(at + 1, last, value);
    };
    std::uint64_t id = 0;
    const char* end = read_after(first, '(', id);
    end = read_after(end, ')', record.x);
    end = read_after(end, ':', record.y);
    if (!end || !ends_line(end, last))
        return nullptr;
    record.id = static_cast<std::uint32_t>(id);
    return end;
}

// Where the line after the one ending at `line_end` begins: past the LF, or at the end.
const char* next_line(const char* line_end, const char* last)
{
    return line_end == last ? last : line_end + 1;
}

} // namespace

std::optional<std::uint64_t> read_integer(std::string_view text)
{
    const bool negative = skip_space_and_sign(text);
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{})
        return std::nullopt;
    return negative ? 0 - value : value;
}

std::optional<float> read_float(std::string_view text)
{
    const bool negative = skip_space_and_sign(text);
    // from_chars takes a "-" of its own, where strtof reads none after the sign.
    if (text.starts_with('-'))
        return std::nullopt;
    const char* first = text.data();
    const char* last = first + text.size();
    float value = 0;
    std::from_chars_result result{first, std::errc::invalid_argument};
    // "0x1.8p1" is hexadecimal; "0xg" is the number 0 followed by other text, as strtof reads it.
    if (starts_with_hex_number(text))
        result = std::from_chars(first + 2, last, value, std::chars_format::hex);
    if (result.ec == std::errc::invalid_argument)
        result = std::from_chars(first, last, value, std::chars_format::general);
    if (result.ec != std::errc{})
        return std::nullopt;
    return negative ? -value : value;
}

namespace {

// Writes `value` in its shortest form, as std::to_chars does, and returns the end. A whole number
// of fewer than six digits is its own shortest form (from 100,000 on, "1e+05" is shorter), and
// positions on the field, which move in whole steps, nearly always are one: the integer conversion
// writes them several times faster. -0 is left to the float conversion, which keeps its sign.
char* write_coordinate(char* first, char* last, float value)
{
    const bool small_whole_number = value > -100'000.f && value < 100'000.f
        && static_cast<float>(static_cast<int>(value)) == value && !(value == 0 && std::signbit(value));
    if (small_whole_number)
        return std::to_chars(first, last, static_cast<int>(value)).ptr;
    return std::to_chars(first, last, value).ptr;
}

} // namespace

std::string format_coordinate(float value)
{
    std::array<char, 32> text{};
    return std::string(text.data(), write_coordinate(text.data(), text.data() + text.size(), value));
}

std::string join_request(std::uint32_t game_id)
{
    return std::to_string(game_id);
}

std::optional<std::uint32_t> parse_join_request(std::string_view payload)
{
    if (payload.empty() || payload.size() > 10)
        return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(payload.data(), payload.data() + payload.size(), value);
    if (ec != std::errc{} || end != payload.data() + payload.size() || value == 0
        || value > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return static_cast<std::uint32_t>(value);
}

namespace {

// "(" id ")" x ":" y: the welcome reply and every record line of a state update.
void append_record(std::string& text, const PlayerRecord& record)
{
    // "(", 10 digits, ")", ":" and two shortest floats of 14 characters at most.
    std::array<char, 48> line;
    char* end = line.data();
    *end++ = '(';
    end = std::to_chars(end, line.data() + line.size(), record.id).ptr;
    *end++ = ')';
    end = write_coordinate(end, line.data() + line.size(), record.x);
    *end++ = ':';
    end = write_coordinate(end, line.data() + line.size(), record.y);
    text.append(line.data(), end);
}

} // namespace

std::string welcome_reply(std::uint32_t player_id, float x, float y)
{
    std::string text;
    append_record(text, {player_id, x, y});
    return text;
}

bool read_welcome_reply(const std::string& payload, std::uint32_t& player_id, float& x, float& y)
{
    // sscanf takes its decimal point from the thread's locale; the protocol's is "." whatever the user's is.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    const locale_t user_locale = uselocale(c_locale);
    const int converted = std::sscanf(payload.c_str(), "(%u)%f:%f", &player_id, &x, &y);
    uselocale(user_locale);
    if (converted != 3)
        return false;
    // %u wraps an id beyond 32 bits silently; such a reply is refused rather than misread. A "-"
    // wraps as it does in every other integer of the protocol.
    std::string_view id_text(payload.c_str() + 1);
    skip_space_and_sign(id_text);
    std::uint64_t magnitude = 0;
    const auto [end, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), magnitude);
    return ec == std::errc{} && magnitude <= std::numeric_limits<std::uint32_t>::max();
}

static_assert(
    [] {
        for (std::size_t i = 0; i < commands.size(); ++i)
            if (commands[i].command != static_cast<Command>(i))
                return false;
        return true;
    }(),
    "commands lists every Command in the enum's order");

std::string_view command_word(Command command)
{
    return commands.at(static_cast<std::size_t>(command)).word;
}

std::optional<Command> parse_command(std::string_view payload)
{
    for (const auto& [command, word] : commands)
        if (payload == word)
            return command;
    return std::nullopt;
}

std::string update_start(std::uint32_t game_id)
{
    return std::to_string(game_id);
}

std::string record_line(const PlayerRecord& record)
{
    std::string line(1, '\n');
    append_record(line, record);
    return line;
}

std::string state_update(std::uint32_t game_id, std::span<const PlayerRecord> records)
{
    std::string text = update_start(game_id);
    // Room for records of typical length, "\n(12)355:250" and a little more, so the text rarely grows.
    text.reserve(text.size() + records.size() * 20);
    for (const PlayerRecord& record : records) {
        text += '\n';
        append_record(text, record);
    }
    return text;
}

std::optional<PlayerRecord> read_record_line(std::string_view line)
{
    // Nearly every line takes this path, at a fraction of the cost of the searches below.
    PlayerRecord plain{};
    if (read_plain_record_line(line.data(), line.data() + line.size(), plain))
        return plain;

    const std::size_t open = line.find('(');
    const std::size_t close = line.find(')');
    const std::size_t colon = line.find(':');
    if (open == std::string_view::npos || close == std::string_view::npos || colon == std::string_view::npos)
        return std::nullopt;

    // The text after `from` up to `to` when `to` comes later, else up to the end of the line.
    auto between = [line](std::size_t from, std::size_t to) {
        return line.substr(from + 1, to > from ? to - from - 1 : std::string_view::npos);
    };
    const std::optional<std::uint64_t> id = read_integer(between(open, close));
    const std::optional<float> x = read_float(between(close, colon));
    const std::optional<float> y = read_float(line.substr(colon + 1));
    if (!id || !x || !y)
        return std::nullopt;
    return PlayerRecord{static_cast<std::uint32_t>(*id), *x, *y};
}

namespace detail {

const char* records_begin(const char* first, const char* last, std::uint32_t game_id)
{
    std::uint64_t update_game = 0;
    const char* line_end = read_plain_number(first, last, update_game);
    if (!line_end || !ends_line(line_end, last)) {
        // Not the bare digits the server writes: the full rules, on line 1 alone.
        const std::string_view payload(first, static_cast<std::size_t>(last - first));
        const std::string_view line = payload.substr(0, payload.find('\n'));
        const std::optional<std::uint64_t> game = read_integer(line);
        if (!game)
            return nullptr;
        update_game = *game;
        line_end = line.data() + line.size();
    }
    if (static_cast<std::uint32_t>(update_game) != game_id)
        return nullptr;
    return next_line(line_end, last);
}

const char* read_record(const char* first, const char* last, PlayerRecord& record, bool& usable)
{
    if (const char* line_end = read_plain_record_line(first, last, record)) {
        usable = true;
        return next_line(line_end, last);
    }
    const std::string_view rest(first, static_cast<std::size_t>(last - first));
    const std::string_view line = rest.substr(0, rest.find('\n'));
    const std::optional<PlayerRecord> read = read_record_line(line);
    usable = read.has_value();
    if (read)
        record = *read;
    return next_line(line.data() + line.size(), last);
}

} // namespace detail

} // namespace tarnholt::protocol
