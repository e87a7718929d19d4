#include "module/call_gate.hpp"

#include <chrono>

#include <pybind11/pybind11.h>

#include "module/argument_errors.hpp"

namespace sorvane {

namespace py = pybind11;

namespace {

// How long a waiting call sleeps between looks at pending signals: Python
// runs signal handlers only on the main thread, and only where it holds the
// interpreter lock, so a main thread that waits must wake up for them.
constexpr std::chrono::milliseconds signal_poll{20};

}  // namespace

CallGate::Turn CallGate::enter() {
    const std::thread::id thread = std::this_thread::get_id();
    {
        const std::lock_guard lock(mutex_);
        if (!inside_) {
            inside_ = thread;
            return Turn(*this);
        }
        if (*inside_ == thread) {
            throw_sample_in_progress();
        }
    }
    wait_for_turn(thread);
    return Turn(*this);
}

void CallGate::wait_for_turn(std::thread::id thread) {
    for (;;) {
        bool entered = false;
        {
            const py::gil_scoped_release without_interpreter_lock;
            // Released before the interpreter lock is taken back.
            std::unique_lock lock(mutex_);
            entered = left_.wait_for(lock, signal_poll, [this] { return !inside_; });
            if (entered) {
                inside_ = thread;
            }
        }
        if (entered) {
            return;
        }
        if (PyErr_CheckSignals() != 0) {
            throw py::error_already_set();
        }
    }
}

void CallGate::leave() {
    {
        const std::lock_guard lock(mutex_);
        inside_.reset();
    }
    left_.notify_one();
}

}  // namespace sorvane
