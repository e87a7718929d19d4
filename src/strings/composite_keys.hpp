// Composite keys: the rows of several key columns, each row's values written
// as one string, so that the single-key table joins them.
//
// Contract: every part has the same number of rows. Row i's string is, for
// each part in order, the part's tag byte, the decimal count of the
// characters (Unicode code points) of its text, ':' and the text: a string
// part's UTF-8 bytes, an integer part's decimal digits after a '-' when
// negative. The count says where each text ends, so two rows have the same
// string exactly when they have the same values. composite_offsets writes the
// n + 1 offsets of the strings from 0; write_composite then writes their bytes
// at those offsets into `data` of offsets[n] bytes. Both run in chunks that a
// StopCheck may stop (chunked_work.hpp), which leaves the output partly
// written.
#pragma once

#include <cstdint>
#include <span>

#include "strings/chunked_work.hpp"
#include "strings/string_column.hpp"

namespace sorvane::strings {

// One column of a composite key: int64 values or strings, and its tag.
class KeyPart {
public:
    static KeyPart integers(char tag, std::span<const int64_t> values) {
        return KeyPart(tag, values, nullptr);
    }
    // `column` must outlive the part.
    static KeyPart strings(char tag, const StringColumn& column) {
        return KeyPart(tag, {}, &column);
    }

    [[nodiscard]] char tag() const { return tag_; }
    [[nodiscard]] const StringColumn* column() const { return column_; }
    [[nodiscard]] std::span<const int64_t> values() const { return values_; }
    [[nodiscard]] int64_t size() const {
        return column_ != nullptr ? column_->size() : static_cast<int64_t>(values_.size());
    }

private:
    KeyPart(char tag, std::span<const int64_t> values, const StringColumn* column)
        : tag_(tag), values_(values), column_(column) {}

    char tag_;
    std::span<const int64_t> values_;
    const StringColumn* column_;
};

// The number of rows of `parts`; std::invalid_argument when there are none
// or when they differ in length.
[[nodiscard]] int64_t composite_rows(std::span<const KeyPart> parts);

void composite_offsets(std::span<const KeyPart> parts, std::span<int64_t> offsets, int threads,
                       StopCheck& stop);

void write_composite(std::span<const KeyPart> parts, std::span<const int64_t> offsets,
                     std::span<uint8_t> data, int threads, StopCheck& stop);

}  // namespace sorvane::strings
