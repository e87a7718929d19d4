// A column of strings written out as UTF-8 bytes and offsets (the package's
// Strings, Arrow's large strings), from whatever layout it has.
//
// Contract: utf8_offsets writes the n + 1 offsets of the column's strings in
// UTF-8, from 0; write_utf8 then writes their bytes at those offsets into
// `data` of offsets[n] bytes. Both run in chunks that a StopCheck may stop
// (chunked_work.hpp), which leaves the output partly written.
#pragma once

#include <cstdint>
#include <span>

#include "strings/chunked_work.hpp"
#include "strings/string_column.hpp"

namespace sorvane::strings {

void utf8_offsets(const StringColumn& column, std::span<int64_t> offsets, int threads,
                  StopCheck& stop);

void write_utf8(const StringColumn& column, std::span<const int64_t> offsets,
                std::span<uint8_t> data, int threads, StopCheck& stop);

}  // namespace sorvane::strings
