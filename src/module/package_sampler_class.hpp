// The package's own sampler class, sorvane_data._native.Sampler: the core
// sampler as NeighborSampler binds it, told besides what the package knows of
// its graph (EdgeExtras). It returns what NeighborSampler returns on the same
// graph, request and seed, errors included.
#pragma once

#include <pybind11/pybind11.h>

namespace sorvane {

void register_package_sampler(pybind11::module_& module);

}  // namespace sorvane
