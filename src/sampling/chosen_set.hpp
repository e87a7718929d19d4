// ChosenSet: the relative indices already taken by one random choice. Below
// flag_limit candidates it is a byte per candidate, a buffer that grows once
// and is handed back all zero; from flag_limit on a hash set sized for the k
// choices, so memory follows k rather than the degree. The form never changes
// which indices come out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/large_blocks.hpp"
#include "sampling/interrupt_budget.hpp"

namespace sorvane {

class ChosenSet {
public:
    static constexpr uint64_t flag_limit = 100000;

    // Prepares for choosing at most k of n candidates (0 <= k < n); clearing
    // a large hash table draws on `budget`.
    void prepare(int64_t n, int64_t k, InterruptBudget& budget);

    // Adds index; true when it was not there yet.
    bool insert(int64_t index) {
        if (use_flags_) {
            uint8_t& flag = flags_[static_cast<size_t>(index)];
            if (flag != 0) {
                return false;
            }
            flag = 1;
            chosen_.push_back(index);
            return true;
        }
        return insert_hashed(index);
    }

    // The indices inserted since prepare(), in insertion order.
    [[nodiscard]] std::span<const int64_t> chosen() const { return chosen_; }

    // Undoes the insertions since prepare(): only the touched flags are reset.
    // Must run however the choice ends, so the next one starts clean.
    void release();

    // At the end of a sample call: the chosen list and the hash table give
    // their memory back by the rule of the other per-call lists, measured
    // against the largest choice of this call. The flags stay: below
    // flag_limit bytes, they pin nothing worth a reallocation.
    void end_call() noexcept;

private:
    bool insert_hashed(int64_t index);

    bool use_flags_ = true;
    std::vector<uint8_t> flags_;
    LargeVector<int64_t> chosen_;
    LargeVector<int64_t> slots_;
    size_t mask_ = 0;
    // The most chosen_ and slots_ held in the current call.
    size_t chosen_used_ = 0;
    size_t slots_used_ = 0;
};

}  // namespace sorvane
