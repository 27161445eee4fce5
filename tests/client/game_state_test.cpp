// Applying a state update to the client's copy of the game: what it logs, the local player's
// position and the table of the other players. A texture needs a GL context, so these run on a
// display of their own.
#include "game_state.hpp"
#include "table.hpp"

#include <gtest/gtest.h>

#include <source_location>
#include <sstream>
#include <string>
#include <vector>

namespace tarnholt {
namespace {

constexpr std::uint32_t game_id = 12345678;
constexpr std::uint32_t local_player = 7;

// Holds everything one update reads and changes, so a test can call `apply` several times and the
// table, the local position and the log carry over from call to call. A new fixture is built for
// each test.
class ApplyStateUpdate : public testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so no sprite is checked against a
    // texture that was not created.
    void SetUp() override { ASSERT_TRUE(texture.create(32, 32)); }

    void apply(std::string_view payload)
    {
        apply_state_update(payload, game_id, local_player, player_position, players, texture, log);
    }

    // The ids come in the table's own iteration order, so comparing them checks the order as well
    // as which players are present.
    std::vector<std::uint32_t> ids() const
    {
        std::vector<std::uint32_t> ids;
        for (const auto& [id, entry] : players)
            ids.push_back(id);
        return ids;
    }

    sf::Texture texture;
    // Differs from the positions the tests send for player 7, so an unchanged value shows that no
    // record touched it.
    sf::Vector2f player_position{1, 1};
    PlayerTable players;
    std::ostringstream log;
};

TEST_F(ApplyStateUpdate, NewPlayerGetsAWholeScaledSpriteAtItsPosition)
{
    apply("12345678\n(3)100:200");
    EXPECT_EQ(log.str(), "the player id is 3 x 100 y200\n"
                         "the current player id is 7\n");
    ASSERT_EQ(ids(), std::vector<std::uint32_t>{3});
    const PlayerEntry& entry = players.at(3);
    EXPECT_EQ(entry.position, sf::Vector2f(100, 200));
    EXPECT_EQ(entry.sprite.getPosition(), sf::Vector2f(100, 200));
    EXPECT_EQ(entry.sprite.getScale(), sf::Vector2f(2, 2));
    // Compares addresses: the sprite refers to the fixture's texture and holds no copy, so the
    // texture must outlive the table's entries.
    EXPECT_EQ(entry.sprite.getTexture(), &texture);
    EXPECT_EQ(entry.sprite.getTextureRect(), sf::IntRect(0, 0, 32, 32));
    EXPECT_EQ(player_position, sf::Vector2f(1, 1));
}

TEST_F(ApplyStateUpdate, KnownPlayerOnlyChangesPosition)
{
    apply("12345678\n(3)100:200");
    apply("12345678\n(3)105:200");
    EXPECT_EQ(players.at(3).position, sf::Vector2f(105, 200));
    // The sprite stays where the first record put it; only the entry's `position` follows later
    // records.
    EXPECT_EQ(players.at(3).sprite.getPosition(), sf::Vector2f(100, 200));
}

TEST_F(ApplyStateUpdate, TwoRecordsOfOnePlayerApplyInOrder)
{
    // The second record must find the entry that the first one created within the same payload,
    // and each record logs its own pair of lines.
    apply("12345678\n(3)100:200\n(3)105:210");
    EXPECT_EQ(log.str(), "the player id is 3 x 100 y200\n"
                         "the current player id is 7\n"
                         "the player id is 3 x 105 y210\n"
                         "the current player id is 7\n");
    EXPECT_EQ(players.at(3).position, sf::Vector2f(105, 210));
    EXPECT_EQ(players.at(3).sprite.getPosition(), sf::Vector2f(100, 200));
}

TEST_F(ApplyStateUpdate, LocalPlayerMovesAndLeavesTheTableAlone)
{
    apply("12345678\n(7)355:250");
    // A record for the local player logs a third line and goes to `player_position` instead of the
    // table.
    EXPECT_EQ(log.str(), "the player id is 7 x 355 y250\n"
                         "the current player id is 7\n"
                         "updated the current player's location 7\n");
    EXPECT_EQ(player_position, sf::Vector2f(355, 250));
    EXPECT_TRUE(players.empty());
}

TEST_F(ApplyStateUpdate, EntriesStayInAscendingIdAndOutliveTheirAbsence)
{
    // Sent as 10, 2, 33, which is also their order as text, so reading back 2, 10, 33 shows that
    // ids are ordered as numbers.
    apply("12345678\n(10)1:1\n(2)2:2\n(33)3:3");
    apply("12345678\n(2)5:5");
    EXPECT_EQ(ids(), (std::vector<std::uint32_t>{2, 10, 33}));
    EXPECT_EQ(players.at(10).position, sf::Vector2f(1, 1));
    EXPECT_EQ(players.at(2).position, sf::Vector2f(5, 5));
}

TEST_F(ApplyStateUpdate, EveryRecordFindsItsEntryWhateverTheOrder)
{
    // Leaves gaps around 2, 4 and 6, so the next update has to insert before, between and after
    // known entries, then step back for 4 and 0.
    apply("12345678\n(2)1:1\n(4)1:1\n(6)1:1");
    // Known and new ids ascending with gaps, the local player among them, then out of order.
    apply("12345678\n(1)5:5\n(2)5:5\n(3)5:5\n(6)5:5\n(7)9:9\n(8)5:5\n(4)5:5\n(0)5:5");
    EXPECT_EQ(ids(), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 6, 8}));
    for (const auto& [id, entry] : players)
        EXPECT_EQ(entry.position, sf::Vector2f(5, 5)) << id;
    EXPECT_EQ(player_position, sf::Vector2f(9, 9));
}

TEST_F(ApplyStateUpdate, UpdateForAnotherGameChangesAndWritesNothing)
{
    // Carries both another player's record and the local player's, so either one being applied
    // despite the foreign game id would show.
    apply("12345679\n(3)100:200\n(7)355:250");
    EXPECT_EQ(log.str(), "");
    EXPECT_EQ(player_position, sf::Vector2f(1, 1));
    EXPECT_TRUE(players.empty());
}

// Ids in unsigned decimal, coordinates in the stream's default format: six significant digits.
TEST_F(ApplyStateUpdate, NumbersInTheLog)
{
    const auto check = [this](std::string_view record, std::string_view first_line,
                              std::source_location where = std::source_location::current()) {
        const tarnholt::test::Row row(where);
        // Only the log is emptied between cases. Player 3 stays in the table, so the later cases
        // for that id log a known player.
        log.str("");
        apply("12345678\n" + std::string(record));
        EXPECT_EQ(log.str().substr(0, log.str().find('\n')), first_line);
    };
    check("(3)350.5:250", "the player id is 3 x 350.5 y250");
    // 1234567 needs seven digits, so it is rounded to six and switches to an exponent; the small
    // value keeps fixed notation.
    check("(3)1234567:0.000123456789", "the player id is 3 x 1.23457e+06 y0.000123457");
    check("(3)-0.5:inf", "the player id is 3 x -0.5 yinf");
    // A negative id wraps around to unsigned 32 bits: -1 becomes 4294967295.
    check("(-1)1:2", "the player id is 4294967295 x 1 y2");
}

} // namespace
} // namespace tarnholt
