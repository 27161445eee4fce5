// The text of a reply, shared by everyone who holds it and counted like a shared_ptr. It never
// changes while it has more than one holder, so a reply in flight keeps the text it was given. Its
// one holder may change it: a game writes its next update into the room of one that every reply
// has let go of, instead of into a fresh allocation. The holders' count is read with acquire
// order, so a reply's last reading of the text happens before any change made after it let go.
#pragma once

#include <atomic>
#include <cstddef>
#include <string>
#include <utility>

namespace tarnholt::server {

class Update {
public:
    Update() = default;
    explicit Update(std::string text)
        : shared_(new Shared{1, std::move(text)})
    {
    }
    Update(const Update& other)
        : shared_(other.shared_)
    {
        if (shared_)
            shared_->holders.fetch_add(1, std::memory_order_relaxed);
    }
    Update(Update&& other) noexcept
        : shared_(std::exchange(other.shared_, nullptr))
    {
    }
    Update& operator=(Update other) noexcept
    {
        std::swap(shared_, other.shared_);
        return *this;
    }
    ~Update() { reset(); }

    void reset() noexcept
    {
        // Release: this holder's use of the text is done before whoever changes or frees it next.
        if (shared_ && shared_->holders.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete shared_;
        shared_ = nullptr;
    }

    explicit operator bool() const { return shared_ != nullptr; }
    const std::string& operator*() const { return shared_->text; }
    const std::string* operator->() const { return &shared_->text; }
    const std::string* get() const { return shared_ ? &shared_->text : nullptr; }

    // The text to change, when this is its only holder; null while anyone else holds it.
    std::string* sole_text()
    {
        if (!shared_ || shared_->holders.load(std::memory_order_acquire) != 1)
            return nullptr;
        return &shared_->text;
    }

private:
    struct Shared {
        std::atomic<std::size_t> holders;
        std::string text;
    };

    Shared* shared_ = nullptr;
};

} // namespace tarnholt::server
