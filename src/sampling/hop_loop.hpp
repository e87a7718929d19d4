// Hop-by-hop expansion: per hop, per edge type in order, per frontier node in
// ascending local index. The frontier of every node type is fixed for the
// whole hop; the nodes first recorded at hop h are expanded at hop h + 1.
#pragma once

#include <random>
#include <vector>

#include "graph/graph_store.hpp"
#include "sampling/call_state.hpp"
#include "sampling/request.hpp"

namespace sorvane {

// Runs hops 0 to state.num_hops - 1 on seeds already placed in `state`;
// `plans` holds one entry per entry of the graph's edge_types.
void run_hops(const GraphStore& graph, const std::vector<EdgeTypePlan>& plans, std::mt19937& generator,
              CallState& state);

}  // namespace sorvane
