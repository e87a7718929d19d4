#include "module/package_sampler_class.hpp"

#include <memory>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "module/argument_casters.hpp"
#include "module/argument_errors.hpp"
#include "module/bound_sampler.hpp"
#include "module/constructed.hpp"

namespace sorvane {

namespace py = pybind11;

namespace {

// A type of its own, so that it is registered apart from NeighborSampler.
struct PackageSampler {
    std::unique_ptr<BoundSampler> bound;
};

SampleResult sample(PackageSampler& self, const py::dict& num_neighbors,
                    const py::dict& sampling_time_offsets, const std::string& entity_table,
                    const py::array& seed_node, const py::array& seed_time) {
    if (!is_constructed(self)) {
        throw_not_initialised();
    }
    // Other threads run while this one samples: a thread pool prepares
    // batches side by side in one process.
    return self.bound->sample(num_neighbors, sampling_time_offsets, entity_table, seed_node,
                              seed_time, LockDuringHops::released);
}

std::unique_ptr<PackageSampler> construct(SequenceOf<NodeType> node_types,
                                          SequenceOf<EdgeType> edge_types, const py::dict& colptr,
                                          const py::dict& row, const py::object& node_time,
                                          const py::dict& edge_time,
                                          SequenceOf<std::string> identity_colptr, Seed seed) {
    const EdgeExtras extras{edge_time, std::move(identity_colptr.items)};
    return std::make_unique<PackageSampler>(
        BoundSampler::construct(std::move(node_types.items), std::move(edge_types.items), colptr,
                                row, node_time, seed.value, &extras));
}

constexpr const char* class_docstring =
    "A NeighborSampler that also reads what the graph's build stored for it: per edge-type "
    "key, the neighbours' timestamps in edge order (edge_time), and the keys whose colptr is "
    "0, 1, ..., len(row) (identity_colptr). sample() returns what NeighborSampler.sample() "
    "returns on the same graph, request and seed; while it samples, other Python threads "
    "run. Private to sorvane_data: use Graph.sampler().";

}  // namespace

void register_package_sampler(py::module_& module) {
    py::class_<PackageSampler>(module, "Sampler", py::module_local(), class_docstring)
        .def(py::init(&construct), py::arg("node_types"), py::arg("edge_types"), py::arg("colptr"),
             py::arg("row"), py::arg("node_time"), py::arg("edge_time"), py::arg("identity_colptr"),
             py::arg("seed") = 123)
        .def("sample", &sample, py::arg("num_neighbors"), py::arg("sampling_time_offsets"),
             py::arg("entity_table"), py::arg("seed_node"), py::arg("seed_time"));
}

}  // namespace sorvane
