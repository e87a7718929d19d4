// Loading ahead. Sampling is bound by memory latency: every edge reads a
// random row entry and then a random node-index slot, and every search probe
// reads a random row entry and then that node's timestamp. Issuing those
// loads before they are needed overlaps their misses instead of paying for
// them one after another. The distances below are the only tuning knobs.
#pragma once

#include <cstdint>

namespace sorvane::lookahead {

// Row entries loaded ahead while a node records. Each is an independent miss,
// so the distance only has to cover one miss at the rate edges are recorded;
// 16 keeps about as many loads in flight as a core's fill buffers hold.
inline constexpr int64_t row_entries = 16;

// Node-index slots loaded ahead while a node records. A slot's address needs
// the row entry first (it hashes the node read there), so it trails the row
// entries: half their distance, by when the entry it needs has arrived.
inline constexpr int64_t index_slots = 8;

// Positions of every node of a group whose row entry and slot are loaded
// before the group's first node records: the first records of each node then
// find their lines in cache, while a node's own look-ahead has not started.
// A few per node are enough; more would compete with the search's lines.
inline constexpr int64_t first_records = 3;

}  // namespace sorvane::lookahead

namespace sorvane {

// A hint: the line holding `address` is wanted soon. Never faults.
inline void prefetch(const void* address) { __builtin_prefetch(address); }

}  // namespace sorvane
