// A 64-bit hash of a string's bytes, eight bytes at a time: equal bytes, equal
// hashes. Not a secret hash: a key table compares the bytes of every key whose
// hash matches, so a collision costs time, never a wrong answer.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace sorvane::strings {

inline uint64_t hash_bytes(std::string_view bytes) {
    constexpr uint64_t multiplier = 0x9E3779B97F4A7C15ULL;
    constexpr uint64_t mix = 0xFF51AFD7ED558CCDULL;
    const auto mixed_in = [](uint64_t h, uint64_t word) {
        h = (h ^ word) * multiplier;
        return h ^ (h >> 29);
    };
    uint64_t h = (bytes.size() + multiplier) * multiplier;
    size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
        uint64_t word = 0;
        std::memcpy(&word, bytes.data() + at, 8);
        h = mixed_in(h, word);
    }
    if (at < bytes.size()) {
        // The last bytes: the final eight, shifted past the ones already
        // mixed in, when the string has eight; else byte by byte.
        const size_t tail = bytes.size() - at;
        uint64_t word = 0;
        if (bytes.size() >= 8) {
            std::memcpy(&word, bytes.data() + bytes.size() - 8, 8);
            word >>= 8 * (8 - tail);
        } else {
            for (size_t k = 0; k < tail; ++k) {
                word |= uint64_t{static_cast<uint8_t>(bytes[at + k])} << (8 * k);
            }
        }
        h = mixed_in(h, word);
    }
    h ^= h >> 33;
    h *= mix;
    return h ^ (h >> 33);
}

}  // namespace sorvane::strings
