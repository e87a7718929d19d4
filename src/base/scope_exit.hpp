// ScopeExit: runs an action when the scope ends, by return or by exception.
// Used where a call must leave the sampler's state clean for the next one.
// The action runs in a destructor, possibly during unwinding: it must not throw.
#pragma once

#include <utility>

namespace sorvane {

template <typename Action>
class [[nodiscard]] ScopeExit {
public:
    explicit ScopeExit(Action action) : action_(std::move(action)) {}
    ~ScopeExit() { action_(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Action action_;
};

}  // namespace sorvane
