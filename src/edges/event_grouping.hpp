// The events of one foreign key grouped by their entity: a stable counting
// sort of the event indices by entity, which lists each entity's events in
// the order the walk visits them (index order, or time order when the walk
// follows the events' time order), so no comparison sort is needed.
#pragma once

#include <cstdint>
#include <span>

#include "strings/chunked_work.hpp"

namespace sorvane::edges {

// One grouping: event e references entity fk[e], where keep (when not empty)
// is set; colptr (num_entities + 1 entries) receives the entities' bucket
// bounds and row (as many entries as there are kept events) their events.
struct EventGrouping {
    std::span<const int64_t> fk;
    std::span<const uint8_t> keep;   // empty: every event has an entity
    std::span<const int64_t> order;  // empty: index order is the walk
    std::span<int64_t> colptr;
    std::span<int64_t> row;
};

// Events walked between two stop checks: a few milliseconds of work.
inline constexpr int64_t events_per_chunk = int64_t{1} << 18;

// The number of kept events; throws std::invalid_argument, naming the first
// kept event whose entity lies outside 0 .. num_entities - 1.
int64_t count_kept(std::span<const int64_t> fk, std::span<const uint8_t> keep,
                   int64_t num_entities);

// Fills colptr and row: each entity's events in walk order. Throws
// std::invalid_argument where an order that is not a permutation of the
// events would write outside an entity's bucket or leave a place unwritten.
void group_events(const EventGrouping& grouping, strings::StopCheck& stop);

}  // namespace sorvane::edges
