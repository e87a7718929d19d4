// The age of each sampled node at its subgraph's seed time: the seed time
// minus the node's own time, exact in integers, then rounded once to float.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sorvane::gathers {

// out[i * stride] = seed_time[subgraph[i]] - own_time[i] for each node i, with
// subgraph's entries in seed_time (first_row_outside gave -1). A difference
// that leaves int64 (ages of centuries in nanoseconds) keeps its true value.
void write_own_time_ages(std::span<const int64_t> seed_time, std::span<const int64_t> subgraph,
                         std::span<const int64_t> own_time, float* out, size_t stride);

}  // namespace sorvane::gathers
