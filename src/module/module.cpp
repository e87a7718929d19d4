// The module's entry point, written out by hand rather than with
// PYBIND11_MODULE: that macro's entry point uses multi-phase initialisation
// (a module definition with slots, created per interpreter), while sorvane
// keeps classic single-phase initialisation without per-module state: the
// interpreter calls PyInit_sorvane once and gets the finished module back, and
// every step (version check, the binding layer's state, the class) happens in
// an order this file fixes. The class NeighborSampler is registered here too,
// with its constructor and its method sample, their argument names and the
// default of seed.
#include <cstring>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "module/argument_casters.hpp"
#include "module/argument_errors.hpp"
#include "module/bound_sampler.hpp"
#include "module/constructed.hpp"
#include "module/docstrings.hpp"
#include "module/exception_translation.hpp"

namespace py = pybind11;

namespace sorvane {

namespace {

SampleResult sample(BoundSampler& self, const py::dict& num_neighbors,
                    const py::dict& sampling_time_offsets, const std::string& entity_table,
                    const py::array& seed_node, const py::array& seed_time) {
    if (!is_constructed(self)) {
        throw_not_initialised();
    }
    return self.sample(num_neighbors, sampling_time_offsets, entity_table, seed_node, seed_time);
}

std::unique_ptr<BoundSampler> construct(SequenceOf<NodeType> node_types,
                                        SequenceOf<EdgeType> edge_types, const py::dict& colptr,
                                        const py::dict& row, const py::object& node_time,
                                        Seed seed) {
    return BoundSampler::construct(std::move(node_types.items), std::move(edge_types.items), colptr,
                                   row, node_time, seed.value);
}

void register_neighbor_sampler(py::module_& module) {
    py::class_<BoundSampler>(module, "NeighborSampler")
        .def(py::init(&construct), py::arg("node_types"), py::arg("edge_types"), py::arg("colptr"),
             py::arg("row"), py::arg("node_time"), py::arg("seed") = 123, init_docstring)
        .def("sample", &sample, py::arg("num_neighbors"), py::arg("sampling_time_offsets"),
             py::arg("entity_table"), py::arg("seed_node"), py::arg("seed_time"), sample_docstring);
}

}  // namespace

}  // namespace sorvane

namespace {

constexpr const char* compiled_version =
    PYBIND11_TOSTRING(PY_MAJOR_VERSION) "." PYBIND11_TOSTRING(PY_MINOR_VERSION);

// "3.14" must be followed by something other than a digit: 3.14.2 passes, 3.140 does not.
bool interpreter_matches(const char* version) {
    const size_t length = std::strlen(compiled_version);
    return std::strncmp(version, compiled_version, length) == 0 &&
           !(version[length] >= '0' && version[length] <= '9');
}

// Runs `body` with C++ exceptions turned into ImportError, as the import
// machinery expects a Python error and never a native exception.
template <typename Body>
bool run_guarded(Body&& body) {
    try {
        body();
        return true;
    } catch (py::error_already_set& error) {
        py::raise_from(error, PyExc_ImportError, "initialization failed");
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_ImportError, error.what());
    }
    return false;
}

}  // namespace

extern "C" PYBIND11_EXPORT PyObject* PyInit_sorvane() {
    const char* version = Py_GetVersion();
    if (!interpreter_matches(version)) {
        PyErr_Format(PyExc_ImportError,
                     "Python version mismatch: module was compiled for Python %s, but the "
                     "interpreter version is incompatible: %s.",
                     compiled_version, version);
        return nullptr;
    }
    if (!run_guarded([] { py::detail::ensure_internals(); })) {
        return nullptr;
    }
    // The interpreter keeps a pointer to the definition for the module's whole
    // life, so it must have static storage; it is the module's only static.
    static PyModuleDef definition{
        PyModuleDef_HEAD_INIT, "sorvane", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr};
    auto module = py::reinterpret_steal<py::module_>(PyModule_Create(&definition));
    if (!module) {
        return nullptr;
    }
    if (!run_guarded([&] {
            sorvane::register_exception_translation();
            sorvane::register_neighbor_sampler(module);
        })) {
        return nullptr;
    }
    return module.release().ptr();
}
