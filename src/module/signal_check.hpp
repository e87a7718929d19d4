// A stop check for the compiled passes over tables that runs the pending
// signal handlers, so that Ctrl-C ends a long pass.
#pragma once

#include <pybind11/pybind11.h>

#include "strings/chunked_work.hpp"

namespace sorvane {

// Pending signals handled between chunks, on the main thread only: the
// interpreter runs signal handlers on no other.
class SignalCheck final : public strings::StopCheck {
public:
    explicit SignalCheck(bool handles_signals) : handles_signals_(handles_signals) {}

    void check() override {
        if (!handles_signals_) {
            return;
        }
        const pybind11::gil_scoped_acquire with_interpreter_lock;
        if (PyErr_CheckSignals() != 0) {
            throw pybind11::error_already_set();
        }
    }

private:
    bool handles_signals_;
};

}  // namespace sorvane
