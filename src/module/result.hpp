// Result assembly: the per-call lists copied once each into new 1-D int64
// arrays, gathered in six dictionaries keyed by node type or edge-type key.
#pragma once

#include <tuple>
#include <vector>

#include <pybind11/pybind11.h>

#include "graph/graph_store.hpp"
#include "sampling/call_state.hpp"

namespace sorvane {

namespace py = pybind11;

// (rows, cols, node ids, batches, node counts per hop, edge counts per hop).
using SampleResult = std::tuple<py::dict, py::dict, py::dict, py::dict, py::dict, py::dict>;

// The Python strings that key the result: one per entry of node_types and one
// per entry of edge_types, made once per sampler.
struct ResultKeys {
    std::vector<py::str> node_types;
    std::vector<py::str> edge_types;
    // Whether an entry is the last to read its lists (types can be listed twice).
    std::vector<bool> node_type_is_last;
    std::vector<bool> edge_type_is_last;

    explicit ResultKeys(const GraphStore& graph);
};

// Every node type of node_types and every edge-type key gets an entry, in
// list order, also when nothing was sampled for it. Each list is released as
// soon as its copy exists, so a large call never holds its lists twice over.
SampleResult assemble_result(const GraphStore& graph, const ResultKeys& keys, CallState& state);

}  // namespace sorvane
