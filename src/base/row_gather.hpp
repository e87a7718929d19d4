// Gathering rows of a table into a batch: out row i becomes table row
// rows[i], for tables of fixed-size rows of any type. The rows are random
// lines of an array far larger than the caches, so the copy is bound by memory
// latency: rows are loaded ahead, so that their misses overlap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sorvane {

// Rows loaded ahead of the one being copied: each an independent miss (two
// lines for a row of 128 bytes), enough to keep a core's fill buffers busy.
inline constexpr size_t rows_ahead = 32;

// Copies table row rows[i] (row_bytes bytes each) to out row i, for every i.
// `table` holds whole rows; `out` holds rows.size() of them. Throws
// std::out_of_range naming the first row index outside the table; the rows
// before it are copied. Rows of no bytes read nothing and check nothing.
void gather_rows(std::span<const std::byte> table, size_t row_bytes, std::span<const int64_t> rows,
                 std::span<std::byte> out);

}  // namespace sorvane
