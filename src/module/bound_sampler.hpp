// BoundSampler: what a Python NeighborSampler instance owns. The core sampler
// together with the Python objects that keep its graph arrays alive, the
// Python strings of its keys, and the gate that lets one call in at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "module/arrays.hpp"
#include "module/call_gate.hpp"
#include "module/python_hooks.hpp"
#include "module/result.hpp"
#include "sampler/neighbor_sampler.hpp"

namespace sorvane {

namespace py = pybind11;

// What the package's own sampler knows of its graph besides the arrays (see
// EdgeArrays): per edge-type key, its neighbors' timestamps in edge order,
// and the keys whose colptr is the identity. A plain NeighborSampler has none.
struct EdgeExtras {
    py::dict edge_time;
    std::vector<std::string> identity_colptr;
};

class BoundSampler {
public:
    // Construction in its order: node_time made a dict, colptr, row and
    // node_time validated, every array looked up and held, the generator
    // seeded. Reads no array element.
    static std::unique_ptr<BoundSampler> construct(std::vector<NodeType> node_types,
                                                   std::vector<EdgeType> edge_types,
                                                   const py::dict& colptr, const py::dict& row,
                                                   const py::object& node_time, int32_t seed,
                                                   const EdgeExtras* extras = nullptr);

    // One sample call: the request checked and parsed, the hops run (without
    // the interpreter lock when `lock` says so, checking for interrupts if the
    // calling thread `handles_signals`, see PythonHooks), the six dictionaries
    // built.
    SampleResult sample(const py::dict& num_neighbors, const py::dict& sampling_time_offsets,
                        const std::string& entity_table, const py::array& seed_node,
                        const py::array& seed_time, LockDuringHops lock = LockDuringHops::held,
                        bool handles_signals = true);

    // What the core sampler is built from, once the arrays are resolved.
    struct CoreGraph {
        std::vector<NodeType> node_types;
        std::vector<EdgeType> edge_types;
        std::vector<EdgeArrays> edge_arrays;
        std::vector<std::optional<Int64View>> node_times;
        bool temporal;
        int32_t seed;
    };

    BoundSampler(std::vector<ArrayRef> arrays, CoreGraph graph);

private:
    // Declared before the sampler, so the arrays outlive its views of them.
    std::vector<ArrayRef> arrays_;
    NeighborSampler sampler_;
    ResultKeys keys_;
    CallGate gate_;
};

}  // namespace sorvane
