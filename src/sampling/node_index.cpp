#include "sampling/node_index.hpp"

#include <algorithm>
#include <bit>
#include <random>

#if defined(__linux__)
#include <sys/random.h>
#endif

namespace sorvane {

NodeHashKey NodeHashKey::random() {
    NodeHashKey key;
#if defined(__linux__)
    // One system call; std::random_device costs tens of microseconds here
    // (it opens and reads the entropy device word by word).
    uint64_t words[3];
    if (getrandom(words, sizeof words, 0) == static_cast<ssize_t>(sizeof words)) {
        key.batch = words[0];
        key.node = words[1];
        key.fold = words[2] | 1;  // odd: a multiplier that loses no low bit
        return key;
    }
#endif
    std::random_device entropy;
    const auto word = [&entropy] {
        static_assert(sizeof(std::random_device::result_type) == 4);
        return (static_cast<uint64_t>(entropy()) << 32) | entropy();
    };
    key.batch = word();
    key.node = word();
    key.fold = word() | 1;
    return key;
}

void NodeIndex::grow(const Int64List& batches, const Int64List& nodes) {
    const size_t capacity = std::max(min_capacity, 2 * slots_.size());
    std::vector<Slot>().swap(slots_);
    slots_.assign(capacity, Slot{0, 0});
    mask_ = capacity - 1;
    for (int64_t local = 0; local < count_; ++local) {
        const auto j = static_cast<size_t>(local);
        const uint64_t h = hash({batches[j], nodes[j]});
        size_t slot = static_cast<size_t>(h) & mask_;
        while (slots_[slot].tag != 0) {
            slot = (slot + 1) & mask_;
        }
        slots_[slot] = {tag_of(h), static_cast<int32_t>(local)};
    }
}

void NodeIndex::clear() {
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
        std::vector<Slot>().swap(slots_);
        mask_ = 0;
    } else if (epoch_ == epoch_mask) {
        std::fill(slots_.begin(), slots_.end(), Slot{0, 0});
        epoch_ = 1;
    } else {
        ++epoch_;
    }
}

}  // namespace sorvane
