// Memory for the blocks of the sampler's lists and results. A block of
// megabytes is a mapping of its own, so that freeing it gives its pages back
// at once. From the heap it would often not: the allocator serves blocks of
// that size from the heap once it has freed a few mapped ones, and keeps what
// is freed in the middle of the heap resident, so the memory of one huge call
// stayed with the process after its results were gone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "base/huge_pages.hpp"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace sorvane {

#if defined(__linux__) && defined(MREMAP_MAYMOVE)

// Bytes from which a block is a mapping of its own: the size from which it
// asks for huge pages, whose advice then goes with the mapping.
inline constexpr size_t own_mapping_from = huge_pages_from;

[[nodiscard]] inline bool is_own_mapping(size_t bytes) { return bytes >= own_mapping_from; }

[[nodiscard]] inline size_t mapped_length(size_t bytes) {
    constexpr size_t page = 4096;
    return (bytes + page - 1) & ~(page - 1);
}

[[nodiscard]] inline void* map_block(size_t bytes) {
    void* mapped = mmap(nullptr, mapped_length(bytes), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) {
        throw std::bad_alloc();
    }
    return mapped;
}

// Frees a block of `bytes` that allocate_block() or resize_block() made.
inline void free_block(void* block, size_t bytes) noexcept {
    if (block == nullptr) {
        return;
    }
    if (is_own_mapping(bytes)) {
        (void)munmap(block, mapped_length(bytes));
    } else {
        std::free(block);
    }
}

// Resizes a block of `old_bytes` (nullptr when there is none) to `new_bytes`,
// keeping its first values: realloc within the heap, mremap between
// mappings, a copy across the two. Throws std::bad_alloc, the old block then
// untouched.
[[nodiscard]] inline void* resize_block(void* block, size_t old_bytes, size_t new_bytes) {
    const bool was_mapped = block != nullptr && is_own_mapping(old_bytes);
    if (!is_own_mapping(new_bytes)) {
        if (!was_mapped) {
            void* grown = std::realloc(block, new_bytes);
            if (grown == nullptr) {
                throw std::bad_alloc();
            }
            return grown;
        }
        void* moved = std::malloc(new_bytes);
        if (moved == nullptr) {
            throw std::bad_alloc();
        }
        std::memcpy(moved, block, new_bytes);
        free_block(block, old_bytes);
        return moved;
    }
    if (was_mapped) {
        void* remapped =
            mremap(block, mapped_length(old_bytes), mapped_length(new_bytes), MREMAP_MAYMOVE);
        if (remapped == MAP_FAILED) {
            throw std::bad_alloc();
        }
        return remapped;
    }
    void* mapped = map_block(new_bytes);
    if (block != nullptr) {
        std::memcpy(mapped, block, old_bytes < new_bytes ? old_bytes : new_bytes);
        std::free(block);
    }
    return mapped;
}

#else

inline void free_block(void* block, size_t /*bytes*/) noexcept { std::free(block); }

[[nodiscard]] inline void* resize_block(void* block, size_t /*old_bytes*/, size_t new_bytes) {
    void* grown = std::realloc(block, new_bytes);
    if (grown == nullptr) {
        throw std::bad_alloc();
    }
    return grown;
}

#endif

// An allocator that takes the blocks above from large_blocks.hpp's rule: a
// vector of megabytes is a mapping of its own, freed at once when it goes.
template <typename T>
struct LargeBlockAllocator {
    using value_type = T;
    LargeBlockAllocator() = default;
    template <typename U>
    explicit LargeBlockAllocator(const LargeBlockAllocator<U>& /*other*/) noexcept {}

    [[nodiscard]] T* allocate(size_t count) {
        return static_cast<T*>(resize_block(nullptr, 0, count * sizeof(T)));
    }
    void deallocate(T* block, size_t count) noexcept { free_block(block, count * sizeof(T)); }

    template <typename U>
    bool operator==(const LargeBlockAllocator<U>& /*other*/) const noexcept {
        return true;
    }
};

// A per-call vector that one huge call may make hundreds of megabytes long.
template <typename T>
using LargeVector = std::vector<T, LargeBlockAllocator<T>>;

}  // namespace sorvane
