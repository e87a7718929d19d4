// Random choice without replacement: every sampled neighbour of a fan-out
// edge type without timestamps passes through here.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "graph/graph_store.hpp"
#include "sampling/chosen_set.hpp"
#include "sampling/recording.hpp"

namespace sorvane {

// k < 0 or k >= n takes every position in ascending order without a draw.
[[nodiscard]] inline bool takes_all(NeighbourRange range, int64_t k) {
    return k < 0 || k >= range.size();
}

// Floyd's algorithm for 0 <= k < n: chooses k distinct positions of the range
// with exactly k draws from `generator` and appends them, in draw order, to
// `positions`.
void draw_positions(NeighbourRange range, int64_t k, std::mt19937& generator, ChosenSet& chosen,
                    std::vector<int64_t>& positions);

// Takes all positions, or draws k, and records them in that order.
// `positions` is scratch space.
void choose_neighbors(NeighbourRange range, int64_t k, const RecordingContext& context,
                      std::mt19937& generator, ChosenSet& chosen, std::vector<int64_t>& positions);

}  // namespace sorvane
