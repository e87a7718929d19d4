// Random choice without replacement: every sampled neighbour of a fan-out
// edge type without timestamps passes through here.
#pragma once

#include <cstdint>
#include <random>

#include "graph/graph_store.hpp"
#include "sampling/chosen_set.hpp"
#include "sampling/recording.hpp"

namespace sorvane {

// k < 0 or k >= n takes every position in ascending order without a draw;
// otherwise Floyd's algorithm chooses k distinct positions with exactly k
// draws from `generator` and records them in draw order.
void choose_neighbors(NeighbourRange range, int64_t k, const RecordingContext& context,
                      std::mt19937& generator, ChosenSet& chosen);

}  // namespace sorvane
