#include "module/result.hpp"

#include <algorithm>
#include <span>

#include <pybind11/numpy.h>

namespace sorvane {

namespace {

py::array_t<int64_t> to_array(std::span<const int64_t> values) {
    py::array_t<int64_t> array(static_cast<py::ssize_t>(values.size()));
    std::copy(values.begin(), values.end(), array.mutable_data());
    return array;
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

SampleResult assemble_result(const GraphStore& graph, const ResultKeys& keys,
                             const CallState& state) {
    py::dict node_counts;
    py::dict node_ids;
    py::dict batches;
    for (size_t i = 0; i < keys.node_types.size(); ++i) {
        const auto type = static_cast<size_t>(graph.listed_node_types()[i]);
        const NodeTypeState& nodes = state.node_types[type];
        const py::str& key = keys.node_types[i];
        node_ids[key] = to_array(nodes.sampled_node_ids);
        node_counts[key] = to_array(nodes.sampled_node_counts);
        batches[key] = to_array(nodes.sampled_batch);
    }

    py::dict edge_counts;
    py::dict rows;
    py::dict cols;
    for (size_t i = 0; i < keys.edge_types.size(); ++i) {
        const auto key_id = static_cast<size_t>(graph.edge_type_slots()[i].key);
        const EdgeKeyState& edges = state.edge_keys[key_id];
        const py::str& key = keys.edge_types[i];
        // The leading 0 is bookkeeping: one count per hop is returned.
        edge_counts[key] = to_array(std::span(edges.sampled_edge_counts).subspan(1));
        rows[key] = to_array(edges.sampled_rows);
        cols[key] = to_array(edges.sampled_cols);
    }
    return {rows, cols, node_ids, batches, node_counts, edge_counts};
}

}  // namespace sorvane
