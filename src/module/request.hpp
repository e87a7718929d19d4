// Request parsing: the Python arguments of one sample call checked in their
// order and resolved into the core's SampleRequest, and the hooks through
// which the core reads each hop's window row from the caller's own value.
#pragma once

#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "graph/graph_store.hpp"
#include "module/array_ref.hpp"
#include "sampling/call_hooks.hpp"
#include "sampling/request.hpp"

namespace sorvane {

namespace py = pybind11;

// A checked request and the Python objects behind it, held for the call.
struct ParsedRequest {
    SampleRequest core;
    std::vector<ArrayRef> arrays;  // owners of the views in `core`
    // Per entry of edge_types: the caller's window value (time-window mode),
    // whose row h is read at hop h; None in fan-out mode.
    std::vector<py::object> offsets;
};

// The checks of a call, in order: the two dictionaries and the two arrays,
// the entity table, the seed times' length, then per edge type its mode and
// value. `keys` holds the Python string of each edge-type key.
ParsedRequest parse_request(const GraphStore& graph, const std::vector<py::str>& keys,
                            const py::dict& num_neighbors, const py::dict& sampling_time_offsets,
                            const std::string& entity_table, const py::array& seed_node,
                            const py::array& seed_time);

// Python runs during the hops only here: a window row is read with Python's
// own indexing at its hop (a list of lists gives its own items, None
// included), and pending signals are handled between chunks of work, so a
// Ctrl-C ends a long call with KeyboardInterrupt.
class PythonHooks final : public CallHooks {
public:
    explicit PythonHooks(const std::vector<py::object>& offsets) : offsets_(offsets) {}

    WindowOffsets window_offsets(size_t edge_type, uint64_t hop) override;
    void check_interrupt() override;

private:
    const std::vector<py::object>& offsets_;
};

}  // namespace sorvane
