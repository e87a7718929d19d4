// Argument types whose conversion is stricter than the binding layer's own.
//
// SequenceOf<T>: a list argument that must be a real sequence. The binding
// layer's own list conversion takes any iterable, sets and generators
// included; an unordered set of node types would make local indices, key
// order and the draw sequence depend on string hashing, so only objects that
// pass the interpreter's sequence check (other than str and bytes) convert.
//
// Seed: a signed 32-bit integer converted like the binding layer's own (an
// int or an object with __index__; another number by truncation, a Decimal
// say; never a float), except that an exception raised by the object's own
// conversion reaches the caller instead of becoming "does not convert".
//
// WindowBound: a window offset, a signed 64-bit integer taken only from an
// int or an object with __index__. The binding layer's own conversion would
// truncate any other number (a float32, a longdouble, a complex, a Fraction)
// and so move the window; only a float is refused there. Every other value
// fails with the binding layer's cast failure, as a float does.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace sorvane {

template <typename T>
struct SequenceOf {
    std::vector<T> items;
};

struct Seed {
    int32_t value;
};

struct WindowBound {
    int64_t value;
};

}  // namespace sorvane

namespace pybind11::detail {

template <typename T>
struct type_caster<sorvane::SequenceOf<T>> {
    using list_caster = make_caster<std::vector<T>>;
    PYBIND11_TYPE_CASTER(sorvane::SequenceOf<T>, list_caster::name);

    bool load(handle source, bool convert) {
        PyObject* object = source.ptr();
        if (!PySequence_Check(object) || PyUnicode_Check(object) || PyBytes_Check(object)) {
            return false;
        }
        list_caster items;
        if (!items.load(source, convert)) {
            return false;
        }
        value.items = cast_op<std::vector<T>&&>(std::move(items));
        return true;
    }
};

template <>
struct type_caster<sorvane::Seed> {
    PYBIND11_TYPE_CASTER(sorvane::Seed, make_caster<int32_t>::name);

    bool load(handle source, bool convert) {
        PyObject* object = source.ptr();
        if (PyFloat_Check(object)) {
            return false;
        }
        pybind11::object number;
        if (PyLong_Check(object) || PyIndex_Check(object)) {
            number = reinterpret_steal<pybind11::object>(PyNumber_Index(object));
        } else if (convert && PyNumber_Check(object)) {
            number = reinterpret_steal<pybind11::object>(PyNumber_Long(object));
        } else {
            return false;
        }
        if (!number) {
            throw error_already_set();
        }
        int overflow = 0;
        const long long integer = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
        if (integer == -1 && PyErr_Occurred() != nullptr) {
            throw error_already_set();
        }
        if (overflow != 0 || integer < std::numeric_limits<int32_t>::min() ||
            integer > std::numeric_limits<int32_t>::max()) {
            return false;
        }
        value.value = static_cast<int32_t>(integer);
        return true;
    }
};

template <>
struct type_caster<sorvane::WindowBound> {
    PYBIND11_TYPE_CASTER(sorvane::WindowBound, make_caster<int64_t>::name);

    // Without conversion, the integer caster takes an int or an __index__
    // object and nothing else; a value beyond int64 fails as before.
    bool load(handle source, bool /*convert*/) {
        make_caster<int64_t> integer;
        if (!integer.load(source, false)) {
            return false;
        }
        value.value = cast_op<int64_t>(integer);
        return true;
    }
};

}  // namespace pybind11::detail
