/*
 * Turns what a call has gathered into the Python dictionaries it returns. Each list is copied into
 * an array with its own memory, because sample() clears the state as it returns and a view would
 * be left pointing at cleared storage.
 */
#include "sampling/result.hpp"

#include <algorithm>
#include <span>

namespace sorvane {

namespace {

py::array_t<int64_t> to_array(std::span<const int64_t> values) {
    py::array_t<int64_t> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
}

}  // namespace

SampleResult assemble_result(const GraphStore& graph, const CallState& state) {
    py::dict node_counts;
    py::dict node_ids;
    py::dict batches;
    const auto& node_types = graph.node_types();
    for (size_t i = 0; i < node_types.size(); ++i) {
        // Names follow the listing order while the state is indexed by node-type id, so
        // listed_node_types translates position i.
        const NodeTypeState& nodes = state.node_types[static_cast<size_t>(graph.listed_node_types()[i])];
        const py::str key(node_types[i]);
        node_ids[key] = to_array(nodes.sampled_node_ids);
        // Kept whole, unlike the edge counts: for the entity table the first entry is the number
        // of seeds.
        node_counts[key] = to_array(nodes.sampled_node_counts);
        batches[key] = to_array(nodes.sampled_batch);
    }

    py::dict edge_counts;
    py::dict rows;
    py::dict cols;
    const auto& keys = graph.edge_type_keys();
    for (size_t i = 0; i < keys.size(); ++i) {
        const EdgeKeyState& edges = state.edge_keys[static_cast<size_t>(graph.edge_type_slots()[i].key)];
        const py::str key(keys[i]);
        // The leading 0 is bookkeeping: one count per hop is returned.
        edge_counts[key] = to_array(std::span(edges.sampled_edge_counts).subspan(1));
        rows[key] = to_array(edges.sampled_rows);
        cols[key] = to_array(edges.sampled_cols);
    }
    return {rows, cols, node_ids, batches, node_counts, edge_counts};
}

}  // namespace sorvane
