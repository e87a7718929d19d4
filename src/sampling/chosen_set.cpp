#include "sampling/chosen_set.hpp"

#include <algorithm>
#include <bit>

#include "base/call_memory.hpp"

namespace sorvane {

void ChosenSet::prepare(int64_t n, int64_t k, InterruptBudget& budget) {
    chosen_.clear();
    use_flags_ = static_cast<uint64_t>(n) < flag_limit;
    if (use_flags_) {
        if (flags_.size() < static_cast<size_t>(n)) {
            flags_.resize(static_cast<size_t>(n), 0);
        }
        return;
    }
    const size_t capacity = std::bit_ceil(static_cast<size_t>(2 * k + 2));
    if (slots_.capacity() > 4 * capacity) {
        LargeVector<int64_t>().swap(slots_);  // do not keep a huge earlier k's memory
    }
    // The mask is set once the table is whole: an interrupted fill leaves a
    // table that the next prepare() fills again before any use.
    assign_in_chunks(slots_, capacity, int64_t{-1}, budget);
    mask_ = capacity - 1;
    slots_used_ = std::max(slots_used_, capacity);
}

bool ChosenSet::insert_hashed(int64_t index) {
    uint64_t h = static_cast<uint64_t>(index) * 0x9E3779B97F4A7C15ULL;
    h ^= h >> 29;
    size_t slot = static_cast<size_t>(h) & mask_;
    for (; slots_[slot] != -1; slot = (slot + 1) & mask_) {
        if (slots_[slot] == index) {
            return false;
        }
    }
    slots_[slot] = index;
    chosen_.push_back(index);
    return true;
}

void ChosenSet::release() {
    if (use_flags_) {
        for (const int64_t index : chosen_) {
            flags_[static_cast<size_t>(index)] = 0;
        }
    }
    chosen_used_ = std::max(chosen_used_, chosen_.size());
    chosen_.clear();
}

void ChosenSet::end_call() noexcept {
    release_list(chosen_, chosen_used_);
    release_list(slots_, slots_used_);
    chosen_used_ = 0;
    slots_used_ = 0;
}

}  // namespace sorvane
