// The messages of the Python surface's own checks: the arguments of __init__
// and sample (typed dictionaries, arrays, the request) and the state of the
// instance. One helper per message family, so that each text lives in exactly
// one place; every one throws std::runtime_error.
#pragma once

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

// -- The request ---------------------------------------------------------------

// "Invalid entity table '<name>'."
[[noreturn]] void throw_invalid_entity_table(std::string_view entity_table);

// "'seed_node' and 'seed_time' size mismatch."
[[noreturn]] void throw_seed_size_mismatch();

// An edge-type key named by both num_neighbors and sampling_time_offsets.
[[noreturn]] void throw_key_in_both(std::string_view key);

// A time-window edge type whose neighbor type has no timestamps.
[[noreturn]] void throw_window_without_timestamps(std::string_view key,
                                                  std::string_view neighbor_type);

// An offsets array whose rows are not (lower, upper) pairs.
[[noreturn]] void throw_offsets_shape(std::string_view key);

// -- The instance --------------------------------------------------------------

// sample() entered again while a call on the same sampler is running.
[[noreturn]] void throw_sample_in_progress();

// A method called on an instance whose __init__ never ran.
[[noreturn]] void throw_not_initialised();

}  // namespace sorvane
