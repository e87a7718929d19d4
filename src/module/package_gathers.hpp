// sorvane_data._native.gather_rows: a batch's rows of a node type's arrays
// (features, codes, dates, times, keys) copied straight into the batch's
// memory by the core's row gather, without the interpreter lock.
#pragma once

#include <pybind11/pybind11.h>

namespace sorvane {

void register_package_gathers(pybind11::module_& module);

}  // namespace sorvane
