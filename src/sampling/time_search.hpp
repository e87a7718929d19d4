// The time search: narrows the neighbor ranges of a frontier group to what a
// time bound lets through, for both timed modes (a window per hop, and the
// latest k not after the seed time). Within one edge type the neighbors of
// each node, in row order, have non-decreasing timestamps, so the neighbors
// inside any time bound are one contiguous range that binary searches find.
// Only the two ends of a range are compared to reject visibly unsorted input.
//
// Every probe of a search is two dependent cache misses (row[m], then that
// node's timestamp), so one search at a time would leave the memory system
// idle: the searches of a group run side by side, round by round. Each keeps
// the exact halving sequence of the standard upper-bound search (first
// position in [lo, hi) whose timestamp exceeds the bound), which on unsorted
// input decides which position comes out. A probe that reads a neighbor
// without a timestamp fails its node, as does a range whose ends are out of
// order; failed nodes are left alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/int64_view.hpp"
#include "sampling/frontier_group.hpp"
#include "sampling/time_window.hpp"

namespace sorvane {

// The timestamp of the neighbor at position p is times[row[p]], read only
// after checking row[p]; or edge_times[p] when the edge type has its
// timestamps in edge order (see EdgeArrays), which hold the same values and
// leave no row entry without a timestamp. The probes are the same either way.
struct NeighborTimes {
    const Int64View& row;
    const Int64View& times;
    const Int64View* edge_times;  // nullptr: none
};

// Narrows each range to the neighbors with t + lower < timestamp <= t + upper
// (no lower bound when the row has none), t being the node's seed time.
void narrow_to_window(std::span<GroupNode> group, const WindowOffsets& offsets,
                      const NeighborTimes& times);

// Narrows each range to the latest k neighbors with timestamp <= t (all of
// them when k < 0); k != 0.
void narrow_to_latest(std::span<GroupNode> group, int64_t k, const NeighborTimes& times);

// For a range of one neighbor the searches above decide what in_window and
// not_after (sampling/time_window) say.

// The latest-k searches of consecutive groups of a frontier, on timestamps in
// edge order, in one pool. The searches of one group alone run in lockstep,
// and their last rounds, when only the longest ones are left, are a few
// misses at a time; the pool lets the next group's searches start then, so
// that many misses stay in flight. Each search keeps its halving sequence;
// only the order in which searches take their steps changes, which nothing
// can see. A group occupies one of `slots` slots from start() until its
// searches are done() and finish() has narrowed it.
class LatestSearchPool {
public:
    static constexpr size_t slots = 2;

    explicit LatestSearchPool(const Int64View& edge_times) : edge_times_(edge_times.data()) {}

    // Starts one upper-bound search of every range of the group that has not
    // failed and is not empty, for its seed time.
    void start(size_t slot, std::span<const GroupNode> group);

    // The searches still running, in all slots.
    [[nodiscard]] size_t running() const { return runs_; }

    // Whether every search of the slot's group has ended.
    [[nodiscard]] bool done(size_t slot) const { return remaining_[slot] == 0; }

    // One probe of every running search.
    void advance();

    // Narrows the slot's group, done(), as narrow_to_latest() would, and
    // frees the slot.
    void finish(size_t slot, std::span<GroupNode> group, int64_t k, const NeighborTimes& times);

private:
    static constexpr size_t capacity = slots * group_size;
    // A search's id: its slot times group_size plus its node's place in the
    // group.
    using SearchId = uint16_t;
    static_assert(capacity <= 65536);

    const int64_t* edge_times_;
    int64_t position_[capacity];
    int64_t count_[capacity];
    int64_t half_[capacity];
    int64_t bound_[capacity];
    SearchId running_[capacity];
    size_t runs_ = 0;
    size_t remaining_[slots] = {};
};

}  // namespace sorvane
