// The class NeighborSampler: registered on the module with its constructor
// and its method sample, their argument names and the default of seed.
#pragma once

#include <pybind11/pybind11.h>

namespace sorvane {

void register_neighbor_sampler(pybind11::module_& module);

}  // namespace sorvane
