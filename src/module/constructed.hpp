// Whether a bound instance was constructed. An instance created without
// __init__ (Class.__new__) holds no C++ object: the binding layer hands over
// raw storage that it allocated on demand. Only a constructed object is
// registered as an instance, so look that up before touching the object.
#pragma once

#include <memory>
#include <type_traits>

#include <pybind11/pybind11.h>

namespace sorvane {

template <typename Bound>
bool is_constructed(const Bound& self) {
    static_assert(
        std::is_same_v<typename pybind11::class_<Bound>::holder_type, std::unique_ptr<Bound>>);
    return static_cast<bool>(
        pybind11::detail::get_object_handle(&self, pybind11::detail::get_type_info(typeid(Bound))));
}

}  // namespace sorvane
