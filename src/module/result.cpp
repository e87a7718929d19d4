#include "module/result.hpp"

#include <algorithm>
#include <memory>
#include <span>

#include <pybind11/numpy.h>

#include "base/call_memory.hpp"

namespace sorvane {

namespace {

py::array_t<int64_t> to_array(std::span<const int64_t> values) {
    py::array_t<int64_t> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

// The list's values as a new array. The last entry that reads a long list
// takes its memory over instead of copying it: the array's base is a capsule
// that owns the block, the way NumPy asks memory allocated elsewhere to be
// handed over; when the array is gone, the capsule gives the block back to the
// sampler's pool.
py::array_t<int64_t> to_array(Int64List& list, bool last_reader, BlockPool& pool) {
    // A short list is cheaper to copy than to wrap, and keeps its memory for
    // the next call.
    if (!last_reader || list.size() < short_list) {
        return to_array(list.values());
    }
    const auto size = static_cast<py::ssize_t>(list.size());
    std::unique_ptr<ResultBlock> block = pool.hand_out(list.release());
    int64_t* data = block->data();
    const py::capsule owner(block.get(), [](void* owned) {
        const std::unique_ptr<ResultBlock> returning(static_cast<ResultBlock*>(owned));
    });
    // The capsule owns the block from here on, also if the array cannot be made.
    (void)block.release();
    return py::array_t<int64_t>(size, data, owner);
}

}  // namespace

ResultKeys::ResultKeys(const GraphStore& graph) {
    for (const NodeType& name : graph.node_types()) {
        node_types.emplace_back(name);
    }
    for (const std::string& key : graph.edge_type_keys()) {
        edge_types.emplace_back(key);
    }
}

SampleResult assemble_result(const GraphStore& graph, const ResultKeys& keys, CallState& state) {
    py::dict node_counts;
    py::dict node_ids;
    py::dict batches;
    for (size_t i = 0; i < keys.node_types.size(); ++i) {
        const auto type = static_cast<size_t>(graph.listed_node_types()[i]);
        NodeTypeState& nodes = state.node_types[type];
        const py::str& key = keys.node_types[i];
        const bool last = graph.last_listing_of_node_type(i);
        node_ids[key] = to_array(nodes.sampled_node_ids, last, state.pool);
        node_counts[key] = to_array(nodes.sampled_node_counts);
        batches[key] = to_array(nodes.sampled_batch, last, state.pool);
    }

    py::dict edge_counts;
    py::dict rows;
    py::dict cols;
    for (size_t i = 0; i < keys.edge_types.size(); ++i) {
        const auto key_id = static_cast<size_t>(graph.edge_type_ids()[i].key);
        EdgeKeyState& edges = state.edge_keys[key_id];
        const py::str& key = keys.edge_types[i];
        const bool last = graph.last_listing_of_key(i);
        // The leading 0 is bookkeeping: one count per hop is returned.
        edge_counts[key] = to_array(std::span(edges.sampled_edge_counts).subspan(1));
        rows[key] = to_array(edges.sampled_rows, last, state.pool);
        cols[key] = to_array(edges.sampled_cols, last, state.pool);
    }
    return {rows, cols, node_ids, batches, node_counts, edge_counts};
}

}  // namespace sorvane
