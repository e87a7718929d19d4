// A hop's time window, and the time rules of the two timed modes for one
// neighbor: what the time search decides for a range of one neighbor, whose
// timestamp is `time`. A range of one is never checked for order, and no cut
// makes it smaller, so its neighbor is recorded exactly when these hold.
#pragma once

#include <cstdint>
#include <limits>

namespace sorvane {

// (lower, upper) of one hop's time window; no lower bound when the caller's
// row holds None there.
struct WindowOffsets {
    bool has_lower = false;
    int64_t lower = 0;
    int64_t upper = 0;
};

// t + offset, held at the int64 limits instead of overflowing.
[[nodiscard]] inline int64_t saturating_add(int64_t t, int64_t offset) {
    int64_t sum = 0;
    if (__builtin_add_overflow(t, offset, &sum)) {
        return offset > 0 ? std::numeric_limits<int64_t>::max()
                          : std::numeric_limits<int64_t>::min();
    }
    return sum;
}

// t + lower < timestamp <= t + upper (no lower bound when the row has none).
[[nodiscard]] inline bool in_window(const WindowOffsets& offsets, int64_t seed_time, int64_t time) {
    return (!offsets.has_lower || saturating_add(seed_time, offsets.lower) < time) &&
           time <= saturating_add(seed_time, offsets.upper);
}

[[nodiscard]] inline bool not_after(int64_t seed_time, int64_t time) { return time <= seed_time; }

}  // namespace sorvane
