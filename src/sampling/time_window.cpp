/*
 * Cuts a node's neighbour range down to what a time limit lets through, by binary search over
 * timestamps that are expected not to fall along the row. There are two forms: sample_time_window
 * and sample_latest take one node, throw on bad data and pass the result to record_all, while
 * narrow_to_window and narrow_to_latest take a group, mark a bad node as deferred and only rewrite
 * ranges. In both, the bound searches come first, then the check of the two ends, then any cut to
 * k.
 */
#include "sampling/time_window.hpp"

#include <algorithm>
#include <bit>
#include <limits>

#include "base/errors.hpp"

namespace sorvane {

namespace {

// Both ends of a range of two or more must be in time order.
void check_ends_sorted(const NeighbourTimes& times, NeighbourRange range) {
    // Just the two ends are read, so the cost is the same for any length; equal timestamps pass.
    if (range.end - range.begin >= 2 && times.at(range.begin) > times.at(range.end - 1)) {
        throw_unsorted_neighbourhood();
    }
}

}  // namespace

// The row entry is checked before it is used as an index, since a row may name a node that has no
// entry in times.
int64_t NeighbourTimes::at(int64_t position) const {
    const int64_t node = row[position];
    if (!times.contains(node)) {
        throw_no_timestamp(node_type, node, times.size());
    }
    return times[node];
}

// Overflow needs two operands of the same sign, so the sign of offset alone tells which limit was
// crossed: a t five below the maximum plus 10 gives the maximum. Wrapping would turn a bound far
// in the future into one far in the past.
int64_t saturating_add(int64_t t, int64_t offset) {
    int64_t sum = 0;
    if (__builtin_add_overflow(t, offset, &sum)) {
        return offset > 0 ? std::numeric_limits<int64_t>::max()
                          : std::numeric_limits<int64_t>::min();
    }
    return sum;
}

// Returns the first position in [lo, hi) whose timestamp exceeds bound, or hi. With timestamps 1,
// 3, 3, 7 at positions 0 to 3 and bound 3, the probe at 2 moves position to 3 and leaves count 1;
// the probe at 3 reads 7, count drops to 0 and 3 is returned.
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
    // The lower bound is exclusive: the range starts after every timestamp equal to t + lower.
    if (offsets.has_lower) {
        range.begin =
            time_upper_bound(times, range.begin, range.end, saturating_add(t, offsets.lower));
    }
    // Searching from the new begin keeps end from falling below it, so a window whose upper offset
    // is under its lower one comes out empty.
    range.end = time_upper_bound(times, range.begin, range.end, saturating_add(t, offsets.upper));
    check_ends_sorted(times, range);
    record_all(range, context);
}

void sample_latest(NeighbourRange range, int64_t k, int64_t t, const NeighbourTimes& times,
                   const RecordingContext& context) {
    // Leaves before any timestamp is read, so a fan-out of 0 cannot throw for a missing one.
    if (k == 0 || range.begin == range.end) {
        return;
    }
    range.end = time_upper_bound(times, range.begin, range.end, t);
    // Checked before the cut below: the first neighbour against the last one
    // not after t.
    check_ends_sorted(times, range);
    // With range [10, 18) and k = 3, begin becomes 15; a negative k, or one not smaller than the
    // range, keeps everything.
    if (k > 0 && range.end - k > range.begin) {
        range.begin = range.end - k;
    }
    record_all(range, context);
}

namespace {

// Runs time_upper_bound(lo[i], hi[i], bound[i]) for every node of the group
// that is not deferred, one probe of every search per round. A probe that
// reads a neighbour without a timestamp defers its node.
void upper_bounds(std::span<GroupNode> group, const NeighbourTimes& times, const int64_t* lo,
                  const int64_t* hi, const int64_t* bound, int64_t* found) {
    int64_t position[max_group_size];
    int64_t count[max_group_size];
    int64_t half[max_group_size];
    int64_t neighbour[max_group_size];
    // Bit i stands for node i, so a group must fit in 64 bits.
    uint64_t active = 0;
    for (size_t i = 0; i < group.size(); ++i) {
        position[i] = lo[i];
        count[i] = hi[i] - lo[i];
        if (!group[i].deferred && count[i] > 0) {
            active |= uint64_t{1} << i;
        }
    }
    const int64_t* row = times.row.data();
    while (active != 0) {
        // Each round has three passes so that the memory fetches of different nodes overlap:
        // prefetch the row entry, read it and prefetch its timestamp, then compare. The loops walk
        // a copy of the mask, which lets a pass clear bits in active.
        for (uint64_t bits = active; bits != 0; bits &= bits - 1) {
            const auto i = static_cast<size_t>(std::countr_zero(bits));
            half[i] = count[i] / 2;
            __builtin_prefetch(row + position[i] + half[i]);
        }
        for (uint64_t bits = active; bits != 0; bits &= bits - 1) {
            const auto i = static_cast<size_t>(std::countr_zero(bits));
            neighbour[i] = row[position[i] + half[i]];
            if (times.times.contains(neighbour[i])) {
                __builtin_prefetch(times.times.data() + neighbour[i]);
            } else {
                group[i].deferred = true;
                active &= ~(uint64_t{1} << i);
            }
        }
        // Nodes dropped by the pass above are no longer in active, so each index used here has
        // been checked.
        for (uint64_t bits = active; bits != 0; bits &= bits - 1) {
            const auto i = static_cast<size_t>(std::countr_zero(bits));
            if (times.times[neighbour[i]] <= bound[i]) {
                position[i] += half[i] + 1;
                count[i] -= half[i] + 1;
            } else {
                count[i] = half[i];
            }
            if (count[i] <= 0) {
                active &= ~(uint64_t{1} << i);
            }
        }
    }
    for (size_t i = 0; i < group.size(); ++i) {
        found[i] = position[i];
    }
}

// The two-end ordering check of every range of two or more, side by side.
void check_ends_sorted(std::span<GroupNode> group, const NeighbourTimes& times) {
    const int64_t* row = times.row.data();
    auto checked = [](const GroupNode& node) { return !node.deferred && node.range.size() >= 2; };
    for (const GroupNode& node : group) {
        if (checked(node)) {
            __builtin_prefetch(row + node.range.begin);
            __builtin_prefetch(row + node.range.end - 1);
        }
    }
    int64_t first[max_group_size];
    int64_t last[max_group_size];
    for (size_t i = 0; i < group.size(); ++i) {
        if (!checked(group[i])) {
            continue;
        }
        first[i] = row[group[i].range.begin];
        last[i] = row[group[i].range.end - 1];
        if (!times.times.contains(first[i]) || !times.times.contains(last[i])) {
            group[i].deferred = true;
            continue;
        }
        __builtin_prefetch(times.times.data() + first[i]);
        __builtin_prefetch(times.times.data() + last[i]);
    }
    // Testing again skips nodes deferred in the loop above and short ranges, whose first and last
    // were never set.
    for (size_t i = 0; i < group.size(); ++i) {
        if (checked(group[i]) && times.times[first[i]] > times.times[last[i]]) {
            group[i].deferred = true;
        }
    }
}

}  // namespace

namespace {

// One search per node of a group, over the node's range unless narrowed:
// the arguments and results of upper_bounds.
struct GroupSearch {
    int64_t lo[max_group_size];
    int64_t hi[max_group_size];
    int64_t bound[max_group_size];
    int64_t found[max_group_size];

    explicit GroupSearch(std::span<const GroupNode> group) {
        for (size_t i = 0; i < group.size(); ++i) {
            lo[i] = group[i].range.begin;
            hi[i] = group[i].range.end;
        }
    }

    // Searches every range for its seed time plus `offset`.
    void run(std::span<GroupNode> group, const NeighbourTimes& times, int64_t offset) {
        for (size_t i = 0; i < group.size(); ++i) {
            bound[i] = saturating_add(group[i].seed_time, offset);
        }
        upper_bounds(group, times, lo, hi, bound, found);
    }
};

}  // namespace

void narrow_to_window(std::span<GroupNode> group, const WindowOffsets& offsets,
                      const NeighbourTimes& times) {
    GroupSearch search(group);
    if (offsets.has_lower) {
        search.run(group, times, offsets.lower);
        // The lower search's results become the starts of the upper search, while hi stays at the
        // original ends.
        std::copy(search.found, search.found + group.size(), search.lo);
    }
    search.run(group, times, offsets.upper);
    for (size_t i = 0; i < group.size(); ++i) {
        if (!group[i].range.empty()) {
            group[i].range = {search.lo[i], search.found[i]};
        }
    }
    check_ends_sorted(group, times);
}

void narrow_to_latest(std::span<GroupNode> group, int64_t k, const NeighbourTimes& times) {
    GroupSearch search(group);
    // Offset 0 makes the seed time itself the inclusive bound.
    search.run(group, times, 0);
    for (size_t i = 0; i < group.size(); ++i) {
        group[i].range.end = search.found[i];
    }
    // Checked before the cut: the first neighbour against the last one not
    // after t.
    check_ends_sorted(group, times);
    for (GroupNode& node : group) {
        if (k > 0 && node.range.end - k > node.range.begin) {
            node.range.begin = node.range.end - k;
        }
    }
}

}  // namespace sorvane
