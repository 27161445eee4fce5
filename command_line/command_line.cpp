#include "tarnholt/command_line.hpp"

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

} // namespace

std::string_view version()
{
    return TARNHOLT_VERSION;
}

void parse_options(int argc, char** argv, std::string_view program, std::string_view usage, const Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--help") {
            std::cout << usage;
            std::exit(0);
        }
        if (argument == "--version") {
            std::cout << program << ' ' << version() << '\n';
            std::exit(0);
        }

        const std::size_t equals = argument.find('=');
        const std::string name(argument.substr(0, equals));
        const auto option = options.find(name);
        if (option == options.end())
            usage_error(program, "unknown option '" + name + "'");

        std::string_view value;
        if (equals != std::string_view::npos)
            value = argument.substr(equals + 1);
        else if (i + 1 < argc)
            value = argv[++i];
        else
            usage_error(program, "option '" + name + "' needs a value");

        if (!option->second.set(value))
            usage_error(program, "invalid value '" + std::string(value) + "' for option '" + name + "': expected "
                + std::string(option->second.expects));
    }
}

} // namespace tarnholt::command_line
