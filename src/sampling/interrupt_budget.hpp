// InterruptBudget: the work a sample call may still do before it next asks
// its caller whether to stop (CallHooks::check_interrupt).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sampling/call_hooks.hpp"

namespace sorvane {

// Units of work (edges recorded, draws made, seeds placed, table slots
// cleared, index entries moved) between two interrupt checks: well under a
// millisecond of work, against a check that costs a few nanoseconds.
inline constexpr int64_t work_between_checks = int64_t{1} << 16;

// The work a call may still do before its next interrupt check, counted
// across seeds, nodes, groups, edge types and tables, so that many small
// pieces of work cannot add up to a long stretch without one.
class InterruptBudget {
public:
    explicit InterruptBudget(CallHooks& hooks) : hooks_(hooks) {}

    // Grants up to `wanted` (> 0) units of work; when none are left, checks
    // for an interrupt first and starts a fresh budget.
    [[nodiscard]] int64_t take(int64_t wanted) {
        if (left_ == 0) {
            check_now();
        }
        const int64_t granted = wanted < left_ ? wanted : left_;
        left_ -= granted;
        return granted;
    }

    void check_now() {
        hooks_.check_interrupt();
        left_ = work_between_checks;
    }

private:
    CallHooks& hooks_;
    int64_t left_ = work_between_checks;
};

// Makes `list` hold `size` copies of `value`, filled one grant of `budget` at
// a time: first touching the pages of a table of hundreds of megabytes takes
// long enough to want checks. Interrupted, the list holds a part of it.
template <typename T, typename Allocator>
void assign_in_chunks(std::vector<T, Allocator>& list, size_t size, const T& value,
                      InterruptBudget& budget) {
    list.clear();
    list.reserve(size);
    while (list.size() < size) {
        const int64_t granted = budget.take(static_cast<int64_t>(size - list.size()));
        list.insert(list.end(), static_cast<size_t>(granted), value);
    }
}

}  // namespace sorvane
