#include "strings/string_key_table.hpp"

#include <array>
#include <bit>
#include <string>

#include "strings/string_hash.hpp"

namespace sorvane::strings {

namespace {

// At most half the slots hold a key: a look-up for a missing key ends at an
// empty slot after about two probes.
size_t slot_count(int64_t keys) {
    return std::bit_ceil(std::max<size_t>(2 * static_cast<size_t>(keys), 16));
}

inline void prefetch(const void* address) { __builtin_prefetch(address); }

// Strings looked up together: each stage starts the loads of all of them
// before any is waited for, so their cache misses overlap.
constexpr int64_t lookup_group = 16;

}  // namespace

StringKeyTable::StringKeyTable(const StringColumn& keys, int threads, StopCheck& stop)
    : keys_(keys),
      slots_(slot_count(keys.size()), Slot{0, -1}),
      shift_(64 - std::countr_zero(slots_.size())) {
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
    std::array<uint64_t, lookup_group> hashes{};
    std::array<size_t, lookup_group> slots{};
    std::string mine;
    std::string theirs;
    for (int64_t start = begin; start < end; start += lookup_group) {
        const int64_t count = std::min(lookup_group, end - start);
        // Hashes first, each home slot loaded ahead.
        for (int64_t k = 0; k < count; ++k) {
            hashes[k] = hash_bytes(query.utf8_of(start + k, mine));
            slots[k] = home_of(hashes[k]);
            prefetch(&slots_[slots[k]]);
        }
        // Then the first slot of each run whose hash matches, its key's bytes
        // loaded ahead; an empty slot ends a run.
        for (int64_t k = 0; k < count; ++k) {
            size_t slot = slots[k];
            while (slots_[slot].row >= 0 && slots_[slot].hash != hashes[k]) {
                slot = next_of(slot);
            }
            slots[k] = slot;
            if (slots_[slot].row >= 0) {
                prefetch(keys_.address_of(slots_[slot].row));
            }
        }
        // Then the bytes compared; a hash shared by different keys walks on.
        for (int64_t k = 0; k < count; ++k) {
            int64_t row = -1;
            const std::string_view key = query.utf8_of(start + k, mine);
            for (size_t slot = slots[k]; slots_[slot].row >= 0; slot = next_of(slot)) {
                const Slot& held = slots_[slot];
                if (held.hash == hashes[k] && keys_.utf8_of(held.row, theirs) == key) {
                    row = held.row;
                    break;
                }
            }
            found[start + k] = row;
        }
    }
}

}  // namespace sorvane::strings
