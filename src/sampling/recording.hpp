// Recording a sampled neighbor: the one place where a neighbor enters a
// call's result. Hot path: no allocation beyond amortised list growth.
#pragma once

#include <cstdint>
#include <span>

#include "base/int64_view.hpp"
#include "graph/graph_store.hpp"
#include "sampling/call_state.hpp"
#include "sampling/prefetch.hpp"

namespace sorvane {

// What passes unchanged from the hop loop to record_neighbor for one
// expanded node.
struct RecordingContext {
    const Int64View& row;      // row of the edge-type key being sampled
    EdgeKeyState& edges;       // its edge lists
    NodeTypeState& neighbors;  // node index and node lists of the neighbor type
    SampledNode expanded;      // the expanded node's pair; its batch is the neighbor's
    int64_t expanded_local;    // the expanded node's local index
};

// Adds the node at row[position] to the expanded node's batch unless the batch
// holds it already, and records one edge either way. The caller guarantees
// 0 <= position < row.size() (positions come from a checked colptr range).
inline void record_neighbor(int64_t position, const RecordingContext& context) {
    const int64_t node = context.row[position];
    const int64_t local = context.neighbors.insert({context.expanded.batch, node});
    ++context.edges.sampled_edge_counts.back();
    context.edges.sampled_rows.push_back(local);
    context.edges.sampled_cols.push_back(context.expanded_local);
}

// Records positions position_at(0) to position_at(count - 1), in this order,
// loading the row entries and node-index slots of later edges ahead. The slot
// loads are written out in place: gcc 12 silently dropped them when they went
// through a helper function or a lambda.
template <typename PositionAt>
inline void record_in_order(int64_t count, PositionAt position_at,
                            const RecordingContext& context) {
    using lookahead::index_slots;
    using lookahead::row_entries;
    for (int64_t i = 0; i < count && i < row_entries; ++i) {
        prefetch(context.row.data() + position_at(i));
    }
    for (int64_t i = 0; i < count && i < index_slots; ++i) {
        context.neighbors.node_index.prefetch(
            {context.expanded.batch, context.row[position_at(i)]});
    }
    for (int64_t i = 0; i < count; ++i) {
        if (i + row_entries < count) {
            prefetch(context.row.data() + position_at(i + row_entries));
        }
        if (i + index_slots < count) {
            context.neighbors.node_index.prefetch(
                {context.expanded.batch, context.row[position_at(i + index_slots)]});
        }
        record_neighbor(position_at(i), context);
    }
}

// Records the given positions, in this order.
inline void record_positions(std::span<const int64_t> positions, const RecordingContext& context) {
    record_in_order(
        static_cast<int64_t>(positions.size()),
        [&](int64_t i) { return positions[static_cast<size_t>(i)]; }, context);
}

// Records every position of the range, in ascending order.
inline void record_all(NeighborRange range, const RecordingContext& context) {
    record_in_order(range.size(), [&](int64_t i) { return range.begin + i; }, context);
}

}  // namespace sorvane
