// A sample request as the core sees it: plain views and flags, resolved by
// the caller before the first hop (checks, modes, the number of hops).
#pragma once

#include <cstdint>
#include <vector>

#include "base/int64_view.hpp"

namespace sorvane {

// What the request says about one entry of edge_types.
struct EdgeTypeRequest {
    // Fan-out mode when num_neighbors names the edge type, else time-window mode.
    bool fan_out = false;
    // Fan-out mode: entry h is the fan-out at hop h; hops past its end take nothing.
    Int64View fanouts;
};

struct SampleRequest {
    int32_t entity_type = 0;  // node-type id of the seeds
    Int64View seeds;          // seed i is node seeds[i] of the entity table, in batch i
    Int64View seed_times;     // empty: the entity table's own timestamps, if any
    std::vector<EdgeTypeRequest> edge_types;  // one per entry of edge_types
    uint64_t num_hops = 0;
};

// (lower, upper) of one hop's time window; no lower bound when the caller's
// row holds None there.
struct WindowOffsets {
    bool has_lower = false;
    int64_t lower = 0;
    int64_t upper = 0;
};

}  // namespace sorvane
