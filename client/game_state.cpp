#include "game_state.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <ostream>
#include <string_view>

namespace tarnholt {

namespace {

// One line of the log, assembled here and handed to the stream in one piece. An ostream formats a
// float several times more slowly than std::to_chars, and takes a line piece by piece; the text is
// the same either way.
class LogLine {
public:
    LogLine& operator<<(std::string_view text)
    {
        end_ = std::copy(text.begin(), text.end(), end_);
        return *this;
    }

    LogLine& operator<<(std::uint32_t number)
    {
        end_ = std::to_chars(end_, std::end(text_), number).ptr;
        return *this;
    }

    // As an ostream writes a float by default: general notation, six significant digits.
    LogLine& operator<<(float number)
    {
        end_ = std::to_chars(end_, std::end(text_), number, std::chars_format::general, 6).ptr;
        return *this;
    }

    // Ends the line and flushes, as std::endl does: standard output then makes one write per line.
    void write_to(std::ostream& log)
    {
        *end_++ = '\n';
        log.write(text_, end_ - text_);
        log.flush();
    }

private:
    // The longest line: 40 characters of text, a 10-digit id and two coordinates of 12 at most.
    char text_[80];
    char* end_ = text_;
};

} // namespace

PlayerTable::iterator apply_other_player(PlayerTable& players, PlayerTable::const_iterator hint,
                                         const sf::Texture& texture, std::uint32_t id, sf::Vector2f position)
{
    const std::size_t count = players.size();
    const PlayerTable::iterator entry = players.try_emplace(hint, id);
    if (players.size() != count) {
        entry->second.sprite.setTexture(texture);
        entry->second.sprite.setPosition(position);
        entry->second.sprite.setScale(character_scale, character_scale);
    }
    entry->second.position = position;
    // The last entry is the common case of a new player, and std::next would climb the whole
    // height of the tree from it to find the end, which the table gives at once.
    if (entry == std::prev(players.end()))
        return players.end();
    return std::next(entry);
}

void apply_state_update(std::string_view payload, std::uint32_t game_id, std::uint32_t player_id,
                        sf::Vector2f& player_position, PlayerTable& players, const sf::Texture& texture,
                        std::ostream& log)
{
    // The server lists players in ascending id, so each record is looked for just after the last.
    PlayerTable::const_iterator next_entry = players.begin();
    protocol::read_state_update(payload, game_id, [&](const protocol::PlayerRecord& record) {
        // A stream that has failed takes no more text, so nothing is spent on making it.
        const bool logging = log.good();
        if (logging) {
            (LogLine() << "the player id is " << record.id << " x " << record.x << " y" << record.y).write_to(log);
            (LogLine() << "the current player id is " << player_id).write_to(log);
        }
        if (record.id == player_id) {
            player_position = {record.x, record.y};
            if (logging)
                (LogLine() << "updated the current player's location " << record.id).write_to(log);
        } else {
            next_entry = apply_other_player(players, next_entry, texture, record.id, {record.x, record.y});
        }
    });
}

bool movement_allowed(protocol::Command command, sf::Vector2f position, sf::Vector2u window_size)
{
    switch (command) {
    case protocol::Command::up: return position.y > 0;
    case protocol::Command::left: return position.x > 0;
    case protocol::Command::down: return position.y <= static_cast<float>(window_size.y);
    case protocol::Command::right: return position.x <= static_cast<float>(window_size.x);
    }
    return false;
}

} // namespace tarnholt
