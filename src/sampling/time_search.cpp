#include "sampling/time_search.hpp"

#include <algorithm>
#include <array>
#include <bit>

#include "sampling/prefetch.hpp"

namespace sorvane {

namespace {

NodeFailure no_timestamp(int64_t neighbor) {
    return NodeFailure::of(NodeFailure::Kind::no_timestamp, neighbor);
}

// The searches still running, one bit per node of a group.
using SearchMask = std::array<uint64_t, (group_size + 63) / 64>;

bool any(const SearchMask& mask) {
    return std::any_of(mask.begin(), mask.end(), [](uint64_t word) { return word != 0; });
}

// Calls visit(i) for every node i whose bit is set, in ascending order; the
// bits of the mask as it was when the word was reached.
template <typename Visit>
void for_each_active(const SearchMask& mask, Visit visit) {
    for (size_t word = 0; word < mask.size(); ++word) {
        for (uint64_t bits = mask[word]; bits != 0; bits &= bits - 1) {
            visit(word * 64 + static_cast<size_t>(std::countr_zero(bits)));
        }
    }
}

// One upper-bound search per node of a group: found[i] becomes the first
// position in [lo[i], hi[i]) whose timestamp exceeds bound[i], or hi[i], for
// every node that has not failed. One probe of every search per round.
struct GroupSearch {
    int64_t lo[group_size];
    int64_t hi[group_size];
    int64_t bound[group_size];
    int64_t found[group_size];

    explicit GroupSearch(std::span<const GroupNode> group) {
        for (size_t i = 0; i < group.size(); ++i) {
            lo[i] = group[i].range.begin;
            hi[i] = group[i].range.end;
        }
    }

    // Searches every range for its seed time plus `offset`.
    void run(std::span<GroupNode> group, const NeighborTimes& times, int64_t offset) {
        for (size_t i = 0; i < group.size(); ++i) {
            bound[i] = saturating_add(group[i].seed_time, offset);
        }
        upper_bounds(group, times);
    }

private:
    void upper_bounds(std::span<GroupNode> group, const NeighborTimes& times) {
        int64_t position[group_size];
        int64_t count[group_size];
        int64_t half[group_size];
        SearchMask active{};
        for (size_t i = 0; i < group.size(); ++i) {
            position[i] = lo[i];
            count[i] = hi[i] - lo[i];
            if (!group[i].failed() && count[i] > 0) {
                active[i / 64] |= uint64_t{1} << (i % 64);
            }
        }
        // Which way a probe goes is as good as random, so a branch would be
        // mispredicted about every other time: a select with the same
        // arithmetic. `right` is all ones when the search moves past the
        // probe, else zero.
        auto halve = [&](size_t i, int64_t probed_time) {
            const int64_t right = -static_cast<int64_t>(probed_time <= bound[i]);
            const int64_t past_probe = half[i] + 1;
            position[i] += past_probe & right;
            count[i] = half[i] + ((count[i] - past_probe - half[i]) & right);
        };
        auto step = [&](size_t i, int64_t probed_time) {
            halve(i, probed_time);
            active[i / 64] &= ~(static_cast<uint64_t>(count[i] <= 0) << (i % 64));
        };
        if (times.edge_times != nullptr) {
            // One load per probe, and every position has a timestamp. The
            // running searches are kept packed in ascending order, and a step
            // asks for its search's next probe at once: a round is one pass
            // over them, which matters where the probes hit the cache, as the
            // first ones into a popular node's range do. A search that has
            // just finished asks for a line it never reads, which a hint may.
            const int64_t* edge_times = times.edge_times->data();
            static_assert(group_size <= 256);
            std::array<uint8_t, group_size> running;
            size_t runs = 0;
            for_each_active(active, [&](size_t i) {
                running[runs++] = static_cast<uint8_t>(i);
                half[i] = count[i] / 2;
                prefetch(edge_times + position[i] + half[i]);
            });
            while (runs > 0) {
                size_t kept = 0;
                for (size_t j = 0; j < runs; ++j) {
                    const size_t i = running[j];
                    halve(i, edge_times[position[i] + half[i]]);
                    half[i] = count[i] / 2;
                    prefetch(edge_times + position[i] + half[i]);
                    running[kept] = static_cast<uint8_t>(i);
                    kept += static_cast<size_t>(count[i] > 0);
                }
                runs = kept;
            }
        } else {
            int64_t neighbor[group_size];
            const int64_t* row = times.row.data();
            while (any(active)) {
                for_each_active(active, [&](size_t i) {
                    half[i] = count[i] / 2;
                    prefetch(row + position[i] + half[i]);
                });
                for_each_active(active, [&](size_t i) {
                    neighbor[i] = row[position[i] + half[i]];
                    if (times.times.contains(neighbor[i])) {
                        prefetch(times.times.data() + neighbor[i]);
                    } else {
                        group[i].fail(no_timestamp(neighbor[i]));
                        active[i / 64] &= ~(uint64_t{1} << (i % 64));
                    }
                });
                for_each_active(active, [&](size_t i) { step(i, times.times[neighbor[i]]); });
            }
        }
        std::copy(position, position + group.size(), found);
    }
};

// The two-end ordering check of every range of two or more, side by side:
// the timestamp at its first position is read before the one at its last.
void check_ends_sorted(std::span<GroupNode> group, const NeighborTimes& times) {
    auto checked = [](const GroupNode& node) { return !node.failed() && node.range.size() >= 2; };
    if (times.edge_times != nullptr) {
        const Int64View& edge_times = *times.edge_times;
        for (const GroupNode& node : group) {
            if (checked(node)) {
                prefetch(edge_times.data() + node.range.begin);
            }
        }
        for (GroupNode& node : group) {
            if (checked(node) && edge_times[node.range.begin] > edge_times[node.range.end - 1]) {
                node.fail(NodeFailure::of(NodeFailure::Kind::unsorted));
            }
        }
        return;
    }
    const int64_t* row = times.row.data();
    for (const GroupNode& node : group) {
        if (checked(node)) {
            prefetch(row + node.range.begin);
            prefetch(row + node.range.end - 1);
        }
    }
    int64_t first[group_size];
    int64_t last[group_size];
    for (size_t i = 0; i < group.size(); ++i) {
        if (!checked(group[i])) {
            continue;
        }
        first[i] = row[group[i].range.begin];
        last[i] = row[group[i].range.end - 1];
        if (!times.times.contains(first[i])) {
            group[i].fail(no_timestamp(first[i]));
        } else if (!times.times.contains(last[i])) {
            group[i].fail(no_timestamp(last[i]));
        } else {
            prefetch(times.times.data() + first[i]);
            prefetch(times.times.data() + last[i]);
        }
    }
    for (size_t i = 0; i < group.size(); ++i) {
        if (checked(group[i]) && times.times[first[i]] > times.times[last[i]]) {
            group[i].fail(NodeFailure::of(NodeFailure::Kind::unsorted));
        }
    }
}

}  // namespace

void narrow_to_window(std::span<GroupNode> group, const WindowOffsets& offsets,
                      const NeighborTimes& times) {
    GroupSearch search(group);
    if (offsets.has_lower) {
        search.run(group, times, offsets.lower);
        std::copy(search.found, search.found + group.size(), search.lo);
    }
    search.run(group, times, offsets.upper);
    for (size_t i = 0; i < group.size(); ++i) {
        if (!group[i].failed()) {
            group[i].range = {search.lo[i], search.found[i]};
        }
    }
    check_ends_sorted(group, times);
}

void narrow_to_latest(std::span<GroupNode> group, int64_t k, const NeighborTimes& times) {
    GroupSearch search(group);
    search.run(group, times, 0);
    for (size_t i = 0; i < group.size(); ++i) {
        if (!group[i].failed()) {
            group[i].range.end = search.found[i];
        }
    }
    // Checked before the cut: the first neighbor against the last one not
    // after t.
    check_ends_sorted(group, times);
    for (GroupNode& node : group) {
        if (k > 0 && node.range.end - k > node.range.begin) {
            node.range.begin = node.range.end - k;
        }
    }
    if (times.edge_times != nullptr) {
        // No probe read the row entries that the group records next: they
        // start loading now, the whole group's at once.
        const int64_t* row = times.row.data();
        for (const GroupNode& node : group) {
            if (!node.failed() && node.range.size() > 0) {
                prefetch(row + node.range.begin);
                prefetch(row + node.range.end - 1);
            }
        }
    }
}

}  // namespace sorvane
