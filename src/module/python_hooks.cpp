#include "module/python_hooks.hpp"

#include "module/argument_casters.hpp"

namespace sorvane {

namespace {

// Runs the Python signal handlers of any signal that arrived; a handler that
// raises (the default SIGINT handler raises KeyboardInterrupt) ends the call
// with its exception.
void run_signal_handlers() {
    if (PyErr_CheckSignals() != 0) {
        throw py::error_already_set();
    }
}

}  // namespace

WindowOffsets PythonHooks::window_offsets(size_t edge_type, uint64_t hop) {
    if (lock_ == LockDuringHops::held) {
        return read_window(edge_type, hop);
    }
    const py::gil_scoped_acquire with_interpreter_lock;
    return read_window(edge_type, hop);
}

WindowOffsets PythonHooks::read_window(size_t edge_type, uint64_t hop) {
    const py::object row = offsets_[edge_type][py::int_(hop)];
    const py::object lower = row[py::int_(0)];
    const py::object upper = row[py::int_(1)];
    WindowOffsets window;
    if (!lower.is_none()) {
        window.has_lower = true;
        window.lower = lower.cast<WindowBound>().value;
    }
    window.upper = upper.cast<WindowBound>().value;
    return window;
}

void PythonHooks::check_interrupt() {
    if (lock_ == LockDuringHops::held) {
        run_signal_handlers();
    } else if (handles_signals_) {
        const py::gil_scoped_acquire with_interpreter_lock;
        run_signal_handlers();
    }
}

}  // namespace sorvane
