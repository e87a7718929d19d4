// Random choice without replacement: the draws of a frontier group in random
// mode. The only draws of a call are made here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <vector>

#include "graph/graph_store.hpp"
#include "sampling/chosen_set.hpp"
#include "sampling/frontier_group.hpp"
#include "sampling/interrupt_budget.hpp"

namespace sorvane {

// Floyd's algorithm for 0 <= k < n: chooses k distinct positions of the range
// with exactly k draws from `generator` and appends them, in draw order, to
// `positions`. The draws are taken out of `budget`.
void draw_positions(IndexRange range, int64_t k, std::mt19937& generator, ChosenSet& chosen,
                    LargeVector<int64_t>& positions, InterruptBudget& budget);

// The random choices of one group, drawn node after node before any node of
// the group records: recording draws nothing, so the generator sees the
// sequence that one node at a time gives.
class GroupDraws {
public:
    explicit GroupDraws(LargeVector<int64_t>& positions) : positions_(positions) {}

    // Draws k for each node whose range is not taken whole (k < 0 or k >= n
    // takes every position in ascending order without a draw), in group
    // order, and marks the node as one that `chooses`. Stops at the first
    // failed node: its turn raises before any later node would have drawn.
    void draw(std::span<GroupNode> group, int64_t k, std::mt19937& generator, ChosenSet& chosen,
              InterruptBudget& budget);

    // The positions drawn for node i, in draw order: empty for a node taken
    // whole or one that was not reached.
    [[nodiscard]] std::span<const int64_t> choices_of(size_t i) const {
        return std::span<const int64_t>(positions_).subspan(begin_[i], begin_[i + 1] - begin_[i]);
    }

    // The positions drawn for nodes 0 to count - 1, one node's after the
    // other's.
    [[nodiscard]] std::span<const int64_t> all_choices(size_t count) const {
        return std::span<const int64_t>(positions_).subspan(0, begin_[count]);
    }

private:
    LargeVector<int64_t>& positions_;
    std::array<size_t, group_size + 1> begin_;  // set by draw()
};

}  // namespace sorvane
