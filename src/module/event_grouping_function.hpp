// sorvane_data._native.group_events: the events of a foreign key grouped by
// entity (edges/) bound for Python, without the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

namespace sorvane {

void register_group_events(pybind11::module_& module);

}  // namespace sorvane
