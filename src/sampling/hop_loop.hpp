// Hop-by-hop expansion: per hop, per edge type in order, per frontier node in
// ascending local index. The frontier of every node type is fixed for the
// whole hop; the nodes first recorded at hop h are expanded at hop h + 1.
#pragma once

#include <random>

#include "graph/graph_store.hpp"
#include "sampling/call_hooks.hpp"
#include "sampling/call_state.hpp"
#include "sampling/interrupt_budget.hpp"
#include "sampling/sample_request.hpp"

namespace sorvane {

// Runs hops 0 to request.num_hops - 1 on seeds (and batch times) already
// placed in `state`, drawing on the call's interrupt budget.
void run_hops(const GraphStore& graph, const SampleRequest& request, CallHooks& hooks,
              InterruptBudget& budget, std::mt19937& generator, CallState& state);

}  // namespace sorvane
