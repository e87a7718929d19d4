#include "sampling/time_window.hpp"

#include <limits>

#include "base/errors.hpp"

namespace sorvane {

namespace {

// Both ends of a range of two or more must be in time order.
void check_ends_sorted(const NeighbourTimes& times, NeighbourRange range) {
    if (range.end - range.begin >= 2 && times.at(range.begin) > times.at(range.end - 1)) {
        throw_unsorted_neighbourhood();
    }
}

}  // namespace

int64_t NeighbourTimes::at(int64_t position) const {
    const int64_t node = row[position];
    if (!times.contains(node)) {
        throw_no_timestamp(node_type, node, times.size());
    }
    return times[node];
}

int64_t saturating_add(int64_t t, int64_t offset) {
    int64_t sum = 0;
    if (__builtin_add_overflow(t, offset, &sum)) {
        return offset > 0 ? std::numeric_limits<int64_t>::max()
                          : std::numeric_limits<int64_t>::min();
    }
    return sum;
}

int64_t time_upper_bound(const NeighbourTimes& times, int64_t lo, int64_t hi, int64_t bound) {
    int64_t position = lo;
    int64_t count = hi - lo;
    while (count > 0) {
        const int64_t half = count / 2;
        const int64_t middle = position + half;
        if (times.at(middle) <= bound) {
            position = middle + 1;
            count -= half + 1;
        } else {
            count = half;
        }
    }
    return position;
}

void sample_time_window(NeighbourRange range, const WindowOffsets& offsets, int64_t t,
                        const NeighbourTimes& times, const RecordingContext& context) {
    if (range.begin == range.end) {
        return;
    }
    if (offsets.has_lower) {
        range.begin =
            time_upper_bound(times, range.begin, range.end, saturating_add(t, offsets.lower));
    }
    range.end = time_upper_bound(times, range.begin, range.end, saturating_add(t, offsets.upper));
    check_ends_sorted(times, range);
    record_all(range, context);
}

void sample_latest(NeighbourRange range, int64_t k, int64_t t, const NeighbourTimes& times,
                   const RecordingContext& context) {
    if (k == 0 || range.begin == range.end) {
        return;
    }
    range.end = time_upper_bound(times, range.begin, range.end, t);
    // Checked before the cut below: the first neighbour against the last one
    // not after t.
    check_ends_sorted(times, range);
    if (k > 0 && range.end - k > range.begin) {
        range.begin = range.end - k;
    }
    record_all(range, context);
}

}  // namespace sorvane
