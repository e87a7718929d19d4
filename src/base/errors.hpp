// Every message the sampler raises, one helper per message family, so that
// each text lives in exactly one place. A new message gets its helper here.
//
// All are std::runtime_error (Python sees RuntimeError) unless noted.
#pragma once

#include <cstdint>
#include <string_view>

namespace sorvane {

// -- Typed dictionaries and arrays -------------------------------------------

// "Invalid type '<key>' found in <name>."
[[noreturn]] void throw_unknown_type(std::string_view key, std::string_view name);

// "<subject> is not <ndim>D." where the subject is "Type '<key>' in <name>" or an
// argument name.
[[noreturn]] void throw_wrong_ndim(std::string_view subject, int ndim);

// "<subject> must have dtype int64."
[[noreturn]] void throw_not_int64(std::string_view subject);

// Two different edge types, written as Python tuples, whose keys coincide, so
// that no dictionary keyed by edge type can tell them apart; thrown as
// std::invalid_argument, which Python sees as ValueError.
[[noreturn]] void throw_shared_edge_type_key(std::string_view key, std::string_view first,
                                             std::string_view second);

// -- The request ---------------------------------------------------------------

// "Invalid entity table '<name>'."
[[noreturn]] void throw_invalid_entity_table(std::string_view entity_table);

// "'seed_node' and 'seed_time' size mismatch."
[[noreturn]] void throw_seed_size_mismatch();

// An edge-type key named by both num_neighbors and sampling_time_offsets.
[[noreturn]] void throw_key_in_both(std::string_view key);

// A time-window edge type whose neighbour type has no timestamps.
[[noreturn]] void throw_window_without_timestamps(std::string_view key,
                                                  std::string_view neighbour_type);

// An offsets array whose rows are not (lower, upper) pairs.
[[noreturn]] void throw_offsets_shape(std::string_view key);

// -- Graph arrays met during the hops ------------------------------------------

// A node index that selects no neighbour range: colptr[node + 1] does not exist.
[[noreturn]] void throw_node_out_of_range(std::string_view key, int64_t node, int64_t colptr_size);

// colptr[v] and colptr[v + 1] must delimit a range inside row.
[[noreturn]] void throw_bad_neighbour_range(std::string_view key, int64_t node, int64_t begin,
                                            int64_t end, int64_t row_size);

// A node index with no timestamp in its type's node_time array.
[[noreturn]] void throw_no_timestamp(std::string_view node_type, int64_t node, int64_t size);

// A neighbourhood whose two ends are out of time order.
[[noreturn]] void throw_unsorted_neighbourhood();

// An edge type whose expanded (third) type is not among node_types; thrown as
// std::out_of_range, the failure of a keyed look-up, which Python sees as
// IndexError.
[[noreturn]] void throw_unknown_expanded_type(std::string_view key, std::string_view node_type);

// A call that would hold 2**31 nodes of one type, beyond what its node index
// can number; thrown as std::length_error, which Python sees as ValueError.
[[noreturn]] void throw_too_many_nodes();

// -- The instance --------------------------------------------------------------

// sample() entered again while a call on the same sampler is running.
[[noreturn]] void throw_sample_in_progress();

// A method called on an instance whose __init__ never ran.
[[noreturn]] void throw_not_initialised();

}  // namespace sorvane
