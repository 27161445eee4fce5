// The command line of the server and the bots: "--name value" or "--name=value" pairs, --help and
// --version. Each option is described once, in a Program: its line of the usage text and its
// error message derive from that description.
#pragma once

#include <charconv>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnholt::command_line {

struct Option {
    // "--bots".
    std::string_view name;
    // What follows the name in the usage text: "N". Empty for a switch, given alone ("--json"),
    // which is set with "yes" unless a value follows an equals sign.
    std::string_view value;
    // Its line in the usage text: what it does and its default. A newline starts a further line.
    std::string_view help;
    // What a good value looks like, for the error message: "a positive number".
    std::string_view expects;
    // Stores the value; false when it is no good.
    std::function<bool(std::string_view value)> set;
};

struct Program {
    // "tarnholt-bots".
    std::string_view name;
    // What it does, after the usage line and before the options; each line ends with a newline.
    std::string_view about;
    std::vector<Option> options;
    // What follows the options, such as the exit statuses; each line ends with a newline.
    std::string_view epilogue = {};
};

// The release, as in "0.2.0".
std::string_view version();

// "Usage: NAME [options]", what it does, one line for each option, --help and --version included,
// then the epilogue.
std::string usage(const Program& program);

// Applies every option in turn. --help prints the usage on standard output and exits 0, and so does
// --version with the program's name and version ("tarnholt-server 0.2.0"); an unknown option, a
// missing value or a bad one prints an error on standard error and exits 2.
void parse_options(int argc, char** argv, const Program& program);

// Reads a whole option value as a number: "12x", "" and values out of the type's range give nothing.
template <class Number>
std::optional<Number> parse_number(std::string_view text)
{
    Number value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Above zero and, for a float, finite.
inline constexpr auto positive = [](auto value) {
    return value > 0 && value <= std::numeric_limits<decltype(value)>::max();
};

// From `low` to `high`, both included.
inline constexpr auto from_to = [](auto low, auto high) {
    return [low, high](auto value) { return value >= low && value <= high; };
};

// An option's setter for a number that passes `check`.
template <class Number, class Check>
std::function<bool(std::string_view)> store(Number& destination, Check check)
{
    return [&destination, check](std::string_view text) {
        const std::optional<Number> value = parse_number<Number>(text);
        if (!value || !check(*value))
            return false;
        destination = *value;
        return true;
    };
}

} // namespace tarnholt::command_line
