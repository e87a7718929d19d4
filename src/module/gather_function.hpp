// sorvane_data._native.gather_rows: the batch's gathers (gathers/) bound for
// Python, all of a batch's in one call that lets go of the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

namespace sorvane {

void register_gather_rows(pybind11::module_& module);

}  // namespace sorvane
