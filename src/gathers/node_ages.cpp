#include "gathers/node_ages.hpp"

namespace sorvane::gathers {

namespace {

// later - earlier rounded once to float, also where it leaves int64: the
// wrapped difference tells the true one, which lies within 2^64 of it.
float rounded_difference(int64_t later, int64_t earlier) {
    const uint64_t wrapped_bits = static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier);
    const auto wrapped = static_cast<int64_t>(wrapped_bits);
    // An overflow: operands of unlike signs and a result of the other sign than later.
    const bool overflow = ((later ^ earlier) & (later ^ wrapped)) < 0;
    if (!overflow) {
        return static_cast<float>(wrapped);
    }
    if (later >= 0) {
        return static_cast<float>(wrapped_bits);
    }
    return -static_cast<float>(uint64_t{0} - wrapped_bits);
}

}  // namespace

void write_own_time_ages(std::span<const int64_t> seed_time, std::span<const int64_t> subgraph,
                         std::span<const int64_t> own_time, float* out, size_t stride) {
    for (size_t i = 0; i < own_time.size(); ++i) {
        const int64_t seed = seed_time[static_cast<size_t>(subgraph[i])];
        out[i * stride] = rounded_difference(seed, own_time[i]);
    }
}

}  // namespace sorvane::gathers
