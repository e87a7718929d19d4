// SequenceOf<T>: a list argument that must be a real sequence. The binding
// layer's own list conversion takes any iterable, sets and generators
// included; an unordered set of node types would make local indices, key
// order and the draw sequence depend on string hashing, so only objects that
// pass the interpreter's sequence check (other than str and bytes) convert.
#pragma once

#include <utility>
#include <vector>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace sorvane {

template <typename T>
struct SequenceOf {
    std::vector<T> items;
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

}  // namespace pybind11::detail
