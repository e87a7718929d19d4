// CallHooks: the moments at which a sample call hands control back to its
// caller while it runs. The core itself never runs foreign code; whoever calls
// it implements these, and may throw from them to end the call (the call then
// fails like any other: its state is emptied, its draws stay consumed).
#pragma once

#include <cstddef>
#include <cstdint>

#include "sampling/time_window.hpp"

namespace sorvane {

class CallHooks {
public:
    // The window of a time-window edge type (an index into edge_types) at
    // `hop`, asked for once per edge type and hop, when the hop reaches the
    // edge type and before any of its nodes is expanded, whether or not its
    // frontier is empty or it is sampled with timestamps.
    virtual WindowOffsets window_offsets(size_t edge_type, uint64_t hop) = 0;

    // Called between chunks of work of at most work_between_checks units (see
    // InterruptBudget) and once per hop, so that a request to stop (a Ctrl-C)
    // ends a long call promptly wherever it is.
    virtual void check_interrupt() = 0;

protected:
    CallHooks() = default;
    CallHooks(const CallHooks&) = default;
    CallHooks& operator=(const CallHooks&) = default;
    ~CallHooks() = default;
};

}  // namespace sorvane
