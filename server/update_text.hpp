// The text of a game's current update, always up to date and shared by the replies that answer
// with it. A change is written where the text stands while no reply holds it; while replies do,
// it is written in the room of an older text that every reply has let go of, and only when there
// is none in a new one. So a game's updates, however many replies are in flight, cost a few
// buffers that are used again and again, never an allocation per change.
#pragma once

#include "update.hpp"

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace tarnholt::server {

class UpdateText {
public:
    explicit UpdateText(std::string text);

    // The text for a reply to hold; it never changes while the reply holds it.
    const Update& current() const { return current_; }
    std::string_view view() const { return *current_; }

    // Puts `text` in place of `size` characters at `at`.
    void replace(std::size_t at, std::size_t size, std::string_view text);

private:
    // A text that only this holds, to write the next one in.
    Update take_room();

    // Replies to one turn of the server's loop (up to 128 ready connections) go out before any of
    // their writes ends, so as many texts may be held at once: that many are kept for reuse, and
    // never more than a mebibyte of them.
    static constexpr std::size_t kept_texts = 128;
    static constexpr std::size_t kept_bytes = std::size_t{1} << 20;

    Update current_;
    // Texts that replies still held when they were replaced, oldest first: the oldest is the
    // likeliest to be free, as its replies went out first.
    std::deque<Update> retired_;
};

} // namespace tarnholt::server
