// Rows of a table copied by index into an output: the gathers of a batch,
// where each row lies at a random place in a table far larger than the
// caches, so the copy is bound by memory latency and loads rows ahead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sorvane::gathers {

// One gather: out row i = table row rows[i], every row row_bytes long.
struct RowGather {
    const std::byte* table;
    int64_t num_rows;
    size_t row_bytes;
    std::span<const int64_t> rows;
    std::byte* out;
};

// The position of the first of rows outside 0 .. num_rows - 1, or -1.
int64_t first_row_outside(std::span<const int64_t> rows, int64_t num_rows);

// Copies gather's rows; they lie in the table (first_row_outside gave -1).
void copy_rows(const RowGather& gather);

}  // namespace sorvane::gathers
