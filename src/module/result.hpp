// Result assembly: the per-call lists as new 1-D int64 arrays, gathered in
// six dictionaries keyed by node type or edge-type key. A long list's block
// becomes its array (the list hands it over); a short one is copied.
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

    explicit ResultKeys(const GraphStore& graph);
};

// Every node type of node_types and every edge-type key gets an entry, in
// list order, also when nothing was sampled for it. No list is held twice
// over: a long one is handed over, and a short one is copied and kept, empty,
// for the next call.
SampleResult assemble_result(const GraphStore& graph, const ResultKeys& keys, CallState& state);

}  // namespace sorvane
