// sorvane_data._native.gather_rows and own_time_ages: the batch's gathers and
// the ages of its nodes' own times (gathers/) bound for Python, all of a
// batch's gathers in one call; both let go of the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

namespace sorvane {

void register_gather_rows(pybind11::module_& module);

}  // namespace sorvane
