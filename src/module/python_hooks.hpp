// The Python side of the core's call hooks: the only Python code that runs
// while the hops do.
#pragma once

#include <vector>

#include <pybind11/pybind11.h>

#include "sampling/call_hooks.hpp"
#include "sampling/sample_request.hpp"

namespace sorvane {

namespace py = pybind11;

// Python runs during the hops only here: a window row is read with Python's
// own indexing at its hop (a list of lists gives its own items, None
// included), and pending signals are handled between chunks of work, so a
// Ctrl-C ends a long call with KeyboardInterrupt.
class PythonHooks final : public CallHooks {
public:
    explicit PythonHooks(const std::vector<py::object>& offsets) : offsets_(offsets) {}

    WindowOffsets window_offsets(size_t edge_type, uint64_t hop) override;
    void check_interrupt() override;

private:
    const std::vector<py::object>& offsets_;
};

}  // namespace sorvane
