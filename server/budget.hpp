// How far a player may still walk along one axis: a fixed number of steps' worth of distance per
// second, and a few steps of credit on top so that a frame that comes a little late loses nothing.
// Without it a player's speed would be whatever rate its client sends commands at.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace tarnholt::server {

class MoveBudget {
public:
    using Clock = std::chrono::steady_clock;

    // Steps a player may save up: a client whose frames jitter catches up within this many.
    static constexpr int burst_steps = 4;

    // 0 steps per second: no budget at all, every command moves a whole step.
    explicit MoveBudget(unsigned steps_per_second)
        : step_time_(steps_per_second == 0 ? Clock::duration::zero() : Clock::duration(std::chrono::seconds(1)) / steps_per_second)
    {
    }

    // The fraction of a step that a command at `now` may move, from 0 to 1, and spends it. The
    // budget is full at the first command; times that go backwards add nothing.
    double spend(Clock::time_point now)
    {
        if (step_time_ == Clock::duration::zero())
            return 1;
        const Clock::duration full = burst_steps * step_time_;
        credit_ = last_ ? std::min(full, credit_ + std::max(Clock::duration::zero(), now - *last_)) : full;
        last_ = std::max(now, last_.value_or(now));
        const Clock::duration walked = std::min(credit_, step_time_);
        credit_ -= walked;
        return static_cast<double>(walked.count()) / static_cast<double>(step_time_.count());
    }

private:
    // The time one step takes at the allowed speed; the credit is walking time not used yet.
    Clock::duration step_time_;
    Clock::duration credit_{};
    std::optional<Clock::time_point> last_;
};

} // namespace tarnholt::server
