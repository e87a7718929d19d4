// A sample request: what the core samples (SampleRequest, plain views and
// flags), and the rules that resolve a caller's request into it before the
// first hop: which dictionary names each edge type, its mode, the number of
// hops, what a time window needs, the entity table and the seed sizes, applied
// in their documented order.
//
// The core does not read the caller's values itself. It is given what is known
// before the rules run (RequestOutline) and asks a RequestSource for the rest,
// edge type by edge type, at the moment each rule needs it: reading a value may
// run foreign code (a Python value's __array__, a dict subclass's lookup), and
// the order of those reads is part of the contract, as the checks between them
// are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/int64_view.hpp"
#include "graph/graph_store.hpp"

namespace sorvane {

// What the request says about one entry of edge_types.
struct EdgeTypeRequest {
    // Fan-out mode when num_neighbors names the edge type, else time-window mode.
    bool fanout_mode = false;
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

// What the caller has read of the request before the rules run: the entity
// table's name and the element counts of seed_node and seed_time (whose own
// values are asked for last, once every rule has passed).
struct RequestOutline {
    const std::string& entity_table;
    int64_t seed_count;
    int64_t seed_time_count;
};

// The dimensions of an edge type's window table (sampling_time_offsets'
// value): one (lower, upper) row per hop is what the rules require.
struct WindowTableShape {
    int64_t rows;
    int64_t columns;
};

// The seeds and their times, as views the caller keeps alive for the call.
struct SeedArrays {
    Int64View seeds;
    Int64View seed_times;
};

// The caller's side of the request. `edge_type` is an index into edge_types.
// Every question is asked at most once per edge type and call, in the order
// of resolve_request below; any answer may throw to end the call.
class RequestSource {
public:
    // Whether num_neighbors names the edge type (a membership test).
    virtual bool in_num_neighbors(size_t edge_type) = 0;

    // Whether sampling_time_offsets names it: asked only for an edge type that
    // num_neighbors names, to refuse one named by both.
    virtual bool in_sampling_time_offsets(size_t edge_type) = 0;

    // The fan-outs of an edge type that num_neighbors names (entry h for hop
    // h), as a view the caller keeps alive for the call.
    virtual Int64View fanouts(size_t edge_type) = 0;

    // The shape of the window table of an edge type that num_neighbors does
    // not name, which puts it in time-window mode. When sampling_time_offsets
    // does not name it either, this look-up fails with the caller's own error
    // for a missing key (the adapter: Python's KeyError for the edge-type key,
    // raised by the dictionary itself, so a dict subclass's __missing__ still
    // answers). The caller keeps the table itself for CallHooks::window_offsets.
    virtual WindowTableShape window_table_shape(size_t edge_type) = 0;

    // The seeds and their times, with the counts given in the outline; asked
    // for last.
    virtual SeedArrays seed_arrays() = 0;

protected:
    RequestSource() = default;
    RequestSource(const RequestSource&) = default;
    RequestSource& operator=(const RequestSource&) = default;
    ~RequestSource() = default;
};

// Applies the rules in this order, the first failure ending the call:
//  1. the entity table must be one of node_types (throw_invalid_entity_table);
//  2. on a sampler with timestamps, a non-empty seed_time must have as many
//     elements as seed_node (throw_seed_size_mismatch);
//  3. per edge type, in the order of edge_types, all of its checks before the
//     next edge type's: named by both dictionaries (throw_key_in_both); in
//     time-window mode, its table looked up (a missing key fails there), then
//     timestamps on its neighbor type (throw_window_without_timestamps), then
//     two columns (throw_offsets_shape);
//  4. the number of hops: the longest of all fan-out arrays and window tables
//     (its rows);
//  5. the seeds and their times.
// The checks of the values themselves (dictionary keys, dimensions, dtypes)
// come before, by the caller, which knows what its values are.
SampleRequest resolve_request(const GraphStore& graph, const RequestOutline& outline,
                              RequestSource& source);

}  // namespace sorvane
