// What one edge type does at one hop: its mode, decided once per call, and the
// fan-out or window the request gives it at that hop.
#pragma once

#include <cstdint>
#include <optional>

#include "sampling/sample_request.hpp"
#include "sampling/time_window.hpp"

namespace sorvane {

// How an edge type is sampled for a whole call.
enum class HopMode {
    window,  // every neighbor inside the hop's time window
    latest,  // the latest k neighbors not after the seed time
    random,  // k neighbors chosen at random
};

// The mode of an edge type from the request's and whether its neighbors and
// the batches have times. None: a time window without timestamps records
// nothing.
[[nodiscard]] inline std::optional<HopMode> hop_mode(const EdgeTypeRequest& request, bool timed) {
    if (request.fanout_mode) {
        return timed ? HopMode::latest : HopMode::random;
    }
    return timed ? std::optional(HopMode::window) : std::nullopt;
}

struct HopParameters {
    HopMode mode;
    int64_t fanout;        // latest and random
    WindowOffsets window;  // window

    [[nodiscard]] bool timed() const { return mode != HopMode::random; }

    // Known before any node is looked at. A window whose lower offset is not
    // below its upper one holds nothing for any seed time: the bounds
    // saturate at the int64 range, which keeps their order.
    [[nodiscard]] bool records_nothing() const {
        if (mode == HopMode::window) {
            return window.has_lower && window.lower >= window.upper;
        }
        return fanout == 0;
    }

    // The time rule of a timed mode for a range of one neighbor, whose
    // timestamp is `time`.
    [[nodiscard]] bool admits(int64_t seed_time, int64_t time) const {
        return mode == HopMode::window ? in_window(window, seed_time, time)
                                       : not_after(seed_time, time);
    }
};

}  // namespace sorvane
