// The command line of the server and the bots: "--name value" or "--name=value" pairs, --help and
// --version.
#pragma once

#include <charconv>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string_view>

namespace tarnholt::command_line {

struct Option {
    // What a good value looks like, for the error message: "a positive number".
    std::string_view expects;
    // Stores the value; false when it is no good.
    std::function<bool(std::string_view value)> set;
};

using Options = std::map<std::string_view, Option>;

// The release, as in "0.2.0".
std::string_view version();

// Applies every option in turn. --help prints the usage on standard output and exits 0, and so does
// --version with the program's name and version ("tarnholt-server 0.2.0"); an unknown option, a
// missing value or a bad one prints an error on standard error and exits 2.
void parse_options(int argc, char** argv, std::string_view program, std::string_view usage, const Options& options);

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
