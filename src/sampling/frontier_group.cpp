/*
 * Turns a stretch of frontier nodes into checked neighbor ranges, starting memory loads ahead of
 * their use. The caller runs prefetch_ranges over some local indices and later load_group over the
 * same ones, which reads their colptr entries and starts loading what the next stage needs. Bad
 * data does not throw there: it stays in the node's entry until the caller reaches that node and
 * passes it to raise_failure.
 */
#include "sampling/frontier_group.hpp"

#include <stdexcept>

#include "base/errors.hpp"
#include "sampling/prefetch.hpp"

namespace sorvane {

void prefetch_ranges(const EdgeStore& store, const NodeTypeState& expanded, int64_t first,
                     int64_t last) {
    // load_group derives identity ranges from the node id alone, so there are no colptr entries to
    // load.
    if (store.arrays.identity_colptr) {
        return;
    }
    const int64_t* colptr = store.arrays.colptr.data();
    for (int64_t local = first; local < last; ++local) {
        const int64_t node = expanded.sampled_node_ids[static_cast<size_t>(local)];
        // Ids are still unchecked here; one without colptr entries is passed over, and load_group
        // records its failure.
        if (store.has_node(node)) {
            prefetch(colptr + node);
        }
    }
}

void load_group(const GroupSource& source, const NodeTypeState& expanded, int64_t first,
                const std::vector<int64_t>* batch_times, std::span<GroupNode> group) {
    const EdgeStore& store = source.store;
    const int64_t* colptr = store.arrays.colptr.data();
    const int64_t* row = store.arrays.row.data();
    const int64_t row_size = store.arrays.row.size();
    const bool identity = store.arrays.identity_colptr;
    // A search probes timestamps in edge order when it has them, else row.
    const int64_t* probed = store.arrays.edge_time ? store.arrays.edge_time->data() : row;
    for (size_t i = 0; i < group.size(); ++i) {
        GroupNode& entry = group[i];
        // The caller reuses one storage for all its groups, so a failure left from an earlier
        // group must be overwritten.
        entry = {.node = expanded.node_at(first + static_cast<int64_t>(i)),
                 .range = {0, 0},
                 .seed_time = 0,
                 .chooses = false,
                 .failure = {}};
        if (batch_times != nullptr) {
            entry.seed_time = (*batch_times)[static_cast<size_t>(entry.node.batch)];
        }
        if (!store.has_node(entry.node.node)) {
            entry.fail(NodeFailure::of(NodeFailure::Kind::node_out_of_range, entry.node.node));
            continue;
        }
        const IndexRange range =
            identity ? IndexRange{entry.node.node, entry.node.node + 1}
                     : IndexRange{colptr[entry.node.node], colptr[entry.node.node + 1]};
        // With 10 row entries, {8, 12} fails while {10, 10} passes as empty. A failed node keeps
        // the range {0, 0}, so the bad bounds never index row.
        if (range.begin < 0 || range.begin > range.end || range.end > row_size) {
            entry.fail(NodeFailure::of(NodeFailure::Kind::bad_range, entry.node.node, range));
            continue;
        }
        entry.range = range;
        // The middle of the range is where a time search probes first, and a
        // range of one holds nothing else.
        if (range.size() == 1) {
            prefetch(row + range.begin);
        } else if (range.size() > 1 && batch_times != nullptr) {
            // For {100, 108} this asks for entry 104.
            prefetch(probed + range.begin + range.size() / 2);
        }
    }
}

void raise_failure(const NodeFailure& failure, const GroupSource& source) {
    const EdgeStore& store = source.store;
    switch (failure.kind) {
    case NodeFailure::Kind::node_out_of_range:
        throw_node_out_of_range(store.key, failure.node, store.arrays.colptr.size());
    case NodeFailure::Kind::bad_range:
        throw_bad_neighbor_range(store.key, failure.node, failure.range.begin, failure.range.end,
                                 store.arrays.row.size());
    case NodeFailure::Kind::no_timestamp:
        throw_no_timestamp(source.neighbor_type, failure.node, source.neighbor_times->size());
    case NodeFailure::Kind::unsorted:
        throw_unsorted_neighborhood();
    case NodeFailure::Kind::none:
        break;
    }
    // Callers test failed() first, so kind none arriving here is a programming error.
    throw std::logic_error("raise_failure() of a node that did not fail");
}

}  // namespace sorvane
