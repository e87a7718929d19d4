// The Python side of the core's call hooks: the only Python code that runs
// while the hops do.
#pragma once

#include <vector>

#include <pybind11/pybind11.h>

#include "sampling/call_hooks.hpp"

namespace sorvane {

namespace py = pybind11;

// Python runs during the hops only here: a window row is read with Python's
// own indexing at its hop (a list of lists gives its own items, None
// included), and pending signals are handled between chunks of work, so a
// Ctrl-C ends a long call with KeyboardInterrupt.
//
// Hops run without the interpreter lock (LockDuringHops::released) take it
// for a window row, and for an interrupt check only on the thread that
// handles signals, the main one: the interpreter runs signal handlers on no
// other thread, so there a check would only wait for the lock.
enum class LockDuringHops : bool { held, released };

class PythonHooks final : public CallHooks {
public:
    // `handles_signals`: whether the calling thread is the main thread; read
    // only when the lock is released.
    PythonHooks(const std::vector<py::object>& offsets, LockDuringHops lock,
                bool handles_signals = true)
        : offsets_(offsets), lock_(lock), handles_signals_(handles_signals) {}

    WindowOffsets window_offsets(size_t edge_type, uint64_t hop) override;
    void check_interrupt() override;

private:
    WindowOffsets read_window(size_t edge_type, uint64_t hop);

    const std::vector<py::object>& offsets_;
    LockDuringHops lock_;
    bool handles_signals_;
};

}  // namespace sorvane
