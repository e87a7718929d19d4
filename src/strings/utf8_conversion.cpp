/*
 * Converts in two passes: string lengths are measured in parallel and summed into offsets, which
 * then tell each chunk where to copy its bytes.
 */
#include "strings/utf8_conversion.hpp"

#include <cstring>
#include <string>

namespace sorvane::strings {

void utf8_offsets(const StringColumn& column, std::span<int64_t> offsets, int threads,
                  StopCheck& stop) {
    const ChunkPlan plan(column, strings_per_chunk, bytes_per_chunk);
    offsets[0] = 0;
    for_each_chunk(plan, threads, stop, [&](int64_t begin, int64_t end) {
        for (int64_t i = begin; i < end; ++i) {
            offsets[i + 1] = column.utf8_length(i);
        }
    });
    // Serial, since each sum needs the one before: lengths 3, 6, 2, 3 after the leading 0 become
    // 0, 3, 9, 11, 14.
    for (size_t i = 1; i < offsets.size(); ++i) {
        offsets[i] += offsets[i - 1];
    }
}

void write_utf8(const StringColumn& column, std::span<const int64_t> offsets,
                std::span<uint8_t> data, int threads, StopCheck& stop) {
    const ChunkPlan plan(column, strings_per_chunk, bytes_per_chunk);
    for_each_chunk(plan, threads, stop, [&](int64_t begin, int64_t end) {
        // One per chunk, so threads share no buffer; each string is copied out before the next
        // reuses it.
        std::string scratch;
        for (int64_t i = begin; i < end; ++i) {
            const std::string_view bytes = column.utf8_of(i, scratch);
            std::memcpy(data.data() + offsets[i], bytes.data(), bytes.size());
        }
    });
}

}  // namespace sorvane::strings
