#include "sampling/frontier_group.hpp"

#include <stdexcept>

#include "base/errors.hpp"
#include "sampling/prefetch.hpp"

namespace sorvane {

void load_group(const GroupSource& source, const NodeTypeState& expanded, int64_t first,
                const std::vector<int64_t>* batch_times, std::span<GroupNode> group) {
    const EdgeStore& store = source.store;
    const int64_t* colptr = store.arrays.colptr.data();
    for (size_t i = 0; i < group.size(); ++i) {
        GroupNode& entry = group[i];
        entry = {.node = expanded.node_at(first + static_cast<int64_t>(i)),
                 .range = {0, 0},
                 .seed_time = 0,
                 .failure = {}};
        if (store.has_node(entry.node.node)) {
            prefetch(colptr + entry.node.node);
        } else {
            entry.fail(NodeFailure::of(NodeFailure::Kind::node_out_of_range, entry.node.node));
        }
    }
    const int64_t row_size = store.arrays.row.size();
    for (GroupNode& entry : group) {
        if (batch_times != nullptr) {
            entry.seed_time = (*batch_times)[static_cast<size_t>(entry.node.batch)];
        }
        if (entry.failed()) {
            continue;
        }
        const NeighborRange range{colptr[entry.node.node], colptr[entry.node.node + 1]};
        if (range.begin < 0 || range.begin > range.end || range.end > row_size) {
            entry.fail(NodeFailure::of(NodeFailure::Kind::bad_range, entry.node.node, range));
        } else {
            entry.range = range;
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
    throw std::logic_error("raise_failure() of a node that did not fail");
}

}  // namespace sorvane
