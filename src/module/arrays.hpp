// Python values as arrays: NumPy's conversion, the checks on typed
// dictionaries and single arrays before their data are used (they only look:
// they keep nothing and modify none of the caller's objects), and ArrayRef, the
// one place that turns a Python value into an Int64View.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <pybind11/numpy.h>

#include "base/int64_view.hpp"

namespace sorvane {

namespace py = pybind11;

// NumPy's generic conversion: an ndarray (or subclass) is used as it is, any
// other value becomes a new base-class array with the dtype NumPy infers.
// NumPy's own exception passes through when it cannot convert.
py::array as_array(py::handle value);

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

// A Python value turned into a run of native int64 values the core can read,
// together with the Python object that keeps that memory alive.
class ArrayRef {
public:
    // Takes `value` as an array and checks it as validate_array does: 1-D, and
    // int64 unless empty, failing with the validation messages for `subject`
    // ("Type 'k' in colptr", "seed_node"). The check is repeated here because
    // Python code run during a call may replace a value after it was validated.
    //
    // Reads the array in place when it is an aligned C-contiguous native int64
    // array (read-only and memory-mapped ones included), else a contiguous
    // native copy. Either way the owner is held, so the view stays valid for
    // as long as this ArrayRef lives.
    static ArrayRef from_python(py::handle value, std::string_view subject);

    [[nodiscard]] Int64View view() const { return view_; }

private:
    py::object owner_;
    Int64View view_;
};

}  // namespace sorvane
