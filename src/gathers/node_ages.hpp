// The age of each sampled node at its subgraph's seed time: the seed time
// minus the node's own time (or one of its dates), exact in integers, then
// rounded once to float.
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

// A node type's dates: num_rows rows of width int64 values, null where missing.
struct DateTable {
    const int64_t* values;
    int64_t num_rows;
    size_t width;
    int64_t null;
};

// out[i * stride + j] = seed_time[subgraph[i]] - dates row rows[i], column j,
// for each node i and column j, NaN where the date is null; rows lie in the
// table and subgraph's entries in seed_time (first_row_outside gave -1).
void write_date_ages(std::span<const int64_t> seed_time, std::span<const int64_t> subgraph,
                     const DateTable& dates, std::span<const int64_t> rows, float* out,
                     size_t stride);

}  // namespace sorvane::gathers
