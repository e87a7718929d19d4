// ArrayRef: a read-only run of native int64 values together with the Python
// object that keeps the memory alive. The one place that turns a Python value
// into something the sampler can index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include <pybind11/numpy.h>

namespace sorvane {

namespace py = pybind11;

// NumPy's generic conversion: an ndarray (or subclass) is used as it is, any
// other value becomes a new base-class array with the dtype NumPy infers.
// NumPy's own exception passes through when it cannot convert.
py::array as_array(py::handle value);

class ArrayRef {
public:
    ArrayRef() = default;

    // Takes `value` as an array and checks it as validation does: 1-D, and
    // int64 unless empty, failing with the validation messages for `subject`
    // ("Type 'k' in colptr", "seed_node"). The check is repeated here because
    // Python code run during a call may replace a value after it was validated.
    //
    // Reads the array in place when it is an aligned C-contiguous native int64
    // array (read-only and memory-mapped ones included), else a contiguous
    // native copy. Either way the owner is held, so the memory stays valid for
    // as long as this ArrayRef lives.
    static ArrayRef from_python(py::handle value, std::string_view subject);

    [[nodiscard]] std::span<const int64_t> values() const { return {data_, static_cast<size_t>(size_)}; }
    [[nodiscard]] const int64_t* data() const { return data_; }
    [[nodiscard]] int64_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }
    [[nodiscard]] bool contains(int64_t position) const { return position >= 0 && position < size_; }
    // Callers check the position first; see contains().
    [[nodiscard]] int64_t operator[](int64_t position) const { return data_[position]; }

private:
    py::object owner_;
    const int64_t* data_ = nullptr;
    int64_t size_ = 0;
};

}  // namespace sorvane
