/*
 * Runs parse_options over a table of command lines and compares the game id, the host and the
 * printed text with what each row expects. One lambda turns a row's strings into a mutable argv,
 * calls the parser with stale outputs and checks all three results, so no row depends on another.
 * The rows go from the defaults through number forms and the 32-bit range to option spellings,
 * repeated options and arguments that change nothing.
 */
#include "options.hpp"
#include "table.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <source_location>
#include <sstream>
#include <string>
#include <vector>

namespace {

TEST(ParseOptions, SetsGameAndHostAndSaysSoOncePerOption)
{
    struct Expected {
        std::uint32_t game_id;
        std::string host;
        std::string printed;
    };
    const auto check = [](std::vector<std::string> args, const Expected& expected,
                          std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        args.insert(args.begin(), "tarnholt-client");
        std::vector<char*> argv;
        // Pointers are taken only after the insertion above, which may move the strings, and by
        // reference, since a copy would die with each round.
        for (std::string& arg : args)
            argv.push_back(arg.data());
        // The null ends argv as main receives it but is not counted: {"--id", "5"} gives an argc
        // of 3 and four pointers.
        argv.push_back(nullptr);

        // Neither start value is a default, so the first row passes only if the parser itself
        // writes 12345678 and 127.0.0.1.
        std::uint32_t game_id = 0;
        std::string host = "left over";
        std::ostringstream printed;
        tarnholt::parse_options(static_cast<int>(args.size()), argv.data(), game_id, host, printed);

        EXPECT_EQ(game_id, expected.game_id);
        EXPECT_EQ(host, expected.host);
        EXPECT_EQ(printed.str(), expected.printed);
    };
    const std::string id_line = "Set the game id to ";
    const std::string host_line = "Set the hostname is ";

    check({}, {12345678, "127.0.0.1", ""});
    check({"--id", "abc"}, {0, "127.0.0.1", id_line + "0\n"});
    check({"--id", "0"}, {0, "127.0.0.1", id_line + "0\n"});
    check({"--id", "12abc"}, {12, "127.0.0.1", id_line + "12\n"});
    check({"--id", "-1"}, {4294967295, "127.0.0.1", id_line + "4294967295\n"});
    check({"--id", " +42"}, {42, "127.0.0.1", id_line + "42\n"});
    // The 32-bit range: negative ids wrap from -1 down to the lowest int, beyond either end is 0.
    check({"--id", "4294967295"}, {4294967295, "127.0.0.1", id_line + "4294967295\n"});
    check({"--id", "4294967296"}, {0, "127.0.0.1", id_line + "0\n"});
    check({"--id", "2147483648"}, {2147483648, "127.0.0.1", id_line + "2147483648\n"});
    check({"--id", "-2147483648"}, {2147483648, "127.0.0.1", id_line + "2147483648\n"});
    check({"--id", "-2147483649"}, {0, "127.0.0.1", id_line + "0\n"});
    check({"--id", "99999999999"}, {0, "127.0.0.1", id_line + "0\n"});
    check({"--id", "99999999999999999999999abc"}, {0, "127.0.0.1", id_line + "0\n"});
    // Leading zeros do not count towards the range; the value decides, not the number of digits.
    check({"--id", "00000000000000000000042"}, {42, "127.0.0.1", id_line + "42\n"});
    // An id out of range is stored and printed as 0 without ending the parse, so the later 5 still
    // replaces it.
    check({"--id", "99999999999", "-i", "5"}, {5, "127.0.0.1", id_line + "0\n" + id_line + "5\n"});
    check({"-i5"}, {5, "127.0.0.1", id_line + "5\n"});
    check({"-i", "5"}, {5, "127.0.0.1", id_line + "5\n"});
    check({"--id=5"}, {5, "127.0.0.1", id_line + "5\n"});
    check({"--id", "5"}, {5, "127.0.0.1", id_line + "5\n"});
    check({"-hgame.example"}, {12345678, "game.example", host_line + "game.example\n"});
    check({"-h", "game.example"}, {12345678, "game.example", host_line + "game.example\n"});
    check({"--hostname=game.example"}, {12345678, "game.example", host_line + "game.example\n"});
    check({"--hostname", "game.example"}, {12345678, "game.example", host_line + "game.example\n"});
    check({"--id", "5", "-i", "7"}, {7, "127.0.0.1", id_line + "5\n" + id_line + "7\n"});
    check({"-h", "first", "--hostname=second"}, {12345678, "second", host_line + "first\n" + host_line + "second\n"});
    check({"--hostname", ""}, {12345678, "", host_line + "\n"});
    check({"--hostname="}, {12345678, "", host_line + "\n"});
    check({"-h", "10.0.0.2", "-i", "3"}, {3, "10.0.0.2", host_line + "10.0.0.2\n" + id_line + "3\n"});
    // An unknown option leaves nothing in the printed text, and parsing goes on past it and its
    // stray 9.
    check({"--port", "9", "-i", "5"}, {5, "127.0.0.1", id_line + "5\n"});
    check({"-x", "-i", "5"}, {5, "127.0.0.1", id_line + "5\n"});
    check({"play", "-i", "5", "now"}, {5, "127.0.0.1", id_line + "5\n"});
    check({"-i"}, {12345678, "127.0.0.1", ""});
}

} // namespace
