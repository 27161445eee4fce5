/*
 * Edits the current text in place when nothing else holds it, and otherwise builds the changed
 * text in another buffer and retires the old one.
 */
#include "update_text.hpp"

#include <utility>

namespace tarnholt::server {

UpdateText::UpdateText(std::string text)
    : current_(std::move(text))
{
}

void UpdateText::replace(std::size_t at, std::size_t size, std::string_view text)
{
    if (std::string* sole = current_.sole_text()) {
        sole->replace(at, size, text);
        return;
    }
    Update next = take_room();
    const std::string& current = *current_;
    std::string& written = *next.sole_text();
    written.reserve(current.size() - size + text.size());
    written.assign(current, 0, at).append(text).append(current, at + size);
    retired_.push_back(std::move(current_));
    current_ = std::move(next);
    // The capacity of the current text stands for that of each: at 16,384 bytes, 64 texts fill the
    // mebibyte, so the count limit of 128 is not reached.
    while (retired_.size() > kept_texts || retired_.size() * current_->capacity() > kept_bytes)
        retired_.pop_front();
}

Update UpdateText::take_room()
{
    if (!retired_.empty() && retired_.front().sole_text()) {
        Update room = std::move(retired_.front());
        retired_.pop_front();
        return room;
    }
    return Update(std::string());
}

} // namespace tarnholt::server
