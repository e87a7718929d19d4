// Loading ahead. Sampling is bound by memory latency: every edge reads a
// row entry and then a random node-index slot, every search probe reads a
// random row entry and then that node's timestamp, and every expanded node
// starts with a random colptr entry. Issuing those loads before they are
// needed overlaps their misses instead of paying for them one after another.
// The distances below are the only tuning knobs; the rest of the look-ahead
// is the order of the stages (see frontier_group.hpp).
#pragma once

#include <cstdint>

namespace sorvane::lookahead {

// Groups whose colptr entries are loaded ahead: the next group's, while this
// one searches and records. One group is enough: a group's searches and
// records take longer than a miss, and the entries of a group further ahead
// would compete with this group's lines for the fill buffers.
inline constexpr int64_t colptr_groups = 1;

// Row entries of random choices loaded ahead while a group records. Each is
// an independent miss, so the distance only has to cover one miss at the
// rate edges are recorded; 16 keeps about as many loads in flight as a core's
// fill buffers hold. A range's entries are read in ascending order, which the
// hardware prefetcher follows by itself: loading them ahead as well measured
// no faster, so ranges do not.
inline constexpr int64_t row_entries = 16;

// Node-index slots loaded ahead while a group records, along the group's
// edges across node boundaries. A slot's address hashes the row entry, so
// the slot look-ahead trails the row look-ahead: half its distance, by when
// the entry it needs has arrived.
inline constexpr int64_t index_slots = 8;

}  // namespace sorvane::lookahead

namespace sorvane {

// A hint: the line holding `address` is wanted soon. Never faults.
inline void prefetch(const void* address) { __builtin_prefetch(address); }

}  // namespace sorvane
