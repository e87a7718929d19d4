#include "edges/event_grouping.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorvane::edges {

namespace {

bool kept(std::span<const uint8_t> keep, size_t event) { return keep.empty() || keep[event] != 0; }

// A bucket's next place in row and its end, side by side: the walk reads both
// with one cache line.
struct Bucket {
    int64_t next;
    int64_t end;
};

// Entities per block of the two-level grouping: a block's buckets stay in the
// nearest caches while its events are placed.
constexpr int block_bits = 10;
// Up to this many entities the buckets fit those caches anyway: one level.
constexpr int64_t one_level_entities = int64_t{1} << 12;

[[noreturn]] void throw_not_permutation(int64_t position) {
    throw std::invalid_argument("order is not a permutation of the events (at " +
                                std::to_string(position) + ")");
}

void count_entities(const EventGrouping& g) {
    const size_t num_entities = g.colptr.size() - 1;
    std::ranges::fill(g.colptr, 0);
    for (size_t e = 0; e < g.fk.size(); ++e) {
        if (kept(g.keep, e)) {
            ++g.colptr[static_cast<size_t>(g.fk[e]) + 1];
        }
    }
    for (size_t v = 0; v < num_entities; ++v) {
        g.colptr[v + 1] += g.colptr[v];
    }
}

// The buckets of colptr's entities, or with a shift of their blocks of
// 2**shift entities, their bounds read from colptr.
std::vector<Bucket> buckets_of(std::span<const int64_t> colptr, int shift) {
    const auto num_entities = static_cast<int64_t>(colptr.size()) - 1;
    const int64_t count = (num_entities + (int64_t{1} << shift) - 1) >> shift;
    std::vector<Bucket> buckets(static_cast<size_t>(count));
    for (int64_t b = 0; b < count; ++b) {
        const int64_t last = std::min(num_entities, (b + 1) << shift);
        buckets[static_cast<size_t>(b)] = {colptr[static_cast<size_t>(b << shift)],
                                           colptr[static_cast<size_t>(last)]};
    }
    return buckets;
}

void check_filled(const std::vector<Bucket>& buckets, int64_t position) {
    if (std::ranges::any_of(buckets, [](const Bucket& b) { return b.next != b.end; })) {
        throw_not_permutation(position);  // a walk that missed a kept event left a place unwritten
    }
}

// The walk [begin, end): each kept event e written to the bucket of its
// entity's block as value(entity, e).
template <typename Value>
void place_chunk(const EventGrouping& g, std::vector<Bucket>& buckets, int shift, int64_t begin,
                 int64_t end, const Value& value) {
    const auto num_events = static_cast<int64_t>(g.fk.size());
    for (int64_t j = begin; j < end; ++j) {
        const int64_t event = g.order.empty() ? j : g.order[static_cast<size_t>(j)];
        if (event < 0 || event >= num_events) {
            throw_not_permutation(j);
        }
        if (!kept(g.keep, static_cast<size_t>(event))) {
            continue;
        }
        const int64_t entity = g.fk[static_cast<size_t>(event)];
        Bucket& bucket = buckets[static_cast<size_t>(entity >> shift)];
        if (bucket.next == bucket.end) {
            throw_not_permutation(j);
        }
        g.row[static_cast<size_t>(bucket.next++)] = value(entity, event);
    }
}

template <typename Value>
void walk(const EventGrouping& g, std::vector<Bucket>& buckets, int shift, strings::StopCheck& stop,
          const Value& value) {
    const auto count = static_cast<int64_t>(g.fk.size());
    for (int64_t begin = 0; begin < count; begin += events_per_chunk) {
        place_chunk(g, buckets, shift, begin, std::min(count, begin + events_per_chunk), value);
        stop.check();
    }
    check_filled(buckets, count);
}

// Second level: each block's packed (entity in block, event) values, in walk
// order, placed in its entities' buckets, a copy of the block as the source.
void place_blocks(const EventGrouping& g, int event_bits, strings::StopCheck& stop) {
    const auto num_entities = static_cast<int64_t>(g.colptr.size()) - 1;
    const int64_t event_mask = (int64_t{1} << event_bits) - 1;
    std::vector<int64_t> block;
    int64_t since_check = 0;
    for (int64_t first = 0; first < num_entities; first += int64_t{1} << block_bits) {
        const int64_t last = std::min(num_entities, first + (int64_t{1} << block_bits));
        const auto begin = static_cast<size_t>(g.colptr[static_cast<size_t>(first)]);
        const auto end = static_cast<size_t>(g.colptr[static_cast<size_t>(last)]);
        block.assign(g.row.begin() + static_cast<ptrdiff_t>(begin),
                     g.row.begin() + static_cast<ptrdiff_t>(end));
        std::vector<Bucket> buckets = buckets_of(
            g.colptr.subspan(static_cast<size_t>(first), static_cast<size_t>(last - first) + 1), 0);
        for (const int64_t packed : block) {
            Bucket& bucket = buckets[static_cast<size_t>(packed >> event_bits)];
            if (bucket.next == bucket.end) {
                throw_not_permutation(g.colptr.back());
            }
            g.row[static_cast<size_t>(bucket.next++)] = packed & event_mask;
        }
        check_filled(buckets, g.colptr.back());
        if ((since_check += static_cast<int64_t>(block.size())) >= events_per_chunk) {
            since_check = 0;
            stop.check();
        }
    }
}

}  // namespace

int64_t count_kept(std::span<const int64_t> fk, std::span<const uint8_t> keep,
                   int64_t num_entities) {
    int64_t count = 0;
    for (size_t e = 0; e < fk.size(); ++e) {
        if (!kept(keep, e)) {
            continue;
        }
        if (fk[e] < 0 || fk[e] >= num_entities) {
            throw std::invalid_argument("fk[" + std::to_string(e) + "] = " + std::to_string(fk[e]) +
                                        " is not a valid entity index, in [0, " +
                                        std::to_string(num_entities) + ")");
        }
        ++count;
    }
    return count;
}

void group_events(const EventGrouping& grouping, strings::StopCheck& stop) {
    count_entities(grouping);
    const auto num_events = static_cast<uint64_t>(grouping.fk.size());
    const int event_bits = std::bit_width(num_events);
    const auto num_entities = static_cast<int64_t>(grouping.colptr.size()) - 1;
    if (num_entities <= one_level_entities || event_bits + block_bits > 63) {
        // Few entities: their buckets stay near at hand, so one level places each event.
        std::vector<Bucket> buckets = buckets_of(grouping.colptr, 0);
        walk(grouping, buckets, 0, stop, [](int64_t, int64_t event) { return event; });
        return;
    }
    // Many entities: the events' buckets, scattered over memory, would each miss the caches.
    // So the walk first places them by block of entities, packed with their entity within
    // the block (both stable, in walk order), then each block is grouped by entity.
    std::vector<Bucket> blocks = buckets_of(grouping.colptr, block_bits);
    constexpr int64_t in_block = (int64_t{1} << block_bits) - 1;
    walk(grouping, blocks, block_bits, stop, [event_bits](int64_t entity, int64_t event) {
        return ((entity & in_block) << event_bits) | event;
    });
    place_blocks(grouping, event_bits, stop);
}

}  // namespace sorvane::edges
