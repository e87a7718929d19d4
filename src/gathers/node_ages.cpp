#include "gathers/node_ages.hpp"

#include <limits>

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

// Date rows asked for ahead of their use: each lies at a random place in the
// table, like the rows of a gather.
constexpr size_t look_ahead = 16;

}  // namespace

void write_own_time_ages(std::span<const int64_t> seed_time, std::span<const int64_t> subgraph,
                         std::span<const int64_t> own_time, float* out, size_t stride) {
    for (size_t i = 0; i < own_time.size(); ++i) {
        const int64_t seed = seed_time[static_cast<size_t>(subgraph[i])];
        out[i * stride] = rounded_difference(seed, own_time[i]);
    }
}

void write_date_ages(std::span<const int64_t> seed_time, std::span<const int64_t> subgraph,
                     const DateTable& dates, std::span<const int64_t> rows, float* out,
                     size_t stride) {
    const size_t width = dates.width;
    const auto row_at = [&](size_t i) {
        return dates.values + static_cast<size_t>(rows[i]) * width;
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        if (i + look_ahead < rows.size()) {
            __builtin_prefetch(row_at(i + look_ahead));
        }
        const int64_t seed = seed_time[static_cast<size_t>(subgraph[i])];
        const int64_t* const row = row_at(i);
        for (size_t j = 0; j < width; ++j) {
            out[i * stride + j] = row[j] == dates.null ? std::numeric_limits<float>::quiet_NaN()
                                                       : rounded_difference(seed, row[j]);
        }
    }
}

}  // namespace sorvane::gathers
