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

// What passes unchanged from the frontier expansion to record_neighbor for one
// expanded node.
struct RecordingContext {
    const Int64View& row;      // row of the edge-type key being sampled
    EdgeKeyState& edges;       // its edge lists
    NodeTypeState& neighbors;  // node index and node lists of the neighbor type
    SampledNode expanded;      // the expanded node's pair; its batch is the neighbor's
    int64_t expanded_local;    // the expanded node's local index
};

// Opens `count` edges of the hop for the edge type: counted at once, and room
// made in its edge lists, which the next `count` records append to without a
// check each. A call that fails midway returns nothing, so counting ahead of
// the records cannot be seen.
inline void open_edges(int64_t count, EdgeKeyState& edges) {
    edges.sampled_edge_counts.back() += count;
    edges.sampled_rows.make_room(static_cast<size_t>(count));
    edges.sampled_cols.make_room(static_cast<size_t>(count));
}

// Adds `node` (a node index read from row) to the expanded node's batch unless
// the batch holds it already, and records one edge either way, an edge that
// open_edges() opened.
inline void record_neighbor_node(int64_t node, const RecordingContext& context) {
    const int64_t local = context.neighbors.insert({context.expanded.batch, node});
    context.edges.sampled_rows.append(local);
    context.edges.sampled_cols.append(context.expanded_local);
}

// Adds the node at row[position] to the expanded node's batch unless the batch
// holds it already, and records one edge either way, an edge that open_edges()
// opened. The caller guarantees 0 <= position < row.size() (positions come
// from a checked colptr range).
inline void record_neighbor(int64_t position, const RecordingContext& context) {
    record_neighbor_node(context.row[position], context);
}

// The positions one expanded node records, in order: `count` of them, either
// the range begin, begin + 1, ... or, unless `chosen` is null, the random
// choices there, in draw order.
struct NodeRecords {
    SampledNode expanded;
    int64_t expanded_local;
    int64_t begin;
    const int64_t* chosen;
    int64_t count;
};

// Which row entries a recording loads ahead: none (a range's entries are read
// in ascending order, which the hardware loads ahead by itself once they are
// being read), those of its ranges (whose entries nothing has read yet), or
// its random choices and ranges both.
enum class RowsAhead : uint8_t { none, ranges, choices };

// Records the edges of a frontier group, node after node in the order given:
// the nodes' ranges, or (choices) their random choices where they have them
// and their ranges where they take them whole (a group of choices alone goes
// to ChoicesRecording below). The node-index slots of later edges are loaded
// ahead along the group's whole sequence of edges, across node boundaries:
// most nodes record a few edges only, and a look-ahead that started afresh at
// every node would leave the first edges of each without. A slot's address
// hashes the row entry, so it must have arrived: a range's entries are read
// in ascending order, which the hardware loads ahead by itself, while random
// choices load theirs ahead explicitly, and further ahead than the slots.
template <RowsAhead Ahead>
class GroupRecording {
public:
    GroupRecording(const Int64View& row, EdgeKeyState& edges, NodeTypeState& neighbors,
                   std::span<const NodeRecords> nodes)
        : row_(row), edges_(edges), neighbors_(neighbors), nodes_(nodes) {
        advance(nodes, row_ahead_);
        advance(nodes, slot_ahead_);
        if constexpr (Ahead != RowsAhead::none) {
            for (int64_t i = 0; i < lookahead::row_entries; ++i) {
                load_row_ahead(nodes, row_ahead_);
            }
        }
        for (int64_t i = 0; i < lookahead::index_slots; ++i) {
            load_slot_ahead(nodes, slot_ahead_);
        }
    }

    // Records edges first to first + size - 1 of node `node`; the nodes and
    // their edges are recorded in order.
    void record(size_t node, int64_t first, int64_t size) {
        // Copies, so that they stay in registers: the list appends store
        // int64 values, which the compiler must assume may overwrite them.
        const std::span<const NodeRecords> nodes = nodes_;
        const NodeRecords records = nodes[node];
        Cursor rows = row_ahead_;
        Cursor slots = slot_ahead_;
        const RecordingContext context{row_, edges_, neighbors_, records.expanded,
                                       records.expanded_local};
        open_edges(size, edges_);
        for (int64_t i = first; i < first + size; ++i) {
            if constexpr (Ahead != RowsAhead::none) {
                load_row_ahead(nodes, rows);
            }
            load_slot_ahead(nodes, slots);
            record_neighbor(position(records, i), context);
        }
        row_ahead_ = rows;
        slot_ahead_ = slots;
    }

private:
    // Edge `edge` of node `node`; node == nodes.size() is past the last edge.
    struct Cursor {
        size_t node = 0;
        int64_t edge = -1;
    };

    static int64_t position(const NodeRecords& records, int64_t edge) {
        if constexpr (Ahead == RowsAhead::choices) {
            // A node that takes its whole range has no choices to list.
            return records.chosen != nullptr ? records.chosen[edge] : records.begin + edge;
        } else {
            return records.begin + edge;
        }
    }

    static void advance(std::span<const NodeRecords> nodes, Cursor& cursor) {
        ++cursor.edge;
        while (cursor.node < nodes.size() && cursor.edge >= nodes[cursor.node].count) {
            ++cursor.node;
            cursor.edge = 0;
        }
    }

    void load_row_ahead(std::span<const NodeRecords> nodes, Cursor& cursor) const {
        if (cursor.node < nodes.size()) {
            prefetch(row_.data() + position(nodes[cursor.node], cursor.edge));
            advance(nodes, cursor);
        }
    }
    void load_slot_ahead(std::span<const NodeRecords> nodes, Cursor& cursor) const {
        if (cursor.node < nodes.size()) {
            const NodeRecords& records = nodes[cursor.node];
            neighbors_.node_index.prefetch(
                {records.expanded.batch, row_[position(records, cursor.edge)]});
            advance(nodes, cursor);
        }
    }

    const Int64View& row_;
    EdgeKeyState& edges_;
    NodeTypeState& neighbors_;
    std::span<const NodeRecords> nodes_;
    Cursor row_ahead_;
    Cursor slot_ahead_;
};

// Records a group whose every node records random choices: the choices lie
// one after another, node after node, so the look-ahead walks one array and
// costs next to nothing per edge, which matters where the lines are in cache
// and the recording itself is the work.
class ChoicesRecording {
public:
    ChoicesRecording(const Int64View& row, EdgeKeyState& edges, NodeTypeState& neighbors,
                     std::span<const NodeRecords> nodes, std::span<const int64_t> choices)
        : row_(row), edges_(edges), neighbors_(neighbors), nodes_(nodes), choices_(choices) {
        const auto total = static_cast<int64_t>(choices.size());
        for (int64_t j = 0; j < total && j < lookahead::row_entries; ++j) {
            prefetch(row_.data() + choices_[static_cast<size_t>(j)]);
        }
        for (int64_t j = 0; j < total && j < lookahead::index_slots; ++j) {
            load_slot(j, slot_);
        }
    }

    // Records choices first to first + size - 1 of node `node`; the nodes and
    // their choices are recorded in order.
    void record(size_t node, int64_t first, int64_t size) {
        const NodeRecords& records = nodes_[node];
        const RecordingContext context{row_, edges_, neighbors_, records.expanded,
                                       records.expanded_local};
        // Copies, so that they stay in registers: the list appends store
        // int64 values, which the compiler must assume may overwrite them.
        const int64_t* choices = choices_.data();
        const int64_t* row = row_.data();
        const auto total = static_cast<int64_t>(choices_.size());
        SlotCursor slot = slot_;
        const int64_t begin = next_ + first;
        open_edges(size, edges_);
        for (int64_t j = begin; j < begin + size; ++j) {
            if (j + lookahead::row_entries < total) {
                prefetch(row + choices[j + lookahead::row_entries]);
            }
            if (j + lookahead::index_slots < total) {
                load_slot(j + lookahead::index_slots, slot);
            }
            record_neighbor(choices[j], context);
        }
        slot_ = slot;
        if (first + size == records.count) {
            next_ += records.count;
        }
    }

private:
    // The node of the choice whose slot is loaded next, and the end of its
    // choices.
    struct SlotCursor {
        size_t node;
        int64_t end;
    };

    // The slot of choice j, whose node the cursor finds: choices are asked
    // for in ascending order.
    void load_slot(int64_t j, SlotCursor& cursor) const {
        while (j >= cursor.end) {
            cursor.end += nodes_[++cursor.node].count;
        }
        neighbors_.node_index.prefetch(
            {nodes_[cursor.node].expanded.batch, row_[choices_[static_cast<size_t>(j)]]});
    }

    const Int64View& row_;
    EdgeKeyState& edges_;
    NodeTypeState& neighbors_;
    std::span<const NodeRecords> nodes_;
    std::span<const int64_t> choices_;
    int64_t next_ = 0;  // the first choice of the node being recorded
    SlotCursor slot_{0, nodes_.empty() ? 0 : nodes_[0].count};
};

}  // namespace sorvane
