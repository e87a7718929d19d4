// StringColumn: a column of strings as the package holds it, read as UTF-8.
//
// Contract: a column is a view of n strings in one of three layouts, in
// memory it does not own and never writes, which must outlive it:
// - utf8: UTF-8 bytes and n + 1 int64 offsets; string i is
//   data[offsets[i], offsets[i + 1]) (Arrow's large strings, and the
//   package's Strings);
// - ucs4: NumPy's fixed-width unicode, `width` native UTF-32 code units per
//   string, zero-padded on the right: a string ends after its last non-zero
//   code unit, as NumPy reads it back;
// - views: Arrow's string views (as polars holds strings), 16 bytes per
//   string: its int32 length, then its bytes when it has at most 12, else its
//   first four bytes, the int32 index of a data buffer and the int32 offset
//   of its bytes in that buffer.
// Whatever its layout, string i is its UTF-8 bytes (utf8_of): those are what
// is hashed and compared, so that equal text is equal on both sides of a join
// whatever layout each side has. Code units beyond UTF-8 (lone surrogates,
// values past 0x10FFFF) are encoded by the same rule as the rest, as the
// package's own conversion does, never refused. The offsets and views are
// checked to stay inside their buffers when the column is made.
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
    // `buffers` (their data and sizes) must outlive the column too.
    static StringColumn views(std::span<const uint8_t> views,
                              std::span<const uint8_t* const> buffers,
                              std::span<const int64_t> buffer_sizes);

    [[nodiscard]] int64_t size() const { return size_; }

    // The UTF-8 bytes of string i: a view of the column's own bytes, or of
    // `scratch` (overwritten) when the column must encode them.
    [[nodiscard]] std::string_view utf8_of(int64_t i, std::string& scratch) const {
        if (layout_ == Layout::utf8) {
            return {reinterpret_cast<const char*>(data_) + offsets_[i],
                    static_cast<size_t>(offsets_[i + 1] - offsets_[i])};
        }
        if (layout_ == Layout::views) {
            return viewed(i);
        }
        return encoded(i, scratch);
    }

    // The number of UTF-8 bytes of string i.
    [[nodiscard]] int64_t utf8_length(int64_t i) const;

    // The bytes strings [begin, end) take in the column's memory, or a bound
    // of them: what reading them costs.
    [[nodiscard]] int64_t stored_bytes(int64_t begin, int64_t end) const;

    // Whether stored_bytes is a sum over the strings (views), not a
    // difference of two offsets.
    [[nodiscard]] bool sums_stored_bytes() const { return layout_ == Layout::views; }

    // Hints that string i is wanted soon, in two steps a few strings apart:
    // first where it is (its offset or view), then its bytes, whose address
    // that gives.
    void prefetch_location(int64_t i) const { __builtin_prefetch(location_of(i)); }
    void prefetch_bytes(int64_t i) const {
        if (layout_ == Layout::utf8) {
            __builtin_prefetch(data_ + offsets_[i]);
        } else if (layout_ == Layout::views) {
            __builtin_prefetch(viewed(i).data());
        }
    }

private:
    enum class Layout { utf8, ucs4, views };

    explicit StringColumn(Layout layout) : layout_(layout) {}

    [[nodiscard]] const void* location_of(int64_t i) const {
        switch (layout_) {
        case Layout::utf8:
            return offsets_ + i;
        case Layout::views:
            return data_ + 16 * i;
        case Layout::ucs4:
            break;
        }
        return codes_ + i * width_;
    }

    [[nodiscard]] int64_t code_count(int64_t i) const;
    [[nodiscard]] std::string_view encoded(int64_t i, std::string& scratch) const;
    [[nodiscard]] std::string_view viewed(int64_t i) const;

    Layout layout_;
    const uint8_t* data_ = nullptr;  // utf8: the bytes; views: the views
    const int64_t* offsets_ = nullptr;
    const uint32_t* codes_ = nullptr;
    int64_t width_ = 0;
    const uint8_t* const* buffers_ = nullptr;
    int64_t size_ = 0;
};

// Appends the UTF-8 encoding of each code unit of `codes` to `out`.
void append_utf8(std::span<const uint32_t> codes, std::string& out);

// The number of bytes append_utf8 writes for `codes`.
[[nodiscard]] int64_t utf8_size(std::span<const uint32_t> codes);

}  // namespace sorvane::strings
