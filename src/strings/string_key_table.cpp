#include "strings/string_key_table.hpp"

#include <array>
#include <bit>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include <sys/mman.h>

#include "strings/string_hash.hpp"

namespace sorvane::strings {

namespace {

// At most half the slots hold a key: a look-up for a missing key ends at an
// empty slot after about two probes.
size_t slot_count(int64_t keys) {
    return std::bit_ceil(std::max<size_t>(2 * static_cast<size_t>(keys), 16));
}

inline void prefetch(const void* address) { __builtin_prefetch(address); }

constexpr size_t huge_page = size_t{1} << 21;

}  // namespace

StringKeyTable::Slots::Slots(size_t count) : count_(count) {
    // A table of a few huge pages or more starts at one; a smaller one at a
    // cache line (its size is a power of two of 16 slots or more).
    const bool large = count * sizeof(Slot) >= 4 * huge_page;
    const size_t alignment = large ? huge_page : 64;
    const size_t bytes = (count * sizeof(Slot) + alignment - 1) / alignment * alignment;
    auto* memory = static_cast<Slot*>(std::aligned_alloc(alignment, bytes));
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    slots_.reset(memory);
#ifdef MADV_HUGEPAGE
    if (large) {
        // A hint: without huge pages the table works the same, only slower.
        madvise(memory, bytes, MADV_HUGEPAGE);
    }
#endif
    std::uninitialized_fill_n(memory, count, Slot{0, -1});
}

void StringKeyTable::Slots::Free::operator()(Slot* slots) const { std::free(slots); }

StringKeyTable::StringKeyTable(const StringColumn& keys, int threads, StopCheck& stop)
    : keys_(keys), slots_(slot_count(keys.size())), shift_(64 - std::countr_zero(slots_.size())) {
    const ChunkPlan plan(keys, strings_per_chunk, bytes_per_chunk);
    std::vector<uint64_t> hashes(static_cast<size_t>(keys.size()));
    for_each_chunk(plan, threads, stop, [&](int64_t begin, int64_t end) {
        std::string scratch;
        for (int64_t i = begin; i < end; ++i) {
            hashes[i] = hash_bytes(keys_.utf8_of(i, scratch));
        }
    });
    // Entered in row order, so that a repeat meets the earliest row of its key.
    std::string mine;
    std::string theirs;
    for (size_t chunk = 0; chunk < plan.count(); ++chunk) {
        for (int64_t row = plan.begin(chunk); row < plan.end(chunk); ++row) {
            insert(row, hashes[row], mine, theirs);
        }
        stop.check();
    }
}

void StringKeyTable::insert(int64_t row, uint64_t hash, std::string& mine, std::string& theirs) {
    size_t slot = home_of(hash);
    while (slots_[slot].row >= 0) {
        const Slot& held = slots_[slot];
        if (held.hash == hash && keys_.utf8_of(held.row, theirs) == keys_.utf8_of(row, mine)) {
            if (!first_repeat_) {
                first_repeat_ = KeyRepeat{row, held.row};
            }
            return;
        }
        slot = next_of(slot);
    }
    slots_[slot] = Slot{hash, row};
}

void StringKeyTable::lookup(const StringColumn& query, std::span<int64_t> found, int threads,
                            StopCheck& stop) const {
    const ChunkPlan plan(query, strings_per_chunk, bytes_per_chunk);
    for_each_chunk(plan, threads, stop, [&](int64_t begin, int64_t end) {
        lookup_chunk(query, begin, end, found.data());
    });
}

void StringKeyTable::lookup_chunk(const StringColumn& query, int64_t begin, int64_t end,
                                  int64_t* found) const {
    // Each string passes four stages, `distance` strings apart, each stage
    // starting the load that the next one needs: its home slot, then the
    // location of the key that slot names, then that key's bytes, then the
    // comparison. The loads of several strings are then in flight at once.
    constexpr int64_t distance = 4;
    constexpr int64_t ring = 4 * distance;
    std::array<uint64_t, ring> hashes{};
    std::array<size_t, ring> slots{};
    // Each string's bytes from its first stage to its last: encoded once
    // when the column must encode them.
    std::array<std::string, ring> encoded;
    std::array<std::string_view, ring> texts;
    std::string theirs;
    const auto in_chunk = [begin, end](int64_t i) { return i >= begin && i < end; };
    for (int64_t i = begin; i < end + 3 * distance; ++i) {
        if (i < end) {
            const int64_t at = (i - begin) % ring;
            texts[at] = query.utf8_of(i, encoded[at]);
            const uint64_t hash = hash_bytes(texts[at]);
            hashes[at] = hash;
            slots[at] = home_of(hash);
            prefetch(&slots_[home_of(hash)]);
        }
        if (const int64_t j = i - distance; in_chunk(j)) {
            // The first slot of the run that holds this hash, or the empty
            // slot that ends the run.
            const uint64_t hash = hashes[(j - begin) % ring];
            size_t slot = slots[(j - begin) % ring];
            while (slots_[slot].row >= 0 && slots_[slot].hash != hash) {
                slot = next_of(slot);
            }
            slots[(j - begin) % ring] = slot;
            if (slots_[slot].row >= 0) {
                keys_.prefetch_location(slots_[slot].row);
            }
        }
        if (const int64_t k = i - 2 * distance; in_chunk(k)) {
            const int64_t row = slots_[slots[(k - begin) % ring]].row;
            if (row >= 0) {
                keys_.prefetch_bytes(row);
            }
        }
        if (const int64_t m = i - 3 * distance; in_chunk(m)) {
            // A hash shared by different keys walks on to the next match.
            const uint64_t hash = hashes[(m - begin) % ring];
            const std::string_view key = texts[(m - begin) % ring];
            int64_t row = -1;
            for (size_t slot = slots[(m - begin) % ring]; slots_[slot].row >= 0;
                 slot = next_of(slot)) {
                const Slot& held = slots_[slot];
                if (held.hash == hash && keys_.utf8_of(held.row, theirs) == key) {
                    row = held.row;
                    break;
                }
            }
            found[m] = row;
        }
    }
}

}  // namespace sorvane::strings
