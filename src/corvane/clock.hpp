// Monotonic clock functions, passed to components so tests can drive time themselves.
#pragma once

#include <chrono>
#include <functional>

namespace corvane {

using MonotonicTime = std::chrono::steady_clock::time_point;
using MonotonicClock = std::function<MonotonicTime()>;
// Fractional seconds, the unit of every configurable interval.
using Seconds = std::chrono::duration<double>;

[[nodiscard]] inline MonotonicClock steady_clock_function() {
    return [] { return std::chrono::steady_clock::now(); };
}

[[nodiscard]] inline double seconds_between(MonotonicTime earlier, MonotonicTime later) {
    return Seconds(later - earlier).count();
}

}  // namespace corvane
