// Result assembly: the per-call lists copied once each into new 1-D int64
// arrays, gathered in six dictionaries keyed by node type or edge-type key.
#pragma once

#include "graph/graph_store.hpp"
#include "graph/neighbor_sampler.hpp"
#include "sampling/call_state.hpp"

namespace sorvane {

// Every node type of node_types and every edge-type key gets an entry, in
// list order, also when nothing was sampled for it.
SampleResult assemble_result(const GraphStore& graph, const CallState& state);

}  // namespace sorvane
