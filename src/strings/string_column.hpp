// StringColumn: a column of strings as the package holds it, read as UTF-8.
//
// Contract: a column is a view of n strings in one of two layouts, in memory
// it does not own and never writes, which must outlive it:
// - utf8: UTF-8 bytes and n + 1 int64 offsets; string i is
//   data[offsets[i], offsets[i + 1]) (Arrow's large strings, and the
//   package's Strings);
// - ucs4: NumPy's fixed-width unicode, `width` native UTF-32 code units per
//   string, zero-padded on the right: a string ends after its last non-zero
//   code unit, as NumPy reads it back.
// Whatever its layout, string i is its UTF-8 bytes (utf8_of): those are what
// is hashed and compared, so that equal text is equal on both sides of a join
// whatever layout each side has. Code units beyond UTF-8 (lone surrogates,
// values past 0x10FFFF) are encoded by the same rule as the rest, as the
// package's own conversion does, never refused.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace sorvane::strings {

class StringColumn {
public:
    static StringColumn utf8(std::span<const uint8_t> data, std::span<const int64_t> offsets);
    static StringColumn ucs4(std::span<const uint32_t> codes, int64_t count, int64_t width);

    [[nodiscard]] int64_t size() const { return size_; }

    // The UTF-8 bytes of string i: a view of the column's own bytes, or of
    // `scratch` (overwritten) when the column must encode them.
    [[nodiscard]] std::string_view utf8_of(int64_t i, std::string& scratch) const {
        if (codes_ == nullptr) {
            return {reinterpret_cast<const char*>(data_) + offsets_[i],
                    static_cast<size_t>(offsets_[i + 1] - offsets_[i])};
        }
        return encoded(i, scratch);
    }

    // The number of UTF-8 bytes of string i.
    [[nodiscard]] int64_t utf8_length(int64_t i) const;

    // An upper bound of the bytes strings [begin, end) take in the column's
    // memory: what reading them costs.
    [[nodiscard]] int64_t stored_bytes(int64_t begin, int64_t end) const;

    // Hints that string i is wanted soon, in two steps a few strings apart:
    // first where it is (its offset), then its bytes, whose address the
    // offset gives.
    void prefetch_location(int64_t i) const {
        __builtin_prefetch(codes_ == nullptr ? static_cast<const void*>(offsets_ + i)
                                             : static_cast<const void*>(codes_ + i * width_));
    }
    void prefetch_bytes(int64_t i) const {
        if (codes_ == nullptr) {
            __builtin_prefetch(data_ + offsets_[i]);
        }
    }

private:
    StringColumn() = default;

    [[nodiscard]] int64_t code_count(int64_t i) const;
    [[nodiscard]] std::string_view encoded(int64_t i, std::string& scratch) const;

    const uint8_t* data_ = nullptr;
    const int64_t* offsets_ = nullptr;
    const uint32_t* codes_ = nullptr;
    int64_t width_ = 0;
    int64_t size_ = 0;
};

// Appends the UTF-8 encoding of each code unit of `codes` to `out`.
void append_utf8(std::span<const uint32_t> codes, std::string& out);

// The number of bytes append_utf8 writes for `codes`.
[[nodiscard]] int64_t utf8_size(std::span<const uint32_t> codes);

}  // namespace sorvane::strings
