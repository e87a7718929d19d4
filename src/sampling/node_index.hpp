// NodeIndex: the per-call map from a sampled-node pair (batch, node index) to
// its local index. Open addressing with linear probing over a power-of-two
// table kept at most three quarters full; clearing keeps the table for the
// next call.
//
// The pairs themselves live in the node type's lists (entry j of the batch
// and node-id lists is the pair of local index j), so a slot holds only the
// local index and a tag: 8 bytes. The tag is 24 bits of the pair's hash and
// the epoch of the call that wrote it; a slot of another epoch is empty, so
// clearing the table for the next call is a new epoch, not a refill (a
// table of millions of slots would cost a call its whole size in writes).
// A slot whose tag matches is confirmed against the lists. Local indices
// are 32-bit, so a call holds fewer than 2**31 nodes of one type; such a
// table would take 16 GiB.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/errors.hpp"
#include "base/int64_list.hpp"
#include "base/large_blocks.hpp"
#include "sampling/interrupt_budget.hpp"
#include "sampling/prefetch.hpp"
#include "sampling/sampled_node.hpp"

namespace sorvane {

// The secret of a sampler's node-index hash, drawn from the system's entropy
// source once per sampler. Node ids and seeds come from outside; with a hash
// known in advance, ids could be chosen that all land in a few slots and make
// every insertion walk one long cluster. Only where a pair sits in the table
// depends on the key, never a local index, an order or a result.
struct NodeHashKey {
    uint64_t batch = 0x9E3779B97F4A7C15ULL;
    uint64_t node = 0xD6E8FEB86659FD93ULL;

    [[nodiscard]] static NodeHashKey random();
};

class NodeIndex {
public:
    struct Insertion {
        int64_t local;
        bool inserted;
    };

    static constexpr int64_t max_count = std::numeric_limits<int32_t>::max();

    // Finds the pair among those of `batches` and `nodes`, the lists that
    // hold every pair inserted so far by local index. A new pair receives the
    // count as its local index and the count grows by one (the caller then
    // appends it to the lists); a known pair returns the local index it got
    // first.
    Insertion insert(SampledNode key, const Int64List& batches, const Int64List& nodes) {
        if (4 * (count_ + 1) > 3 * static_cast<int64_t>(slots_.size())) {
            grow(batches, nodes);
        }
        const uint64_t h = hash(key);
        const uint32_t wanted = tag_of(h);
        for (size_t slot = static_cast<size_t>(h) & mask_;; slot = (slot + 1) & mask_) {
            Slot& entry = slots_[slot];
            if (entry.tag == wanted) {
                const auto local = static_cast<size_t>(entry.local);
                if (nodes[local] == key.node && batches[local] == key.batch) {
                    return {entry.local, false};
                }
            } else if ((entry.tag & epoch_mask) != epoch_) {
                if (count_ == max_count) {
                    throw_too_many_nodes();
                }
                entry = {wanted, static_cast<int32_t>(count_)};
                return {count_++, true};
            }
        }
    }

    // Starts loading the slot where key's probe begins; a later insert() of
    // that key then finds it in cache. Harmless if the table grows meanwhile.
    void prefetch(SampledNode key) const {
        if (!slots_.empty()) {
            sorvane::prefetch(&slots_[static_cast<size_t>(hash(key)) & mask_]);
        }
    }

    // Makes room for `count` pairs in all at once, where a call knows ahead
    // that it will insert about that many: one step to the size that holds
    // them, instead of a doubling and a refill after every few inserts.
    void reserve(int64_t count, const Int64List& batches, const Int64List& nodes) {
        const size_t capacity = capacity_for(count);
        if (capacity > slots_.size()) {
            grow_to(capacity, batches, nodes);
        }
    }

    // Ends the call: the table is empty for the next one.
    void clear();

    // Before the first insertion of a call: the key (a table emptied by
    // clear() may change it) and the call's interrupt budget, which growing
    // draws on, valid until clear().
    void begin_call(const NodeHashKey& key, InterruptBudget& budget) {
        key_ = key;
        budget_ = &budget;
    }

private:
    struct Slot {
        uint32_t tag;  // hash bits above the epoch bits; never written: 0, empty
        int32_t local;
    };
    static_assert(sizeof(Slot) == 8);
    static constexpr size_t min_capacity = 16;
    // The low tag bits hold the epoch, 1 to 255; after 255 calls the table is
    // wiped once and the epochs start over, so no slot of an earlier call can
    // pass for one of this call.
    static constexpr uint32_t epoch_mask = 0xFF;

    [[nodiscard]] uint32_t tag_of(uint64_t h) const {
        return (static_cast<uint32_t>(h >> 32) & ~epoch_mask) | epoch_;
    }

    // The 128-bit product of two words, its halves folded together: every
    // bit of either word reaches every bit of the result.
    static uint64_t fold_product(uint64_t a, uint64_t b) {
        __extension__ using Product = unsigned __int128;
        const Product product = static_cast<Product>(a) * b;
        return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
    }

    // Both words keyed before they meet, so no choice of node ids lines up
    // their slots without the key: the mask takes the low bits, the check the
    // high ones.
    [[nodiscard]] uint64_t hash(SampledNode key) const {
        return fold_product(static_cast<uint64_t>(key.batch) ^ key_.batch,
                            static_cast<uint64_t>(key.node) ^ key_.node);
    }

    // The smallest table that holds `count` pairs within the load limit.
    [[nodiscard]] static size_t capacity_for(int64_t count) {
        const auto wanted = static_cast<size_t>((4 * count + 2) / 3);
        return std::max(min_capacity, std::bit_ceil(wanted));
    }

    void grow(const Int64List& batches, const Int64List& nodes) {
        grow_to(std::max(min_capacity, 2 * slots_.size()), batches, nodes);
    }

    // Replaces the table by one of `capacity` slots, refilled from the lists
    // in local-index order: the old table is gone before the new one is
    // made, so growing never holds both. Every slot of the new table is
    // empty, whatever the epoch. Both the clearing and the refill draw on the
    // call's interrupt budget. An interrupt while clearing leaves no table;
    // one while refilling leaves a table of the new size with part of the
    // entries, which clear() empties like any other.
    void grow_to(size_t capacity, const Int64List& batches, const Int64List& nodes);

    LargeVector<Slot> slots_;
    size_t mask_ = 0;
    int64_t count_ = 0;
    uint32_t epoch_ = 1;
    NodeHashKey key_;
    InterruptBudget* budget_ = nullptr;  // the running call's, from begin_call() to clear()
};

}  // namespace sorvane
