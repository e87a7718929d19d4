// Request parsing: the Python values of one sample call, checked as values
// (keys, dimensions, dtypes) and then read for the core's request rules
// (sampling/sample_request), which resolve them into the core's SampleRequest;
// with the Python objects that the core's views and the window rows read later
// come from.
#pragma once

#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "graph/graph_store.hpp"
#include "module/arrays.hpp"
#include "sampling/sample_request.hpp"

namespace sorvane {

namespace py = pybind11;

// A checked request and the Python objects behind it, held for the call.
struct ParsedRequest {
    SampleRequest core;
    std::vector<ArrayRef> arrays;  // owners of the views in `core`
    // Per entry of edge_types: the caller's window value (time-window mode),
    // whose row h is read at hop h; a null handle in fan-out mode.
    std::vector<py::object> offsets;
};

// The checks of a call, in order: the two dictionaries and the two arrays
// here, then the core's rules (the entity table, the seed times' length, per
// edge type its mode and value), reading each value when a rule asks for it.
// `keys` holds the Python string of each edge-type key.
ParsedRequest parse_request(const GraphStore& graph, const std::vector<py::str>& keys,
                            const py::dict& num_neighbors, const py::dict& sampling_time_offsets,
                            const std::string& entity_table, const py::array& seed_node,
                            const py::array& seed_time);

}  // namespace sorvane
