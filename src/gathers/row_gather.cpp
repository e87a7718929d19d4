#include "gathers/row_gather.hpp"

#include <algorithm>
#include <cstring>

namespace sorvane::gathers {

namespace {

// Rows loaded ahead of the copy: enough misses in flight to cover a load's
// latency, few enough that a prefetched line is still cached when copied.
constexpr size_t look_ahead = 16;
constexpr size_t cache_line = 64;

void prefetch_row(const std::byte* row, size_t row_bytes) {
    // A row spans at most a few lines here; longer rows are streamed by the
    // hardware prefetcher once the first lines are asked for.
    const size_t lines = std::min<size_t>((row_bytes + cache_line - 1) / cache_line, 4);
    for (size_t line = 0; line < lines; ++line) {
        __builtin_prefetch(row + line * cache_line);
    }
}

}  // namespace

int64_t first_row_outside(std::span<const int64_t> rows, int64_t num_rows) {
    const auto limit = static_cast<uint64_t>(num_rows);
    for (size_t i = 0; i < rows.size(); ++i) {
        // Seen as unsigned, a negative row is above every count.
        if (static_cast<uint64_t>(rows[i]) >= limit) {
            return static_cast<int64_t>(i);
        }
    }
    return -1;
}

void copy_rows(const RowGather& gather) {
    const size_t count = gather.rows.size();
    const size_t bytes = gather.row_bytes;
    const auto row_at = [&](size_t i) {
        return gather.table + static_cast<size_t>(gather.rows[i]) * bytes;
    };
    for (size_t i = 0; i < std::min(look_ahead, count); ++i) {
        prefetch_row(row_at(i), bytes);
    }
    for (size_t i = 0; i < count; ++i) {
        if (i + look_ahead < count) {
            prefetch_row(row_at(i + look_ahead), bytes);
        }
        std::memcpy(gather.out + i * bytes, row_at(i), bytes);
    }
}

}  // namespace sorvane::gathers
