// NeighborSampler: a heterogeneous graph, a seeded generator and the state of
// the sample call in progress. One sampler serves one call at a time.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <pybind11/numpy.h>

#include "graph/graph_store.hpp"
#include "graph/type_keys.hpp"
#include "sampling/call_state.hpp"

namespace sorvane {

namespace py = pybind11;

// (rows, cols, node ids, batches, node counts per hop, edge counts per hop).
using SampleResult = std::tuple<py::dict, py::dict, py::dict, py::dict, py::dict, py::dict>;

class NeighborSampler {
public:
    // Validates colptr, row and node_time, records where every array's data
    // lie (holding each array for the sampler's lifetime) and seeds the
    // generator. Reads no array element.
    NeighborSampler(std::vector<NodeType> node_types, std::vector<EdgeType> edge_types, const py::dict& colptr,
                    const py::dict& row, const py::object& node_time, int32_t seed);

    // Draws one subgraph per seed; see the README for the six dictionaries.
    SampleResult sample(const py::dict& num_neighbors, const py::dict& sampling_time_offsets,
                        const std::string& entity_table, const py::array& seed_node, const py::array& seed_time);

private:
    GraphStore graph_;
    // Seeded once with the seed's 32-bit pattern (-1 seeds as 4294967295) and
    // never reseeded: successive calls continue one stream.
    std::mt19937 generator_;
    CallState state_;
    bool sampling_ = false;
};

}  // namespace sorvane
