/*
 * Hands the type lists and array dictionaries to the graph store before seeding the generator, so
 * a graph that is refused leaves no sampler.
 */
#include "graph/neighbor_sampler.hpp"

namespace sorvane {

NeighborSampler::NeighborSampler(std::vector<NodeType> node_types, std::vector<EdgeType> edge_types,
                                 const py::dict& colptr, const py::dict& row, const py::object& node_time,
                                 int32_t seed)
    : graph_(std::move(node_types), std::move(edge_types), colptr, row, node_time_as_dict(node_time)),
      generator_(static_cast<uint32_t>(seed)) {}

}  // namespace sorvane
