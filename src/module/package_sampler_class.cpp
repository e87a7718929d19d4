#include "module/package_sampler_class.hpp"

#include <memory>

#include <unistd.h>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "module/argument_casters.hpp"
#include "module/argument_errors.hpp"
#include "module/bound_sampler.hpp"
#include "module/constructed.hpp"

namespace sorvane {

namespace py = pybind11;

namespace {

// The interpreter's main thread, the one that handles signals, as seen in
// the process that asked: a fork from another thread makes that thread the
// child's main thread. Read and written with the interpreter lock held.
class MainThread {
public:
    bool is_current() {
        const pid_t process = getpid();
        if (process != process_) {
            ident_ = py::module_::import("threading")
                         .attr("main_thread")()
                         .attr("ident")
                         .cast<unsigned long>();
            process_ = process;
        }
        return PyThread_get_thread_ident() == ident_;
    }

private:
    pid_t process_ = -1;
    unsigned long ident_ = 0;
};

// A type of its own, so that it is registered apart from NeighborSampler.
struct PackageSampler {
    std::unique_ptr<BoundSampler> bound;
    MainThread main_thread;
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
                              seed_time, LockDuringHops::released, self.main_thread.is_current());
}

std::unique_ptr<PackageSampler> construct(SequenceOf<NodeType> node_types,
                                          SequenceOf<EdgeType> edge_types, const py::dict& colptr,
                                          const py::dict& row, const py::object& node_time,
                                          const py::dict& edge_time,
                                          SequenceOf<std::string> identity_colptr, Seed seed) {
    const EdgeExtras extras{edge_time, std::move(identity_colptr.items)};
    return std::make_unique<PackageSampler>(PackageSampler{
        BoundSampler::construct(std::move(node_types.items), std::move(edge_types.items), colptr,
                                row, node_time, seed.value, &extras),
        {}});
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
