/*
 * Copies the listed table rows into a batch in list order, prefetching rows that come later in the
 * list. The entry point checks the sizes, derives the table's row count and picks a copy loop by
 * row width. That loop tests each index just before its copy, so validation needs no separate pass
 * over the list.
 */
#include "base/row_gather.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

namespace sorvane {

namespace {

constexpr size_t cache_line = 64;

[[noreturn]] void throw_row_outside(int64_t row, size_t position, size_t table_rows) {
    throw std::out_of_range("row index " + std::to_string(row) + " at position " +
                            std::to_string(position) + " lies outside a table of " +
                            std::to_string(table_rows) + " rows");
}

// The copy loop for rows of `Bytes` bytes (0: `row_bytes`, known only at run
// time), so that the common widths copy with a fixed-size memcpy.
template <size_t Bytes>
void copy_rows(const std::byte* table, size_t row_bytes, size_t table_rows,
               std::span<const int64_t> rows, std::byte* out) {
    const size_t width = Bytes != 0 ? Bytes : row_bytes;
    auto load_ahead = [&](size_t i) {
        // A negative index becomes a huge unsigned value, so one comparison rejects both ends. A
        // bad row is skipped here and throws only when the copy loop reaches it.
        const auto row = static_cast<uint64_t>(rows[i]);
        if (row < table_rows) {
            const std::byte* start = table + row * width;
            // Every line the row touches: it need not start on a line.
            for (size_t offset = 0; offset < width + cache_line - 1; offset += cache_line) {
                // A 4-byte row gives offsets 0 and 64, the second clamped to its last byte, start
                // + 3, in case it straddles two lines; 128 bytes give 0, 64 and 127.
                __builtin_prefetch(start + (offset < width ? offset : width - 1));
            }
        }
    };
    // Primes the first rows_ahead rows; the main loop then loads row i + rows_ahead, so each is
    // prefetched once.
    for (size_t i = 0; i < rows.size() && i < rows_ahead; ++i) {
        load_ahead(i);
    }
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i + rows_ahead < rows.size()) {
            load_ahead(i + rows_ahead);
        }
        const auto row = static_cast<uint64_t>(rows[i]);
        if (row >= table_rows) {
            throw_row_outside(rows[i], i, table_rows);
        }
        std::memcpy(out + i * width, table + row * width, width);
    }
}

}  // namespace

void gather_rows(std::span<const std::byte> table, size_t row_bytes, std::span<const int64_t> rows,
                 std::span<std::byte> out) {
    if (row_bytes == 0) {
        return;  // rows of no columns: nothing to read
    }
    // The copy loop never checks its writes against out, so this equality must hold first.
    if (out.size() != rows.size() * row_bytes || table.size() % row_bytes != 0) {
        throw std::invalid_argument("gather_rows: the table or the output is not whole rows");
    }
    const size_t table_rows = table.size() / row_bytes;
    const std::byte* source = table.data();
    std::byte* target = out.data();
    switch (row_bytes) {
    case 4:
        return copy_rows<4>(source, row_bytes, table_rows, rows, target);
    case 8:
        return copy_rows<8>(source, row_bytes, table_rows, rows, target);
    case 16:
        return copy_rows<16>(source, row_bytes, table_rows, rows, target);
    case 32:
        return copy_rows<32>(source, row_bytes, table_rows, rows, target);
    case 64:
        return copy_rows<64>(source, row_bytes, table_rows, rows, target);
    case 128:
        return copy_rows<128>(source, row_bytes, table_rows, rows, target);
    default:
        return copy_rows<0>(source, row_bytes, table_rows, rows, target);
    }
}

}  // namespace sorvane
