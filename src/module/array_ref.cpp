#include "module/array_ref.hpp"

#include "module/validation.hpp"

namespace sorvane {

py::array as_array(py::handle value) {
    // pybind11's converting constructor is NumPy's PyArray_FromAny with no
    // dtype requested, and it rethrows NumPy's error.
    return py::array(py::reinterpret_borrow<py::object>(value));
}

ArrayRef ArrayRef::from_python(py::handle value, std::string_view subject) {
    // Converted once: a second conversion could run Python code that returns
    // something else than what was checked.
    const py::array checked = as_array(value);
    validate_array(checked, subject, int64_vector);
    // forcecast only matters for empty arrays, which pass validation with any
    // dtype; a non-empty value has been checked to be 8-byte signed already.
    // A C-contiguous view at an odd byte offset is legal in NumPy but cannot
    // be read as int64_t, so alignment is required too.
    constexpr int aligned = py::detail::npy_api::NPY_ARRAY_ALIGNED_;
    using NativeInt64 = py::array_t<int64_t, py::array::c_style | py::array::forcecast | aligned>;
    const auto array = NativeInt64(checked);
    ArrayRef ref;
    ref.view_ = Int64View(array.data(), static_cast<int64_t>(array.size()));
    ref.owner_ = array;
    return ref;
}

}  // namespace sorvane
