// The temporal neighbourhood window. Within one edge type the neighbours of
// each node, in row order, have non-decreasing timestamps, so the neighbours
// inside any time bound are one contiguous range that binary searches find.
// Only the two ends of a range are compared to reject visibly unsorted input.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/int64_view.hpp"
#include "graph/graph_store.hpp"
#include "sampling/recording.hpp"
#include "sampling/request.hpp"

namespace sorvane {

// The timestamps of the neighbours an edge type finds: the timestamp of the
// neighbour at position p is times[row[p]], read only after checking row[p].
struct NeighbourTimes {
    const Int64View& row;
    const Int64View& times;
    const std::string& node_type;

    [[nodiscard]] int64_t at(int64_t position) const;
};

// First position in [lo, hi) whose timestamp exceeds bound, or hi (for a
// sorted range). The exact halving matters: on unsorted input it decides
// which position comes out.
int64_t time_upper_bound(const NeighbourTimes& times, int64_t lo, int64_t hi, int64_t bound);

// Records every neighbour with t + lower < timestamp <= t + upper, oldest first.
void sample_time_window(NeighbourRange range, const WindowOffsets& offsets, int64_t t,
                        const NeighbourTimes& times, const RecordingContext& context);

// Records the latest k neighbours with timestamp <= t (all of them when k < 0),
// oldest first.
void sample_latest(NeighbourRange range, int64_t k, int64_t t, const NeighbourTimes& times,
                   const RecordingContext& context);

// t + offset, held at the int64 limits instead of overflowing.
int64_t saturating_add(int64_t t, int64_t offset);

// -- Several nodes at once -------------------------------------------------------
//
// Every probe of a search is two dependent cache misses (row[m], then that
// node's timestamp), so one search at a time leaves the memory system idle.
// These run the searches of a group of frontier nodes side by side, round by
// round: each search keeps its exact halving sequence, so the ranges are those
// the one-node operations above find, also on unsorted input.

// One frontier node of a group: its neighbour range, narrowed to what it
// records. `deferred` marks a node whose reads failed (a neighbour without a
// timestamp) or whose ends are out of time order: the caller redoes it with
// the one-node operation when its turn comes, which raises exactly what it
// raises, in order.
struct GroupNode {
    SampledNode node;
    NeighbourRange range{0, 0};
    int64_t seed_time = 0;
    bool deferred = false;
};

// Enough searches side by side to keep the memory system busy; the searches
// of a group are tracked in one 64-bit mask.
inline constexpr size_t max_group_size = 32;
static_assert(max_group_size <= 64);

// Narrows each range as sample_time_window would before recording.
void narrow_to_window(std::span<GroupNode> group, const WindowOffsets& offsets,
                      const NeighbourTimes& times);

// Narrows each range as sample_latest would before recording (k != 0).
void narrow_to_latest(std::span<GroupNode> group, int64_t k, const NeighbourTimes& times);

}  // namespace sorvane
