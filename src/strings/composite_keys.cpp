/*
 * Builds one byte string per row out of several key columns, in two passes over the same parts.
 * The first pass measures the rows and sums their sizes into offsets; the second writes each row
 * at its offset, so it needs the finished offsets of those same parts. Both get a row's text from
 * text_of and their chunks from plan_of, which keeps measured and written sizes in step. Rows
 * share no output bytes, so chunks can run on several threads in any order.
 */
#include "strings/composite_keys.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sorvane::strings {

namespace {

// Room for the decimal digits of any int64, its sign included.
using Digits = std::array<char, 24>;

// The result points into `digits` and holds until that buffer is written again. The longest int64
// takes 20 characters with its sign, so to_chars cannot run out of room and its error code is not
// read.
std::string_view decimal(int64_t value, Digits& digits) {
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    return {digits.data(), static_cast<size_t>(written.ptr - digits.data())};
}

// Must match the length of decimal(value) for counts, which are zero or more: 120 becomes 12, then
// 1, giving 3, and 0 gives 1. A sign is not counted.
int64_t decimal_size(int64_t value) {
    int64_t size = 1;
    for (; value >= 10; value /= 10) {
        ++size;
    }
    return size;
}

// Every byte of UTF-8 but a continuation byte starts a character.
int64_t characters(std::string_view utf8) {
    int64_t count = 0;
    for (const char byte : utf8) {
        count += static_cast<int64_t>((static_cast<uint8_t>(byte) & 0xC0U) != 0x80U);
    }
    return count;
}

// A row's text in a part, with its count of characters: a string's UTF-8
// (its own bytes, or `scratch`), or an integer's digits (in `digits`).
struct Text {
    std::string_view bytes;
    int64_t characters;
};

Text text_of(const KeyPart& part, int64_t row, std::string& scratch, Digits& digits) {
    if (part.column() != nullptr) {
        const std::string_view bytes = part.column()->utf8_of(row, scratch);
        return {bytes, characters(bytes)};
    }
    const std::string_view bytes = decimal(part.values()[static_cast<size_t>(row)], digits);
    // Digits and '-' are ASCII, so bytes and characters are equal in number.
    return {bytes, static_cast<int64_t>(bytes.size())};
}

// Chunks bounded by the bytes of the part that stores the most, if any part
// holds strings; integers alone make rows of bounded size.
ChunkPlan plan_of(std::span<const KeyPart> parts) {
    const StringColumn* widest = nullptr;
    // Starts below zero so that a string part storing 0 bytes is still chosen; on a tie the
    // earlier part stays.
    int64_t most = -1;
    for (const KeyPart& part : parts) {
        if (part.column() != nullptr) {
            const int64_t bytes = part.column()->stored_bytes(0, part.size());
            if (bytes > most) {
                most = bytes;
                widest = part.column();
            }
        }
    }
    if (widest != nullptr) {
        return {*widest, strings_per_chunk, bytes_per_chunk};
    }
    return {composite_rows(parts), strings_per_chunk};
}

}  // namespace

int64_t composite_rows(std::span<const KeyPart> parts) {
    if (parts.empty()) {
        throw std::invalid_argument("a composite key has at least one part");
    }
    const int64_t rows = parts.front().size();
    for (const KeyPart& part : parts) {
        if (part.size() != rows) {
            throw std::invalid_argument("the parts of a composite key differ in length");
        }
    }
    return rows;
}

void composite_offsets(std::span<const KeyPart> parts, std::span<int64_t> offsets, int threads,
                       StopCheck& stop) {
    const ChunkPlan plan = plan_of(parts);
    offsets[0] = 0;
    for_each_chunk(plan, threads, stop, [&](int64_t begin, int64_t end) {
        std::string scratch;
        Digits digits{};
        for (int64_t i = begin; i < end; ++i) {
            // A part tagged 's' with the text "né" is written "s2:né": 2 characters but 3 bytes,
            // so its size is 2 + 1 + 3 = 6.
            int64_t size = 0;
            for (const KeyPart& part : parts) {
                const Text text = text_of(part, i, scratch, digits);
                // The tag, the count, ':' and the text.
                size += 2 + decimal_size(text.characters) + static_cast<int64_t>(text.bytes.size());
            }
            // Row i alone writes this element, so threads do not collide; until the sum below it
            // holds a size, not an offset.
            offsets[static_cast<size_t>(i) + 1] = size;
        }
    });
    // Runs once all chunks have returned, since each offset needs the one before it: sizes 6 and 9
    // become 0, 6, 15.
    for (size_t i = 1; i < offsets.size(); ++i) {
        offsets[i] += offsets[i - 1];
    }
}

void write_composite(std::span<const KeyPart> parts, std::span<const int64_t> offsets,
                     std::span<uint8_t> data, int threads, StopCheck& stop) {
    const ChunkPlan plan = plan_of(parts);
    for_each_chunk(plan, threads, stop, [&](int64_t begin, int64_t end) {
        std::string scratch;
        Digits digits{};
        // Apart from `digits`, which may still hold the integer's text when the count is
        // formatted.
        Digits count{};
        for (int64_t i = begin; i < end; ++i) {
            uint8_t* out = data.data() + offsets[static_cast<size_t>(i)];
            for (const KeyPart& part : parts) {
                const Text text = text_of(part, i, scratch, digits);
                const std::string_view characters = decimal(text.characters, count);
                *out++ = static_cast<uint8_t>(part.tag());
                std::memcpy(out, characters.data(), characters.size());
                out += characters.size();
                *out++ = ':';
                std::memcpy(out, text.bytes.data(), text.bytes.size());
                out += text.bytes.size();
            }
        }
    });
}

}  // namespace sorvane::strings
