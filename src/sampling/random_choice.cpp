#include "sampling/random_choice.hpp"

#include "base/scope_exit.hpp"

namespace sorvane {

void choose_neighbors(NeighbourRange range, int64_t k, const RecordingContext& context,
                      std::mt19937& generator, ChosenSet& chosen) {
    const int64_t n = range.end - range.begin;
    if (k < 0 || k >= n) {
        record_all(range, context);
        return;
    }
    chosen.prepare(n, k);
    const ScopeExit release_chosen([&chosen] { chosen.release(); });
    for (int64_t j = n - k; j < n; ++j) {
        // One 32-bit output per draw, reduced by a plain remainder: the choices
        // are part of the reproducible result, so no distribution object.
        const uint64_t draw = generator();
        const auto candidate = static_cast<int64_t>(draw % static_cast<uint64_t>(j + 1));
        // Every earlier choice is below j, so j itself is always free.
        if (!chosen.insert(candidate)) {
            chosen.insert(j);
        }
    }
    // Recorded after the draws, in draw order, so the recording can load
    // ahead; the choices do not depend on what is recorded.
    const std::span<const int64_t> choices = chosen.chosen();
    record_in_order(
        k, [&](int64_t i) { return range.begin + choices[static_cast<size_t>(i)]; }, context);
}

}  // namespace sorvane
