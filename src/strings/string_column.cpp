/*
 * Reads strings stored in three layouts as UTF-8. The factories check the shape of their input and
 * keep bare pointers into it; the accessors then index through those pointers without checking
 * again, so a row passed to them must lie in the column. Two layouts hand out views of bytes
 * already in memory, while fixed-width code units are trimmed of padding and encoded into the
 * caller's scratch string. The encoder and the size functions share one rule for the bytes of a
 * code unit, so lengths computed ahead match what is written.
 */
#include "strings/string_column.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace sorvane::strings {

namespace {

// UTF-8 bytes of one code unit: 1 below 0x80, 2 below 0x800, 3 below
// 0x10000, else 4.
int64_t encoded_size(uint32_t code) {
    // Each comparison adds one byte: 0x20AC passes the first two and gives 3.
    return 1 + static_cast<int64_t>(code >= 0x80) + static_cast<int64_t>(code >= 0x800) +
           static_cast<int64_t>(code >= 0x10000);
}

}  // namespace

StringColumn StringColumn::utf8(std::span<const uint8_t> data, std::span<const int64_t> offsets) {
    if (offsets.empty()) {
        throw std::invalid_argument("a string column needs at least one offset");
    }
    StringColumn column(Layout::utf8);
    column.data_ = data.data();
    column.offsets_ = offsets.data();
    // A single offset makes a column of no strings.
    column.size_ = static_cast<int64_t>(offsets.size()) - 1;
    // The bytes are read wherever the offsets point: they must stay inside.
    const bool ordered = std::ranges::is_sorted(offsets);
    // With the offsets in ascending order, checking the first and the last bounds all those
    // between.
    if (!ordered || offsets.front() < 0 || offsets.back() > static_cast<int64_t>(data.size())) {
        throw std::invalid_argument("string offsets must ascend within the column's bytes");
    }
    return column;
}

StringColumn StringColumn::ucs4(std::span<const uint32_t> codes, int64_t count, int64_t width) {
    if (count < 0 || width < 0 || static_cast<int64_t>(codes.size()) != count * width) {
        throw std::invalid_argument("a unicode column holds count * width code units");
    }
    StringColumn column(Layout::ucs4);
    column.codes_ = codes.data();
    column.width_ = width;
    column.size_ = count;
    return column;
}

namespace {

// Copies the bytes because a view's address need not be aligned for an int32; the value is read in
// native byte order.
int32_t int32_at(const uint8_t* bytes) {
    int32_t value = 0;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

// A string of at most this many bytes is held in its view itself.
constexpr int32_t inline_bytes = 12;

}  // namespace

StringColumn StringColumn::views(std::span<const uint8_t> views,
                                 std::span<const uint8_t* const> buffers,
                                 std::span<const int64_t> buffer_sizes) {
    if (views.size() % 16 != 0 || buffers.size() != buffer_sizes.size()) {
        throw std::invalid_argument("string views are 16 bytes each, one size per buffer");
    }
    StringColumn column(Layout::views);
    column.data_ = views.data();
    column.buffers_ = buffers.data();
    column.size_ = static_cast<int64_t>(views.size() / 16);
    for (int64_t i = 0; i < column.size_; ++i) {
        const uint8_t* view = views.data() + 16 * i;
        const int32_t length = int32_at(view);
        // A short string's text may fill bytes 4 to 15 of its view, so the index and offset below
        // must not be read from them.
        if (length <= inline_bytes) {
            if (length < 0) {
                throw std::invalid_argument("a string view of negative length");
            }
            continue;
        }
        const int32_t buffer = int32_at(view + 8);
        const int32_t offset = int32_at(view + 12);
        // The sum is taken in 64 bits, as an offset and a length that each fit an int32 can
        // overflow one together.
        if (buffer < 0 || static_cast<size_t>(buffer) >= buffers.size() || offset < 0 ||
            int64_t{offset} + length > buffer_sizes[static_cast<size_t>(buffer)]) {
            throw std::invalid_argument("a string view points outside its buffers");
        }
    }
    return column;
}

// Relies on the checks made in views() for the buffer index and range. A short string's result
// points into the view itself, a longer one's into its data buffer.
std::string_view StringColumn::viewed(int64_t i) const {
    const uint8_t* view = data_ + 16 * i;
    const int32_t length = int32_at(view);
    if (length <= inline_bytes) {
        return {reinterpret_cast<const char*>(view + 4), static_cast<size_t>(length)};
    }
    const uint8_t* buffer = buffers_[int32_at(view + 8)];
    return {reinterpret_cast<const char*>(buffer) + int32_at(view + 12),
            static_cast<size_t>(length)};
}

int64_t StringColumn::code_count(int64_t i) const {
    const uint32_t* codes = codes_ + i * width_;
    int64_t count = width_;
    // Only trailing zeros are padding: {97, 0, 98, 0, 0} counts 3 and keeps the inner zero, and a
    // row of zeros counts 0.
    while (count > 0 && codes[count - 1] == 0) {
        --count;
    }
    return count;
}

std::string_view StringColumn::encoded(int64_t i, std::string& scratch) const {
    const uint32_t* codes = codes_ + i * width_;
    const int64_t count = code_count(i);
    // The OR of all code units is below 0x80 exactly when each of them is, so one test after the
    // loop settles the whole string.
    uint32_t seen = 0;
    for (int64_t k = 0; k < count; ++k) {
        seen |= codes[k];
    }
    if (seen < 0x80) {
        // ASCII, as most keys are: a byte per code unit, in a loop the
        // compiler vectorises.
        if (static_cast<int64_t>(scratch.size()) < count) {
            scratch.resize(static_cast<size_t>(count));
        }
        char* out = scratch.data();
        for (int64_t k = 0; k < count; ++k) {
            out[k] = static_cast<char>(codes[k]);
        }
        return {out, static_cast<size_t>(count)};
    }
    // append_utf8 adds at the end, so the previous string must go first.
    scratch.clear();
    append_utf8({codes, static_cast<size_t>(count)}, scratch);
    return scratch;
}

int64_t StringColumn::utf8_length(int64_t i) const {
    switch (layout_) {
    case Layout::utf8:
        return offsets_[i + 1] - offsets_[i];
    case Layout::views:
        return int32_at(data_ + 16 * i);
    case Layout::ucs4:
        break;
    }
    // Measures without encoding, over the same trimmed code units that encoded() uses.
    return utf8_size({codes_ + i * width_, static_cast<size_t>(code_count(i))});
}

int64_t StringColumn::stored_bytes(int64_t begin, int64_t end) const {
    switch (layout_) {
    case Layout::utf8:
        return offsets_[end] - offsets_[begin];
    case Layout::views: {
        int64_t bytes = 16 * (end - begin);
        for (int64_t i = begin; i < end; ++i) {
            const int32_t length = int32_at(data_ + 16 * i);
            // Short strings are already paid for by their 16-byte view: lengths 5 and 20 give 32 +
            // 20 = 52.
            bytes += length > inline_bytes ? length : 0;
        }
        return bytes;
    }
    case Layout::ucs4:
        break;
    }
    // Padding is included, at 4 bytes per code unit. No code unit encodes to more than 4 bytes, so
    // this also bounds the UTF-8 size.
    return (end - begin) * width_ * 4;
}

void append_utf8(std::span<const uint32_t> codes, std::string& out) {
    for (const uint32_t code : codes) {
        const int64_t size = encoded_size(code);
        if (size == 1) {
            out.push_back(static_cast<char>(code));
            continue;
        }
        // The lead byte holds the high bits after its length marker, each
        // continuation byte six more; bits beyond a byte are dropped, as a
        // cast to uint8 drops them.
        constexpr uint32_t lead[] = {0, 0, 0xC0, 0xE0, 0xF0};
        // For 0x20AC, size is 3 and the shift 12, so the lead byte is 0xE0 | 0x2 = 0xE2; shifts of
        // 6 and 0 then give 0x82 and 0xAC.
        const auto high_shift = static_cast<uint32_t>(6 * (size - 1));
        out.push_back(static_cast<char>(static_cast<uint8_t>(lead[size] | (code >> high_shift))));
        for (int64_t k = 1; k < size; ++k) {
            const auto shift = static_cast<uint32_t>(6 * (size - 1 - k));
            out.push_back(static_cast<char>(0x80 | ((code >> shift) & 0x3F)));
        }
    }
}

// Must use the same encoded_size as append_utf8, or sizes worked out beforehand would not fit the
// bytes written.
int64_t utf8_size(std::span<const uint32_t> codes) {
    int64_t size = 0;
    for (const uint32_t code : codes) {
        size += encoded_size(code);
    }
    return size;
}

}  // namespace sorvane::strings
