// A monotonic clock that moves only when a test moves it, and a task that moves it steadily.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

#include "corvane/clock.hpp"
#include "corvane/stop_signal.hpp"

namespace corvane::fakes {

class ManualClock {
public:
    [[nodiscard]] MonotonicTime now() const { return now_; }
    void advance(Seconds step) { now_ += std::chrono::duration_cast<MonotonicTime::duration>(step); }
    [[nodiscard]] double elapsed_seconds() const { return seconds_between(MonotonicTime{}, now_); }
    // A clock function reading this clock; the clock must outlive it.
    [[nodiscard]] MonotonicClock function() {
        return [this] { return now_; };
    }

private:
    MonotonicTime now_{};
};

// Advances `clock` by `step` every `tick` of real time, at most `max_steps` times, so that fake minutes pass
// in real milliseconds. Ends early when cancelled (for example as the losing side of `||`).
inline boost::asio::awaitable<void> pump_clock(ManualClock& clock, Seconds step,
                                               Seconds tick = std::chrono::milliseconds(1),
                                               int max_steps = 100000) {
    for (int i = 0; i < max_steps; ++i) {
        co_await sleep_for(tick);
        clock.advance(step);
    }
}

}  // namespace corvane::fakes
