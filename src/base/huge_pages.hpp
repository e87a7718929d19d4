// Huge-page advice for large blocks that the sampler writes and reads at
// random: a fresh block costs a page fault and a zeroed page per 4 KiB first
// touched, and a random access into megabytes of small pages misses the TLB,
// whose walk inside a virtual machine costs several memory reads. Large
// blocks ask for huge pages, as NumPy does for its own large arrays.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace sorvane {

// Bytes from which a block can hold a huge page.
inline constexpr size_t huge_pages_from = size_t{2} << 20;

// Asks for huge pages for the whole pages of [begin, begin + bytes), before
// they are first touched, when the block is large enough to hold one. Advice
// only: a kernel without huge pages refuses it, which is fine.
inline void advise_huge_pages(const void* begin, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t page = 4096;
    if (begin == nullptr || bytes < huge_pages_from) {
        return;
    }
    const auto first = reinterpret_cast<uintptr_t>(begin);
    const uintptr_t aligned = (first + page - 1) & ~(page - 1);
    (void)madvise(reinterpret_cast<void*>(aligned), first + bytes - aligned, MADV_HUGEPAGE);
#else
    (void)begin;
    (void)bytes;
#endif
}

}  // namespace sorvane
