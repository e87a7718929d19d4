// Checks on typed dictionaries and single arrays before their data are used.
// Both only look: they keep nothing and modify none of the caller's objects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <pybind11/numpy.h>

namespace sorvane {

namespace py = pybind11;

// What an array must look like: its number of dimensions and, unless it is
// empty, possibly the 8-byte signed integer dtype.
struct ArrayRule {
    int ndim;
    bool require_int64;
};

// Graph arrays, fan-outs, seeds and seed times.
inline constexpr ArrayRule int64_vector{.ndim = 1, .require_int64 = true};
// Time windows: one (lower, upper) row per hop, of any dtype (None is allowed).
inline constexpr ArrayRule window_table{.ndim = 2, .require_int64 = false};

// Every key, judged by the UTF-8 of its str(), must be one of `allowed_keys`;
// every value, converted by NumPy if it is no array, must follow `rule`.
// Entries are checked one after another in the dictionary's order; the first
// failure is thrown. Missing keys are the caller's business.
void validate_typed_dict(const py::dict& dictionary, std::string_view name,
                         const std::vector<std::string>& allowed_keys, ArrayRule rule);

void validate_array(const py::array& array, std::string_view name, ArrayRule rule);

// "Type '<key>' in <name>": how messages name one entry of a typed dictionary.
std::string typed_subject(std::string_view key, std::string_view name);

}  // namespace sorvane
