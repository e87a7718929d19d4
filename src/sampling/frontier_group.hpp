// A frontier group: up to group_size frontier nodes of one edge type and hop,
// expanded side by side. Every read of a group (the colptr entries, the time
// searches, the random draws) is issued for the whole group before any result
// is used, so their cache misses overlap instead of following one another;
// the group then records node by node in ascending local index, which keeps
// every list, every local index and the sequence of draws as one node at a
// time gives them. The stages overlap across groups too: the next group's
// colptr entries load while this group searches and records, and a range's
// first search probe starts loading as soon as its colptr entries arrive.
//
// A node whose reads fail keeps what failed in its NodeFailure, and the
// group's later stages skip it. raise_failure() raises it when the node's turn
// to record comes: the nodes before it have recorded, none after it has, and
// no later node has drawn, exactly as if the nodes had been expanded one at a
// time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "base/index_range.hpp"
#include "base/int64_view.hpp"
#include "graph/graph_store.hpp"
#include "sampling/call_state.hpp"
#include "sampling/sampled_node.hpp"

namespace sorvane {

// Enough searches side by side to keep the memory system busy: a search is
// a chain of dependent misses (a probe's row entry, then its neighbor's
// timestamp), so the more chains advance together, the more misses overlap.
// 128 measured faster than 64, and 64 than 32.
inline constexpr size_t group_size = 128;

// Random draws have no chains to overlap: a group's choices only queue more
// row entries and slots behind the same fill buffers, and wider groups of
// draws measured slower.
inline constexpr size_t random_group_size = 32;
static_assert(random_group_size <= group_size);

// What went wrong for one node, with the values its message names.
struct NodeFailure {
    enum class Kind : uint8_t {
        none,               // zero, so a value-initialised failure is none
        node_out_of_range,  // colptr has no entries node and node + 1
        bad_range,          // colptr[node], colptr[node + 1] delimit no range of row
        no_timestamp,       // `node`, a neighbor, lies outside its type's timestamps
        unsorted,           // the two ends of the node's time range are out of order
    };
    Kind kind;
    int64_t node;
    IndexRange range;  // bad_range: the entries read from colptr

    static NodeFailure of(Kind kind, int64_t node = 0, IndexRange range = {0, 0}) {
        return {kind, node, range};
    }
};

// Trivial to construct, so that a group's storage costs nothing until
// load_group() sets every field (a value-initialised failure is none).
struct GroupNode {
    SampledNode node;
    // Its neighbor range, narrowed by the time search or the cut to what it
    // records.
    IndexRange range;
    int64_t seed_time;  // timed modes only
    // Random mode: whether it records the choices drawn for it rather than
    // its whole range, decided by the draw (GroupDraws) and read by the
    // recording.
    bool chooses;
    NodeFailure failure;

    [[nodiscard]] bool failed() const { return failure.kind != NodeFailure::Kind::none; }
    // Only the first failure counts: it is the one that one node at a time
    // would have met.
    void fail(NodeFailure what) {
        if (!failed()) {
            failure = what;
        }
    }
};
static_assert(std::is_trivially_default_constructible_v<GroupNode>);

// The arrays of one edge type that a group reads, and what its messages name.
struct GroupSource {
    const EdgeStore& store;
    const Int64View* neighbor_times;   // nullptr: the neighbor type has none
    const std::string& neighbor_type;  // its name
};

// Starts loading the colptr entries of the local indices first to last - 1
// of `expanded`, the next group's while this one is expanded.
void prefetch_ranges(const EdgeStore& store, const NodeTypeState& expanded, int64_t first,
                     int64_t last);

// Loads the nodes first, first + 1, ... of `expanded` into `group`: their
// pairs (copies, since recording may grow the lists they come from, for an
// edge type from a node type to itself), seed times when `batch_times` is
// given, and their checked neighbor ranges, whose colptr entries
// prefetch_ranges() asked for earlier. The row entry that a range's first
// search probe reads (or its only one) starts loading as its range is known.
void load_group(const GroupSource& source, const NodeTypeState& expanded, int64_t first,
                const std::vector<int64_t>* batch_times, std::span<GroupNode> group);

// Throws the error that `failure` records, with its message.
[[noreturn]] void raise_failure(const NodeFailure& failure, const GroupSource& source);

}  // namespace sorvane
