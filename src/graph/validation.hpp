// Checks on typed dictionaries and single arrays before their data are used.
// Both only look: they keep nothing and modify none of the caller's objects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <pybind11/numpy.h>

namespace sorvane {

namespace py = pybind11;

// Every key, judged by the UTF-8 of its str(), must be one of `allowed_keys`;
// every value, converted by NumPy if it is no array, must have `ndim`
// dimensions and, when `require_int64` is set and it is not empty, an 8-byte
// signed integer dtype. Entries are checked one after another in the
// dictionary's order; the first failure is thrown. Missing keys are the
// caller's business.
void validate_typed_dict(const py::dict& dictionary, std::string_view name,
                         const std::vector<std::string>& allowed_keys, int ndim, bool require_int64);

void validate_array(const py::array& array, std::string_view name, int ndim, bool require_int64);

// "Type '<key>' in <name>": how messages name one entry of a typed dictionary.
std::string typed_subject(std::string_view key, std::string_view name);

// The UTF-8 bytes of str(key); Python errors (a raising __str__, a lone
// surrogate) pass through.
std::string key_text(py::handle key);

}  // namespace sorvane
