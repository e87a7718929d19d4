// What a sample request says about each edge type, resolved once per call
// before the first hop.
#pragma once

#include <pybind11/pybind11.h>

#include "graph/array_ref.hpp"

namespace sorvane {

namespace py = pybind11;

struct EdgeTypePlan {
    // Fan-out mode when num_neighbors names the edge type, else time-window mode.
    bool fan_out = false;
    // Fan-out mode: entry h is the fan-out at hop h; hops past its end record nothing.
    ArrayRef fanouts;
    // Time-window mode: the caller's value, whose row h is (lower, upper) of
    // hop h, read with Python's own indexing at each hop because a lower
    // bound may be None. Each offset is converted and checked when read.
    py::object offsets;
};

}  // namespace sorvane
