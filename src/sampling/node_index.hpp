// NodeIndex: the per-call map from a sampled-node pair (batch, node index) to
// its local index. Open addressing with linear probing over a power-of-two
// table kept at most half full; clearing keeps the table for the next call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

    // A new pair receives the count as its local index and the count grows by
    // one; a known pair returns the local index it got first.
    Insertion insert(SampledNode key) {
        if (2 * (count_ + 1) > static_cast<int64_t>(slots_.size())) {
            grow();
        }
        for (size_t slot = hash(key) & mask_;; slot = (slot + 1) & mask_) {
            Slot& entry = slots_[slot];
            if (entry.local == empty) {
                entry = {key, count_};
                return {count_++, true};
            }
            if (entry.key == key) {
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
        SampledNode key;
        int64_t local;
    };
    static constexpr int64_t empty = -1;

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

    std::vector<Slot> slots_;
    size_t mask_ = 0;
    int64_t count_ = 0;
};

}  // namespace sorvane
