/*
 * Adapts BoundSampler to Python through two free functions: one builds the sampler, which the
 * Python object then owns through its unique_ptr, and the other guards a sample call before
 * forwarding it. pybind11 converts the arguments before either function runs.
 */
#include "module/neighbor_sampler_class.hpp"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "module/argument_casters.hpp"
#include "module/argument_errors.hpp"
#include "module/bound_sampler.hpp"
#include "module/constructed.hpp"
#include "module/docstrings.hpp"

namespace sorvane {

namespace py = pybind11;

namespace {

SampleResult sample(BoundSampler& self, const py::dict& num_neighbors,
                    const py::dict& sampling_time_offsets, const std::string& entity_table,
                    const py::array& seed_node, const py::array& seed_time) {
    // NeighborSampler.__new__ alone yields an object whose constructor never ran, so this test
    // must come before self is used.
    if (!is_constructed(self)) {
        throw_not_initialised();
    }
    return self.sample(num_neighbors, sampling_time_offsets, entity_table, seed_node, seed_time);
}

std::unique_ptr<BoundSampler> construct(SequenceOf<NodeType> node_types,
                                        SequenceOf<EdgeType> edge_types, const py::dict& colptr,
                                        const py::dict& row, const py::object& node_time,
                                        Seed seed) {
    // Both sequences arrive by value, so their items can be moved out.
    return BoundSampler::construct(std::move(node_types.items), std::move(edge_types.items), colptr,
                                   row, node_time, seed.value);
}

}  // namespace

void register_neighbor_sampler(py::module_& module) {
    // The default 123 is stored as a Python int, so an omitted seed goes through the same Seed
    // conversion as a given one.
    py::class_<BoundSampler>(module, "NeighborSampler")
        .def(py::init(&construct), py::arg("node_types"), py::arg("edge_types"), py::arg("colptr"),
             py::arg("row"), py::arg("node_time"), py::arg("seed") = 123, init_docstring)
        .def("sample", &sample, py::arg("num_neighbors"), py::arg("sampling_time_offsets"),
             py::arg("entity_table"), py::arg("seed_node"), py::arg("seed_time"), sample_docstring);
}

}  // namespace sorvane
