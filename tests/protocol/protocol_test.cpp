// The readers of the two server messages, the number forms they share, and the writers on the other
// side of the wire read back by them.
#include "tarnholt/protocol.hpp"
#include "table.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <source_location>
#include <string>
#include <tuple>
#include <vector>

namespace tarnholt::protocol {
namespace {

using namespace std::string_literals;

constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr float not_a_number = std::numeric_limits<float>::quiet_NaN();
constexpr float max_float = std::numeric_limits<float>::max();

// White space and one sign may come before the decimal digits, and whatever follows them is
// ignored. There is no value only when no digit is found or the digits go beyond 64 bits.
TEST(ReadInteger, NumberForms)
{
    const auto check = [](std::string_view text, std::optional<std::uint64_t> expected,
                          std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        EXPECT_EQ(read_integer(text), expected);
    };
    check("42", 42);
    check("+42", 42);
    check("-1", max64);
    check("-42", 0 - std::uint64_t{42});
    check(" \t\n\v\f\r7", 7);
    check("7)px", 7);
    check("12345678\r", 12345678);
    check("0x10", 0);
    check("18446744073709551615", max64);
    // The sign is applied modulo 2^64, so the negated maximum comes out as 1.
    check("-18446744073709551615", 1);
    check("18446744073709551616", std::nullopt);
    // The range applies to the digits before the sign: 2^64 is refused although its negation would
    // wrap to 0.
    check("-18446744073709551616", std::nullopt);
    check("", std::nullopt);
    check("px", std::nullopt);
    check("-", std::nullopt);
    check("- 1", std::nullopt);
    check("--1", std::nullopt);
    check("+-1", std::nullopt);
}

TEST(ReadFloat, NumberForms)
{
    const auto check = [](std::string_view text, std::optional<float> expected,
                          std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        const std::optional<float> value = read_float(text);
        // An assertion here, as the values are dereferenced below. It leaves only the lambda, so
        // the remaining rows still run.
        ASSERT_EQ(value.has_value(), expected.has_value());
        if (!value)
            return;
        // A NaN is unequal even to itself, so only its kind and sign are compared.
        if (std::isnan(*expected))
            EXPECT_TRUE(std::isnan(*value) && std::signbit(*value) == std::signbit(*expected));
        else
            EXPECT_EQ(*value, *expected);
    };
    check("350", 350);
    check("355.5", 355.5f);
    check("+1.5", 1.5f);
    check("-1.5", -1.5f);
    check(" \t\n355.5", 355.5f);
    check("355.5 px", 355.5f);
    check("250\r", 250);
    check(".5", 0.5f);
    check("5.", 5);
    check("1e3", 1000);
    check("2.5E-1", 0.25f);
    // An exponent without digits is not part of the number, so the 1 before it stands.
    check("1e", 1);
    check("0.1", 0.1f);
    // Hexadecimal digits with a binary exponent: 1.5 times 2^1 is 3.
    check("0x1.8p1", 3);
    check("0X10", 16);
    check("-0x1p-2", -0.25f);
    // Without a hexadecimal digit after the prefix, the number is the 0 alone and reading stops at
    // the x.
    check("0x", 0);
    check("0xg", 0);
    check("0x-1", 0);
    check("0xinf", 0);
    check("0xnan", 0);
    check("0x.8", 0.5f);
    check("0x.p1", 0);
    check("inf", inf);
    check("INF", inf);
    check("-iNfInItY", -inf);
    check("infin", inf);
    check("nan", not_a_number);
    check("NaN(123)", not_a_number);
    check("-nan", -not_a_number);
    // This rounds to the largest float; 3.4028236e38 lies more than halfway to 2^128 and is
    // refused as too large.
    check("3.4028235e38", max_float);
    // Too small for full precision but not zero as a float, so it is kept; 1e-50 would round to
    // zero and is refused.
    check("1e-40", 1e-40f);
    // A true zero stays zero whatever its exponent, and is not taken for a value too small to
    // hold.
    check("0e-999", 0);
    check("3.4028236e38", std::nullopt);
    check("-1e39", std::nullopt);
    check("0x1p128", std::nullopt);
    check("1e-50", std::nullopt);
    check("", std::nullopt);
    check("px", std::nullopt);
    check(".", std::nullopt);
    check("e5", std::nullopt);
    check("-", std::nullopt);
    check("- 1", std::nullopt);
    check("--1", std::nullopt);
    check("+-1", std::nullopt);
}

TEST(ReadWelcomeReply, Cases)
{
    // Each field starts from a value the reply never holds, so what a partial match stored shows.
    const auto check = [](const std::string& payload, bool accepted, std::uint32_t id, float x, float y,
                          std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        std::uint32_t player_id = 99;
        float player_x = -1;
        float player_y = -1;
        EXPECT_EQ(read_welcome_reply(payload, player_id, player_x, player_y), accepted);
        EXPECT_EQ(std::tie(player_id, player_x, player_y), std::tie(id, x, y));
    };
    check("(7)350:250", true, 7, 350, 250);
    check("(7)350:250\n", true, 7, 350, 250);
    check("( 7)350: 250", true, 7, 350, 250);
    check("(7)355.5:-0.25", true, 7, 355.5f, -0.25f);
    check("(7)350:250 and then\nmore lines", true, 7, 350, 250);
    check("(7)0x1p3:inf", true, 7, 8, inf);
    check("(-1)350:250", true, 4294967295, 350, 250);
    check("(4294967295)350:250", true, 4294967295, 350, 250);
    // The s suffix keeps the text after the embedded NUL, which a plain literal would lose on
    // conversion to a string. The NUL ends the number 250.
    check("(7)350:250\0(8)1:2"s, true, 7, 350, 250);
    check(" (7)350:250", false, 99, -1, -1);
    check("", false, 99, -1, -1);
    // Fields are stored as they are read, so a refused reply can still change them: the id is 7
    // here, while x and y keep -1.
    check("(7 )350:250", false, 7, -1, -1);
    check("(7)350", false, 7, 350, -1);
    check("(7)350 :250", false, 7, 350, -1);
    // The literal is split because "\0250" would be read as the octal escape \025 followed by a 0.
    check("(7)350:\0" "250"s, false, 7, 350, -1);
}

// Unlike a state update, a welcome reply does not cut an id down to its low 32 bits: 2^32 is
// refused rather than read as 0.
TEST(ReadWelcomeReply, RefusesAnIdBeyond32Bits)
{
    const auto check = [](const std::string& payload, std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        std::uint32_t player_id = 0;
        float x = 0;
        float y = 0;
        EXPECT_FALSE(read_welcome_reply(payload, player_id, x, y));
    };
    check("(4294967296)350:250");
    check("(-4294967296)350:250");
    check("(18446744073709551616)350:250");
}

using Record = std::tuple<std::uint32_t, float, float>;

// What the reader yields for game 12345678: whether the update was for it, and its records in order.
std::pair<bool, std::vector<Record>> read_for_game_12345678(std::string_view payload)
{
    std::vector<Record> records;
    // The reader hands over records one at a time through this callback, and the order of the
    // calls is the order compared.
    const bool for_this_game = read_state_update(payload, 12345678, [&records](const PlayerRecord& record) {
        records.emplace_back(record.id, record.x, record.y);
    });
    return {for_this_game, records};
}

TEST(ReadStateUpdate, Cases)
{
    const auto check = [](std::string_view payload, bool for_this_game, std::vector<Record> records,
                          std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        EXPECT_EQ(read_for_game_12345678(payload), std::pair(for_this_game, records));
    };
    check("12345678", true, {});
    check("12345678\n", true, {});
    check("12345678\n(3)100:200", true, {{3, 100, 200}});
    check("12345678\n(3)100:200\n", true, {{3, 100, 200}});
    check("12345678 and then\n(3)100:200", true, {{3, 100, 200}});
    check("012345678\n(3)100:200 px\n(04)5:6", true, {{3, 100, 200}, {4, 5, 6}});
    // 12345678 + 2^32, and its negation wrapped: both agree with 12345678 in their low 32 bits.
    check("4307312974\n(3)100:200", true, {{3, 100, 200}});
    check("-4282621618\n(3)100:200", true, {{3, 100, 200}});
    check("12345679\n(3)100:200", false, {});
    check("12345678\r\n(3)100:200\r\n(4)5:6\r\n", true, {{3, 100, 200}, {4, 5, 6}});
    check("12345678\n( 12 )355.5 px: 250", true, {{12, 355.5f, 250}});
    check("12345678\n(3)1:2:3", true, {{3, 1, 2}});
    // Each number starts after the first separator of its kind, wherever that stands: the id after
    // '(' is 5, x after ')' is 7 and y after ':' is 6.
    check("12345678\n(5:6)7", true, {{5, 7, 6}});
    // A line that lacks any of the three separators gives no record, and reading goes on with the
    // next line.
    check("12345678\n(1)1:1\n12,355,250\n(2)2:2\n(12)355\n\n(3)3:3", true, {{1, 1, 1}, {2, 2, 2}, {3, 3, 3}});
    // Ids keep their low 32 bits: -1 becomes 4294967295, and 4294967298, which is 2^32 + 2,
    // becomes 2.
    check("12345678\n(-1)1:2\n(4294967298)3:4", true, {{4294967295, 1, 2}, {2, 3, 4}});
    check("12345678\n(3)0x1p3:-INF", true, {{3, 8, -inf}});
    // 16777217 is 2^24 + 1, which a float cannot hold; it lies midway between two floats and
    // rounds to the even one, 16777216.
    check("12345678\n(3)9999999:16777217\n(4)00000012:350.\n(5)350e1:7E0 px", true,
          {{3, 9999999, 16777216}, {4, 12, 350}, {5, 3500, 7}});
    // A record whose id, x or y holds no usable number is skipped; its neighbours are applied.
    check("12345678\n(x)1:2\n(3)1:2\n(18446744073709551616)1:2\n(4)1e39:2\n(5)1:\n(6)1:2", true,
          {{3, 1, 2}, {6, 1, 2}});
    // Line 1 without a usable number is read as another game's update.
    check("", false, {});
    check("\n(3)1:2", false, {});
    check("game\n(3)1:2", false, {});
    check("18446744073709551616\n(3)1:2", false, {});
}

// Numbers of up to seven digits, as the server writes positions, are read apart from the others: with
// the point anywhere or nowhere, and leading zeros, they must give the float that strtof gives.
TEST(ReadRecordLine, ShortNumbersReadAsStrtofReadsThem)
{
    int compared = 0;
    // The stride samples about ten thousand of the ten million significands, which keeps the test
    // short.
    for (std::uint32_t significand = 0; significand < 10'000'000; significand += 997) {
        const std::string digits = std::to_string(significand);
        // Each significand is padded up to seven digits: 997 is tried with 3, 4, 5, 6 and 7
        // digits, and with every point position that makes 25 numbers.
        for (std::size_t length = digits.size(); length <= 7; ++length) {
            const std::string padded = std::string(length - digits.size(), '0') + digits;
            for (std::size_t point = 1; point <= length; ++point) {
                // The point follows at least one digit, and the last position means no point at
                // all: "0997" gives 0.997, 09.97, 099.7 and 0997.
                const std::string number = point == length ? padded : padded.substr(0, point) + "." + padded.substr(point);
                // The same number serves as x, where a colon ends it, and as y, where the text
                // itself ends.
                const std::optional<PlayerRecord> record = read_record_line("(1)" + number + ":" + number);
                ASSERT_TRUE(record) << number;
                // strtof follows the process locale, so this comparison needs one with a decimal
                // point.
                const float expected = std::strtof(number.c_str(), nullptr);
                ASSERT_EQ(record->x, expected) << number;
                ASSERT_EQ(record->y, expected) << number;
                ++compared;
            }
        }
    }
    // Guards against a change to the loops that would leave little or nothing compared.
    EXPECT_GT(compared, 70'000);
}

TEST(ServerWriting, ReadsBackThroughTheClientReaders)
{
    // The extremes are here on purpose: the largest id and float, the smallest positive float and
    // a negative zero.
    const std::vector<PlayerRecord> records{
        {3, 100, 200}, {12, 355.5f, 250}, {4294967295, -0.1f, max_float}, {0, std::numeric_limits<float>::denorm_min(), -0.f}};
    const std::string update = state_update(12345678, records);
    // Each float is written with just enough digits to read back as the same float. This text is
    // also what checks the sign of -0, since the comparison of records below takes -0 and 0 as
    // equal.
    EXPECT_EQ(update, "12345678\n(3)100:200\n(12)355.5:250\n(4294967295)-0.1:3.4028235e+38\n(0)1e-45:-0");
    // The update has no final line feed, so for the pieces to add up to it, record_line must begin
    // with the line feed.
    std::string from_lines = update_start(12345678);
    for (const PlayerRecord& record : records)
        from_lines += record_line(record);
    EXPECT_EQ(from_lines, update);
    std::vector<Record> expected;
    for (const PlayerRecord& record : records)
        expected.emplace_back(record.id, record.x, record.y);
    EXPECT_EQ(read_for_game_12345678(update), std::pair(true, expected));

    const std::string welcome = welcome_reply(4294967295, 355.5f, -0.1f);
    EXPECT_EQ(welcome, "(4294967295)355.5:-0.1");
    std::uint32_t player_id = 0;
    float x = 0;
    float y = 0;
    EXPECT_TRUE(read_welcome_reply(welcome, player_id, x, y));
    EXPECT_EQ(std::tie(player_id, x, y), std::tuple(4294967295u, 355.5f, -0.1f));
}

TEST(ClientWriting, ReadsBackThroughTheServerReaders)
{
    EXPECT_EQ(join_request(12345678), "12345678");
    for (const std::uint32_t game_id : {1u, 12345678u, 4294967295u})
        EXPECT_EQ(parse_join_request(join_request(game_id)), game_id);
    // Runs over the shared table, so a new command is covered without a change here, and two
    // commands with the same word would fail.
    for (const auto& [command, word] : commands) {
        EXPECT_EQ(command_word(command), word);
        EXPECT_EQ(parse_command(word), command);
    }
}

// The user's locale may put a comma where the protocol has a point; the readers must not follow it.
// The build compiles de_DE.UTF-8 into LOCPATH for this test.
class CommaDecimalLocale : public testing::Test {
protected:
    // Skipping in SetUp keeps the test body from running, so a machine without the locale reports
    // a skip rather than a pass.
    void SetUp() override
    {
        if (!std::setlocale(LC_ALL, "de_DE.UTF-8"))
            GTEST_SKIP() << "no de_DE.UTF-8 locale: the build could not compile one (is Debian's locales installed?)";
        // Without a comma in force the test would pass and prove nothing.
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    }
    // The locale belongs to the whole process, so it is put back for the tests that run afterwards
    // and call strtof.
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(CommaDecimalLocale, ReadersStillTakeThePoint)
{
    std::uint32_t player_id = 0;
    float x = 0;
    float y = 0;
    // A reader that followed the locale would stop at the point after 355 and miss the colon.
    EXPECT_TRUE(read_welcome_reply("(7)355.5:250.25", player_id, x, y));
    EXPECT_EQ(std::tie(player_id, x, y), std::tuple(7u, 355.5f, 250.25f));
    EXPECT_EQ(read_for_game_12345678("12345678\n(12)355.5:250.25"), std::pair(true, std::vector<Record>{{12, 355.5f, 250.25f}}));
    // The comma ends the number, so 1 is read; strtof would give 1.5 under this locale.
    EXPECT_EQ(read_float("1,5"), 1.f);
}

} // namespace
} // namespace tarnholt::protocol
