// The pace of a player: how far it may walk, and how soon a command that does not wait for its
// reply is answered. Both follow the same number of steps a second.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>

namespace tarnholt::server {

// The time one step takes at `steps_per_second`; zero for 0, which means no limit.
inline std::chrono::steady_clock::duration step_time(unsigned steps_per_second)
{
    return steps_per_second == 0 ? std::chrono::steady_clock::duration::zero()
                                 : std::chrono::steady_clock::duration(std::chrono::seconds(1)) / steps_per_second;
}

// How far a player may still walk along one axis: a fixed number of steps' worth of distance per
// second, and a few steps of credit on top so that a frame that comes a little late loses nothing.
// Without it a player's speed would be whatever rate its client sends commands at.
class MoveBudget {
public:
    using Clock = std::chrono::steady_clock;

    // Steps a player may save up: a client whose frames jitter catches up within this many.
    static constexpr int burst_steps = 4;

    // 0 steps per second: no budget at all, every command moves a whole step.
    explicit MoveBudget(unsigned steps_per_second)
        : step_time_(step_time(steps_per_second))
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

// When a player's command is answered. A player sends a command only once it has the reply to the
// one before, so each of its commands takes a read of the socket of its own and is answered at
// once. A command that came before the reply to the one before is from a peer that does not wait:
// it is answered a step's time after the answer before it, and no sooner. The budget would walk
// it no further anyway; and a peer that floods commands without reading their replies, whose
// kernel may hold megabytes of them, costs the server no more than a player does, while its own
// sends stop once the buffers between are full.
class AnswerPace {
public:
    using Clock = std::chrono::steady_clock;

    // 0 steps per second: no pace, every command is answered at once.
    explicit AnswerPace(unsigned steps_per_second)
        : step_time_(step_time(steps_per_second))
    {
    }

    // When to answer a command read at `now`; `waited` says whether it came after the reply to
    // the command before it. A command that did not wait takes its turn among every connection's
    // such commands with `take_turn` (PacedTurns), from the time it may come.
    template <class TakeTurn>
    Clock::time_point answer_at(bool waited, Clock::time_point now, TakeTurn take_turn)
    {
        if (waited || !answered_ || step_time_ == Clock::duration::zero()) {
            answered_ = true;
            last_ = now;
            return now;
        }
        last_ = take_turn(std::max(now, last_ + step_time_));
        return last_;
    }

private:
    Clock::duration step_time_;
    // When the command before was answered, once one was.
    bool answered_ = false;
    Clock::time_point last_;
};

// The turns of the commands that did not wait, on every connection together: at most `per_step` in
// each step. However many peers flood, together they cost the server no more than that many answers
// a step. A step's turns come due at one moment, so the server wakes once for them, not once each.
class PacedTurns {
public:
    using Clock = std::chrono::steady_clock;

    // 0 steps a second: no limit.
    PacedTurns(unsigned steps_per_second, unsigned per_step)
        : step_time_(step_time(steps_per_second))
        , per_step_(per_step)
    {
    }

    // The turn of a command that may come from `earliest` on.
    Clock::time_point take(Clock::time_point earliest)
    {
        if (step_time_ == Clock::duration::zero())
            return earliest;
        // A full step, or one too early for this command: the next step that it may take.
        if (taken_ == per_step_ || earliest > step_) {
            step_ = std::max(earliest, step_ + step_time_);
            taken_ = 0;
        }
        ++taken_;
        return step_;
    }

private:
    Clock::duration step_time_;
    unsigned per_step_;
    // The step whose turns are being given, and how many it has given.
    Clock::time_point step_{};
    unsigned taken_ = 0;
};

} // namespace tarnholt::server
