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

}  // namespace sorvane
