/*
 * Keeps the memory of finished results for later calls, within a bound that follows recent use.
 * Blocks enter through `give_back` and leave through `take`, while `count_handed_out` feeds the
 * total from which `end_call` sets the bound. Each method locks the same mutex, and `kept_values_`
 * stays equal to the summed capacities in `kept_`.
 */
#include "base/block_pool.hpp"

#include <algorithm>
#include <utility>

namespace sorvane {

SizedBlock BlockShelf::take(size_t at_least, size_t at_most) {
    const std::scoped_lock lock(mutex_);
    auto best = kept_.end();
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
        if (it->capacity >= at_least && it->capacity <= at_most &&
            (best == kept_.end() || it->capacity < best->capacity)) {
            best = it;
        }
    }
    if (best == kept_.end()) {
        return {};
    }
    // The last entry fills the gap, so removal shifts nothing; the order of `kept_` carries no
    // meaning between calls.
    SizedBlock taken = std::move(*best);
    *best = std::move(kept_.back());
    kept_.pop_back();
    kept_values_ -= taken.capacity;
    return taken;
}

void BlockShelf::give_back(SizedBlock returned) noexcept {
    const std::scoped_lock lock(mutex_);
    // The bound starts at 0, so blocks returned before the first `end_call` are freed.
    if (!open_ || kept_values_ + returned.capacity > bound_) {
        return;  // `returned` frees its block
    }
    try {
        kept_.push_back(std::move(returned));
        kept_values_ += kept_.back().capacity;
    } catch (...) {
        // No room to note it: freed like any block over the bound (push_back
        // moved nothing).
    }
}

void BlockShelf::count_handed_out(size_t capacity) noexcept {
    const std::scoped_lock lock(mutex_);
    handed_this_call_ += capacity;
}

void BlockShelf::end_call() noexcept {
    const std::scoped_lock lock(mutex_);
    // Calls handing out 100, 900, 50 and 50 values give bounds 100, 900, 900 and 50.
    bound_ = std::max(handed_this_call_, handed_last_call_);
    handed_last_call_ = std::exchange(handed_this_call_, 0);
    if (kept_values_ <= bound_) {
        return;
    }
    // The largest go first: they are the ones an unusually large call left.
    std::sort(kept_.begin(), kept_.end(),
              [](const SizedBlock& a, const SizedBlock& b) { return a.capacity < b.capacity; });
    // With 100, 300 and 800 kept and a bound of 500, dropping 800 leaves 400 and the loop stops.
    while (kept_values_ > bound_) {
        kept_values_ -= kept_.back().capacity;
        kept_.pop_back();
    }
}

void BlockShelf::close() noexcept {
    const std::scoped_lock lock(mutex_);
    open_ = false;
    kept_.clear();
    kept_values_ = 0;
}

}  // namespace sorvane
