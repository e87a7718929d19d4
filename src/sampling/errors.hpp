// The messages of a sample call, one helper per message family.
#pragma once

#include <string_view>

namespace sorvane {

// "Invalid entity table '<name>'."
[[noreturn]] void throw_invalid_entity_table(std::string_view entity_table);

// "'seed_node' and 'seed_time' size mismatch."
[[noreturn]] void throw_seed_size_mismatch();

// An edge-type key named by both num_neighbors and sampling_time_offsets.
[[noreturn]] void throw_key_in_both(std::string_view key);

// A time-window edge type whose neighbour type has no timestamps.
[[noreturn]] void throw_window_without_timestamps(std::string_view key, std::string_view neighbour_type);

// An offsets array whose rows are not (lower, upper) pairs.
[[noreturn]] void throw_offsets_shape(std::string_view key);

// A neighbourhood whose two ends are out of time order.
[[noreturn]] void throw_unsorted_neighbourhood();

// An edge type whose expanded (third) type is not among node_types; thrown as
// std::out_of_range, the failure of a keyed look-up, which Python sees as IndexError.
[[noreturn]] void throw_unknown_expanded_type(std::string_view key, std::string_view node_type);

// sample() entered again while a call on the same sampler is running.
[[noreturn]] void throw_sample_in_progress();

// A method called on an instance whose __init__ never ran.
[[noreturn]] void throw_not_initialised();

}  // namespace sorvane
