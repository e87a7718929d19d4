// The messages of the Python surface's own checks: the values of the arguments
// of __init__ and sample (typed dictionaries, arrays) and the state of the
// instance; the rules of the request itself are the core's (base/errors.hpp).
// One helper per message family, so that each text lives in exactly one place;
// every one throws std::runtime_error unless it says otherwise.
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

// "<key>: <what> has <count> entries, expected <expected>." (the package's edge
// extras, whose lengths follow from colptr and row); a ValueError.
[[noreturn]] void throw_extra_length(std::string_view key, std::string_view what, int64_t count,
                                     int64_t expected);

// -- The instance --------------------------------------------------------------

// sample() entered again while a call on the same sampler is running.
[[noreturn]] void throw_sample_in_progress();

// A method called on an instance whose __init__ never ran.
[[noreturn]] void throw_not_initialised();

}  // namespace sorvane
