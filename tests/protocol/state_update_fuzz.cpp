// libFuzzer target: the state-update reader against a plain model of the same rules, written with
// the C library's own strtoull and strtof on copies of each piece of text. The reader must yield
// exactly the records the model yields, in the same order, for every payload.
#include "tarnholt/protocol.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using tarnholt::protocol::PlayerRecord;

constexpr std::uint32_t game_id = 12345678;

// strtoull skips white space and takes a sign that wraps, as the protocol does; ERANGE means the
// digits go beyond 64 bits.
std::optional<std::uint64_t> model_integer(const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 10);
    if (end == text.c_str() || errno == ERANGE)
        return std::nullopt;
    return value;
}

// strtof reads every form of the protocol (hex, inf, nan) in the "C" locale this program runs in.
// ERANGE with a result of zero or infinity means the value lies outside what a float holds; with a
// tiny nonzero result it only means the value lost precision, which is still a position.
std::optional<float> model_float(const std::string& text)
{
    char* end = nullptr;
    errno = 0;
    const float value = std::strtof(text.c_str(), &end);
    if (end == text.c_str() || (errno == ERANGE && (value == 0 || std::isinf(value))))
        return std::nullopt;
    return value;
}

// The text after `from` up to `to` when `to` comes later, else up to the end of the line.
std::string text_after(const std::string& line, std::size_t from, std::size_t to)
{
    return to > from ? line.substr(from + 1, to - from - 1) : line.substr(from + 1);
}

std::optional<PlayerRecord> model_record(const std::string& line)
{
    const std::size_t open = line.find('(');
    const std::size_t close = line.find(')');
    const std::size_t colon = line.find(':');
    if (open == std::string::npos || close == std::string::npos || colon == std::string::npos)
        return std::nullopt;
    const std::optional<std::uint64_t> id = model_integer(text_after(line, open, close));
    const std::optional<float> x = model_float(text_after(line, close, colon));
    const std::optional<float> y = model_float(line.substr(colon + 1));
    if (!id || !x || !y)
        return std::nullopt;
    return PlayerRecord{static_cast<std::uint32_t>(*id), *x, *y};
}

struct Reading {
    bool for_this_game = false;
    std::vector<PlayerRecord> records;
};

Reading model_state_update(const std::string& payload)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t lf = payload.find('\n'); lf != std::string::npos; lf = payload.find('\n', start)) {
        lines.push_back(payload.substr(start, lf - start));
        start = lf + 1;
    }
    lines.push_back(payload.substr(start));

    Reading reading;
    const std::optional<std::uint64_t> update_game = model_integer(lines[0]);
    if (!update_game || static_cast<std::uint32_t>(*update_game) != game_id)
        return reading;
    reading.for_this_game = true;
    for (std::size_t i = 1; i < lines.size(); ++i)
        if (const std::optional<PlayerRecord> record = model_record(lines[i]))
            reading.records.push_back(*record);
    return reading;
}

// Equal values, or both not-a-number with the same sign: the bits inside a NaN mean nothing here.
bool same_float(float a, float b)
{
    if (std::isnan(a) || std::isnan(b))
        return std::isnan(a) && std::isnan(b) && std::signbit(a) == std::signbit(b);
    return a == b && std::signbit(a) == std::signbit(b);
}

bool same_readings(const Reading& a, const Reading& b)
{
    if (a.for_this_game != b.for_this_game || a.records.size() != b.records.size())
        return false;
    for (std::size_t i = 0; i < a.records.size(); ++i)
        if (a.records[i].id != b.records[i].id || !same_float(a.records[i].x, b.records[i].x)
            || !same_float(a.records[i].y, b.records[i].y))
            return false;
    return true;
}

void print(const char* name, const Reading& reading)
{
    std::fprintf(stderr, "%s: %s\n", name, reading.for_this_game ? "for this game" : "ignored");
    for (const PlayerRecord& record : reading.records)
        std::fprintf(stderr, "  (%u) %a : %a\n", record.id, record.x, record.y);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The reader gets a view of exactly the input bytes, so reading past them is a reported overflow.
    const std::string_view payload(reinterpret_cast<const char*>(data), size);

    Reading read;
    read.for_this_game = tarnholt::protocol::read_state_update(
        payload, game_id, [&read](const PlayerRecord& record) { read.records.push_back(record); });
    const Reading expected = model_state_update(std::string(payload));

    if (!same_readings(read, expected)) {
        print("reader", read);
        print("model", expected);
        std::abort();
    }
    return 0;
}
