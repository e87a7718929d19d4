// What a sampler's per-call lists keep between calls. Memory is kept, so that
// steady calls do not reallocate, unless it is far larger than what the call
// used: one huge call must not pin its memory for the sampler's lifetime. A
// short list is copied into its result array and keeps its memory whatever it
// holds; only a long one hands its block over, and only such blocks are
// pooled for the next call.
#pragma once

#include <cstddef>
#include <vector>

namespace sorvane {

// Values: a list shorter than this is short.
inline constexpr size_t short_list = 4096;

// Whether an emptied list should give its memory back rather than keep it for
// the next call, having room for `capacity` values and holding at most `size`.
[[nodiscard]] inline bool keeps_too_much(size_t capacity, size_t size) {
    return capacity > short_list && capacity > 4 * size;
}

// Empties a per-call vector for the next call by that rule, `used` being the
// most it held during this call. Never allocates, since it runs while a call
// unwinds.
template <typename T, typename Allocator>
void release_list(std::vector<T, Allocator>& list, size_t used) noexcept {
    const bool oversized = keeps_too_much(list.capacity(), used);
    list.clear();
    if (oversized) {
        std::vector<T, Allocator>().swap(list);
    }
}

// The same for a vector whose length at the end of the call is what it used.
template <typename T, typename Allocator>
void release_list(std::vector<T, Allocator>& list) noexcept {
    release_list(list, list.size());
}

}  // namespace sorvane
