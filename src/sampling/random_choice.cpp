#include "sampling/random_choice.hpp"

#include "base/scope_exit.hpp"

namespace sorvane {

void draw_positions(NeighbourRange range, int64_t k, std::mt19937& generator, ChosenSet& chosen,
                    std::vector<int64_t>& positions) {
    const int64_t n = range.size();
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
    for (const int64_t choice : chosen.chosen()) {
        positions.push_back(range.begin + choice);
    }
}

void choose_neighbors(NeighbourRange range, int64_t k, const RecordingContext& context,
                      std::mt19937& generator, ChosenSet& chosen, std::vector<int64_t>& positions) {
    if (takes_all(range, k)) {
        record_all(range, context);
        return;
    }
    positions.clear();
    draw_positions(range, k, generator, chosen, positions);
    // Recorded after the draws, in draw order, so the recording can load
    // ahead; the choices do not depend on what is recorded.
    record_positions(positions, context);
}

}  // namespace sorvane
