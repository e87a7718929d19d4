// The core's own failures, one helper per message family, so that each text
// lives in exactly one place: what the request rules refuse, what the hop loop
// meets in the graph arrays, and the limits of a call. The checks of the
// caller's values (keys, dimensions, dtypes) and of the Python instance have
// their own helpers in the adapter.
//
// Each throws a standard exception, std::runtime_error unless noted; which
// Python exception each class becomes is decided in one place, by the
// adapter's exception translation.
#pragma once

#include <cstdint>
#include <string_view>

namespace sorvane {

// -- The request (sampling/sample_request) -------------------------------------

// "Invalid entity table '<name>'."
[[noreturn]] void throw_invalid_entity_table(std::string_view entity_table);

// "'seed_node' and 'seed_time' size mismatch."
[[noreturn]] void throw_seed_size_mismatch();

// An edge-type key named by both num_neighbors and sampling_time_offsets.
[[noreturn]] void throw_key_in_both(std::string_view key);

// A time-window edge type whose neighbor type has no timestamps.
[[noreturn]] void throw_window_without_timestamps(std::string_view key,
                                                  std::string_view neighbor_type);

// A window table whose rows are not (lower, upper) pairs.
[[noreturn]] void throw_offsets_shape(std::string_view key);

// -- The graph and the call ----------------------------------------------------

// Two different edge types, written as Python tuples, whose keys coincide, so
// that no dictionary keyed by edge type can tell them apart: an argument that
// cannot be used, so std::invalid_argument.
[[noreturn]] void throw_shared_edge_type_key(std::string_view key, std::string_view first,
                                             std::string_view second);

// A node index that selects no neighbor range: colptr[node + 1] does not exist.
[[noreturn]] void throw_node_out_of_range(std::string_view key, int64_t node, int64_t colptr_size);

// colptr[v] and colptr[v + 1] must delimit a range inside row.
[[noreturn]] void throw_bad_neighbor_range(std::string_view key, int64_t node, int64_t begin,
                                           int64_t end, int64_t row_size);

// A node index with no timestamp in its type's node_time array.
[[noreturn]] void throw_no_timestamp(std::string_view node_type, int64_t node, int64_t size);

// A neighborhood whose two ends are out of time order.
[[noreturn]] void throw_unsorted_neighborhood();

// An edge type whose expanded (third) type is not among node_types: the
// failure of a keyed look-up, so std::out_of_range.
[[noreturn]] void throw_unknown_expanded_type(std::string_view key, std::string_view node_type);

// A call that would hold 2**31 nodes of one type, beyond what its node index
// can number: a container grown too long, so std::length_error.
[[noreturn]] void throw_too_many_nodes();

}  // namespace sorvane
