#include "sampling/random_choice.hpp"

#include "base/scope_exit.hpp"

namespace sorvane {

// Not inlined: inside the frontier expansion, which holds the group's state
// in registers, the compiler spilled this loop's cursors to the stack, and the
// draws from a large neighbourhood slowed down.
[[gnu::noinline]] void draw_positions(IndexRange range, int64_t k, std::mt19937& generator,
                                      ChosenSet& chosen, LargeVector<int64_t>& positions,
                                      InterruptBudget& budget) {
    const int64_t n = range.size();
    chosen.prepare(n, k, budget);
    const ScopeExit release_chosen([&chosen] { chosen.release(); });
    for (int64_t j = n - k; j < n;) {
        const int64_t last = j + budget.take(n - j);
        for (; j < last; ++j) {
            // One 32-bit output per draw, reduced by a plain remainder: the
            // choices are part of the reproducible result, so no distribution
            // object.
            const uint64_t draw = generator();
            const auto candidate = static_cast<int64_t>(draw % static_cast<uint64_t>(j + 1));
            // Every earlier choice is below j, so j itself is always free.
            if (!chosen.insert(candidate)) {
                chosen.insert(j);
            }
        }
    }
    for (const int64_t choice : chosen.chosen()) {
        positions.push_back(range.begin + choice);
    }
}

void GroupDraws::draw(std::span<GroupNode> group, int64_t k, std::mt19937& generator,
                      ChosenSet& chosen, InterruptBudget& budget) {
    positions_.clear();
    size_t i = 0;
    for (; i < group.size() && !group[i].failed(); ++i) {
        GroupNode& entry = group[i];
        begin_[i] = positions_.size();
        entry.chooses = k >= 0 && k < entry.range.size();
        if (entry.chooses) {
            draw_positions(entry.range, k, generator, chosen, positions_, budget);
        }
    }
    for (; i <= group.size(); ++i) {
        begin_[i] = positions_.size();
    }
}

}  // namespace sorvane
