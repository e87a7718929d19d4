// ArrayRef: a Python value turned into a run of native int64 values the core
// can read, together with the Python object that keeps that memory alive. The
// one place that turns a Python value into an Int64View.
#pragma once

#include <string_view>

#include <pybind11/numpy.h>

#include "base/int64_view.hpp"

namespace sorvane {

namespace py = pybind11;

// NumPy's generic conversion: an ndarray (or subclass) is used as it is, any
// other value becomes a new base-class array with the dtype NumPy infers.
// NumPy's own exception passes through when it cannot convert.
py::array as_array(py::handle value);

class ArrayRef {
public:
    // Takes `value` as an array and checks it as validation does: 1-D, and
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
