#include "sampling/node_index.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <random>

#include "base/huge_pages.hpp"

#if defined(__linux__)
#include <sys/random.h>
#endif

namespace sorvane {

NodeHashKey NodeHashKey::random() {
    std::array<uint64_t, 2> words{};
#if defined(__linux__)
    // One system call; std::random_device opens a device first, which costs
    // more than the rest of a sampler's construction.
    const bool filled =
        getrandom(words.data(), sizeof words, 0) == static_cast<ssize_t>(sizeof words);
#else
    const bool filled = false;
#endif
    if (!filled) {
        std::random_device entropy;
        static_assert(sizeof(std::random_device::result_type) == 4);
        for (uint64_t& word : words) {
            word = (static_cast<uint64_t>(entropy()) << 32) | entropy();
        }
    }
    NodeHashKey key;
    key.batch = words[0];
    key.node = words[1];
    return key;
}

void NodeIndex::grow_to(size_t capacity, const Int64List& batches, const Int64List& nodes) {
    LargeVector<Slot>().swap(slots_);
    mask_ = 0;
    try {
        // Every insert touches a slot at random: a table of megabytes in
        // small pages would miss the TLB on most of them.
        slots_.reserve(capacity);
        advise_huge_pages(slots_.data(), capacity * sizeof(Slot));
        assign_in_chunks(slots_, capacity, Slot{0, 0}, *budget_);
    } catch (...) {
        // A part of a table would pass for a whole one with the old mask.
        LargeVector<Slot>().swap(slots_);
        throw;
    }
    mask_ = capacity - 1;
    for (int64_t local = 0; local < count_;) {
        const int64_t last = local + budget_->take(count_ - local);
        for (; local < last; ++local) {
            const auto j = static_cast<size_t>(local);
            const uint64_t h = hash({batches[j], nodes[j]});
            size_t slot = static_cast<size_t>(h) & mask_;
            while (slots_[slot].tag != 0) {
                slot = (slot + 1) & mask_;
            }
            slots_[slot] = {tag_of(h), static_cast<int32_t>(local)};
        }
    }
}

void NodeIndex::clear() {
    budget_ = nullptr;
    if (count_ == 0) {
        return;
    }
    // A table far larger than this call needed is let go, and grow() starts
    // afresh: one huge call must not pin its memory for the sampler's
    // lifetime. Otherwise the table is kept, so steady calls neither allocate
    // nor fault in fresh pages, and emptied by moving to the next epoch.
    // Never allocates, since it runs while a call unwinds.
    const size_t fitting = std::bit_ceil(static_cast<size_t>(4 * count_ / 3 + 1));
    count_ = 0;
    if (slots_.size() > 4 * fitting) {
        LargeVector<Slot>().swap(slots_);
        mask_ = 0;
    } else if (epoch_ == epoch_mask) {
        std::fill(slots_.begin(), slots_.end(), Slot{0, 0});
        epoch_ = 1;
    } else {
        ++epoch_;
    }
}

}  // namespace sorvane
