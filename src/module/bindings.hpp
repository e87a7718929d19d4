// Registration of NeighborSampler on the module.
#pragma once

#include <pybind11/pybind11.h>

namespace sorvane {

void register_neighbor_sampler(pybind11::module_& module);

}  // namespace sorvane
