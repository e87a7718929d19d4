// NodeIndex: the per-call map from a sampled-node pair (batch, node index) to
// its local index. Open addressing with linear probing over a power-of-two
// table kept at most three quarters full; clearing keeps the table for the
// next call.
//
// A slot is 16 bytes: the node index, and the batch and local index as 32-bit
// values. A call therefore holds fewer than 2**31 nodes of one type (and so
// fewer than 2**31 seeds); the table of such a call would take 32 GiB.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/errors.hpp"

namespace sorvane {

// A node as one seed's subgraph sees it: nodes are de-duplicated per batch.
struct SampledNode {
    int64_t batch;
    int64_t node;

    friend bool operator==(const SampledNode&, const SampledNode&) = default;
};

class NodeIndex {
public:
    struct Insertion {
        int64_t local;
        bool inserted;
    };

    static constexpr int64_t max_count = std::numeric_limits<int32_t>::max();

    // A new pair receives the count as its local index and the count grows by
    // one; a known pair returns the local index it got first.
    Insertion insert(SampledNode key) {
        if (4 * (count_ + 1) > 3 * static_cast<int64_t>(slots_.size())) {
            grow();
        }
        const auto batch = static_cast<int32_t>(key.batch);
        for (size_t slot = hash(key) & mask_;; slot = (slot + 1) & mask_) {
            Slot& entry = slots_[slot];
            if (entry.local == empty) {
                if (count_ == max_count) {
                    throw_too_many_nodes();
                }
                entry = {key.node, batch, static_cast<int32_t>(count_)};
                return {count_++, true};
            }
            if (entry.node == key.node && entry.batch == batch) {
                return {entry.local, false};
            }
        }
    }

    // Starts loading the slot where key's probe begins; a later insert() of
    // that key then finds it in cache. Harmless if the table grows meanwhile.
    void prefetch(SampledNode key) const {
        if (!slots_.empty()) {
            __builtin_prefetch(&slots_[hash(key) & mask_]);
        }
    }

    void clear();

private:
    struct Slot {
        int64_t node;
        int32_t batch;  // every batch is a seed's position, below max_count
        int32_t local;
    };
    static_assert(sizeof(Slot) == 16);
    static constexpr int32_t empty = -1;

    static size_t hash(SampledNode key) {
        // Batches and node indices are small dense integers; a multiply-xorshift
        // spreads them over the whole word before the mask takes the low bits.
        uint64_t h = static_cast<uint64_t>(key.batch) * 0x9E3779B97F4A7C15ULL ^
                     static_cast<uint64_t>(key.node);
        h ^= h >> 32;
        h *= 0xD6E8FEB86659FD93ULL;
        h ^= h >> 32;
        return static_cast<size_t>(h);
    }

    void grow();

    static constexpr size_t min_capacity = 16;

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    int64_t count_ = 0;
};

}  // namespace sorvane
