#include "tarnholt/command_line.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <string>

namespace tarnholt::command_line {

namespace {

[[noreturn]] void usage_error(std::string_view program, const std::string& message)
{
    std::cerr << program << ": " << message << "\nTry '" << program << " --help'.\n";
    std::exit(2);
}

// What --help and --version say of themselves, in the usage text.
const Option help_option{"--help", "", "print this help and exit", "", {}};
const Option version_option{"--version", "", "print the version and exit", "", {}};

// Applies the arguments: `find` gives the option of a name, or nothing, and whether it is a switch.
template <class Find>
void apply(int argc, char** argv, std::string_view program, std::string_view usage_text, Find find)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help") {
            std::cout << usage_text;
            std::exit(0);
        }
        if (argument == "--version") {
            std::cout << program << ' ' << version() << '\n';
            std::exit(0);
        }

        const std::size_t equals = argument.find('=');
        const std::string name(argument.substr(0, equals));
        const auto [expects, set, is_switch] = find(name);
        if (set == nullptr)
            usage_error(program, "unknown option '" + name + "'");

        std::string_view value;
        if (equals != std::string_view::npos)
            value = argument.substr(equals + 1);
        else if (is_switch)
            value = "yes";
        else if (i + 1 < argc)
            value = argv[++i];
        else
            usage_error(program, "option '" + name + "' needs a value");

        if (!(*set)(value))
            usage_error(program,
                "invalid value '" + std::string(value) + "' for option '" + name + "': expected " + std::string(expects));
    }
}

struct Found {
    std::string_view expects;
    const std::function<bool(std::string_view)>* set;
    bool is_switch;
};

} // namespace

std::string_view version()
{
    return TARNHOLT_VERSION;
}

std::string usage(const Program& program)
{
    std::vector<const Option*> lines;
    for (const Option& option : program.options)
        lines.push_back(&option);
    lines.push_back(&help_option);
    lines.push_back(&version_option);
    auto head = [](const Option& option) {
        return std::string(option.name) + (option.value.empty() ? "" : " ") + std::string(option.value);
    };
    // The help texts start in one column, five blanks after the longest name and value.
    std::size_t longest = 0;
    for (const Option* option : lines)
        longest = std::max(longest, head(*option).size());
    const std::size_t column = 2 + longest + 5;

    std::string text = "Usage: " + std::string(program.name) + " [options]\n" + std::string(program.about) + "\nOptions:\n";
    for (const Option* option : lines) {
        std::string line = "  " + head(*option);
        line.resize(column, ' ');
        // A new line of help starts in the column (appended in two steps: GCC 12 at -O2 warns, wrongly,
        // of overlapping copies in "\n" + std::string).
        for (const char c : option->help) {
            line += c;
            if (c == '\n')
                line.append(column, ' ');
        }
        text += line + "\n";
    }
    return text + std::string(program.epilogue);
}

void parse_options(int argc, char** argv, const Program& program)
{
    apply(argc, argv, program.name, usage(program), [&program](std::string_view name) {
        for (const Option& option : program.options)
            if (option.name == name)
                return Found{option.expects, &option.set, option.value.empty()};
        return Found{{}, nullptr, false};
    });
}

} // namespace tarnholt::command_line
