#include "edges/event_grouping.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorvane::edges {

namespace {

bool kept(std::span<const uint8_t> keep, size_t event) { return keep.empty() || keep[event] != 0; }

// An entity's next place in row and the end of its bucket, side by side: the
// walk reads both with one cache line.
struct Bucket {
    int64_t next;
    int64_t end;
};

std::vector<Bucket> buckets_of(const EventGrouping& g) {
    const size_t num_entities = g.colptr.size() - 1;
    std::ranges::fill(g.colptr, 0);
    for (size_t e = 0; e < g.fk.size(); ++e) {
        if (kept(g.keep, e)) {
            ++g.colptr[static_cast<size_t>(g.fk[e]) + 1];
        }
    }
    std::vector<Bucket> buckets(num_entities);
    for (size_t v = 0; v < num_entities; ++v) {
        g.colptr[v + 1] += g.colptr[v];
        buckets[v] = {g.colptr[v], g.colptr[v + 1]};
    }
    return buckets;
}

[[noreturn]] void throw_not_permutation(int64_t position) {
    throw std::invalid_argument("order is not a permutation of the events (at " +
                                std::to_string(position) + ")");
}

void place(const EventGrouping& g, std::vector<Bucket>& buckets, int64_t position, int64_t event) {
    Bucket& bucket = buckets[static_cast<size_t>(g.fk[static_cast<size_t>(event)])];
    if (bucket.next == bucket.end) {
        throw_not_permutation(position);
    }
    g.row[static_cast<size_t>(bucket.next++)] = event;
}

// The walk's events [begin, end) placed in their entities' buckets.
void place_chunk(const EventGrouping& g, std::vector<Bucket>& buckets, int64_t begin, int64_t end) {
    const auto num_events = static_cast<int64_t>(g.fk.size());
    for (int64_t j = begin; j < end; ++j) {
        const int64_t event = g.order.empty() ? j : g.order[static_cast<size_t>(j)];
        if (event < 0 || event >= num_events) {
            throw_not_permutation(j);
        }
        if (kept(g.keep, static_cast<size_t>(event))) {
            place(g, buckets, j, event);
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
    std::vector<Bucket> buckets = buckets_of(grouping);
    const auto count = static_cast<int64_t>(grouping.fk.size());
    for (int64_t begin = 0; begin < count; begin += events_per_chunk) {
        const int64_t end = std::min(count, begin + events_per_chunk);
        place_chunk(grouping, buckets, begin, end);
        stop.check();
    }
    // A walk that missed a kept event left its place in row unwritten.
    if (const auto unfilled = std::ranges::find_if(
            buckets, [](const Bucket& bucket) { return bucket.next != bucket.end; });
        unfilled != buckets.end()) {
        throw_not_permutation(count);
    }
}

}  // namespace sorvane::edges
