#include "module/arrays.hpp"

#include <algorithm>

#include "module/argument_errors.hpp"

namespace sorvane {

namespace {

bool is_int64(const py::dtype& dtype) { return dtype.kind() == 'i' && dtype.itemsize() == 8; }

// Empty arrays meet any dtype requirement; a 0-d array is never empty.
bool is_empty(const py::array& array) { return array.ndim() >= 1 && array.size() == 0; }

// The UTF-8 bytes of str(key); Python errors (a raising __str__, a lone
// surrogate) pass through.
std::string key_text(py::handle key) {
    const py::str text(key);
    Py_ssize_t size = 0;
    const char* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    if (bytes == nullptr) {
        throw py::error_already_set();
    }
    return {bytes, static_cast<size_t>(size)};
}

}  // namespace

py::array as_array(py::handle value) {
    // pybind11's converting constructor is NumPy's PyArray_FromAny with no
    // dtype requested, and it rethrows NumPy's error.
    return py::array(py::reinterpret_borrow<py::object>(value));
}

std::string typed_subject(std::string_view key, std::string_view name) {
    return "Type '" + std::string(key) + "' in " + std::string(name);
}

void validate_typed_dict(const py::dict& dictionary, std::string_view name,
                         const std::vector<std::string>& allowed_keys, ArrayRule rule) {
    // A snapshot that owns its keys and values: str() of a key or the
    // conversion of a value runs Python code, which may mutate the dictionary.
    const auto items = py::reinterpret_steal<py::list>(PyDict_Items(dictionary.ptr()));
    if (!items) {
        throw py::error_already_set();
    }
    for (const py::handle item : items) {
        const auto entry = py::reinterpret_borrow<py::tuple>(item);
        const py::object key = entry[0];
        const py::object value = entry[1];
        const std::string text = key_text(key);
        if (std::find(allowed_keys.begin(), allowed_keys.end(), text) == allowed_keys.end()) {
            throw_unknown_type(text, name);
        }
        validate_array(as_array(value), typed_subject(text, name), rule);
    }
}

void validate_array(const py::array& array, std::string_view name, ArrayRule rule) {
    if (array.ndim() != rule.ndim) {
        throw_wrong_ndim(name, rule.ndim);
    }
    if (rule.require_int64 && !is_empty(array) && !is_int64(array.dtype())) {
        throw_not_int64(name);
    }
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
