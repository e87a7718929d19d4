// The frontier of one edge type at one hop, expanded group by group (see
// frontier_group.hpp): per group, the reads of all its nodes first, then its
// records node by node in ascending local index.
#pragma once

#include <random>

#include "graph/graph_store.hpp"
#include "sampling/call_state.hpp"
#include "sampling/hop_parameters.hpp"
#include "sampling/interrupt_budget.hpp"

namespace sorvane {

// Expands every node of the hop's frontier of `ids.expanded_type` through the
// edge type `ids`, which must have an expanded type, with `parameters`.
void expand_frontier(const GraphStore& graph, const EdgeTypeIds& ids,
                     const HopParameters& parameters, CallState& state, std::mt19937& generator,
                     InterruptBudget& budget);

}  // namespace sorvane
