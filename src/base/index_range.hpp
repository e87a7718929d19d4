// IndexRange: positions begin to end - 1 of an array, such as the neighbors
// of a node in its edge type's row, or the local indices a hop expands.
#pragma once

#include <cstdint>

namespace sorvane {

// Trivial, so that the frontier group's storage costs nothing until it is set.
struct IndexRange {
    int64_t begin;
    int64_t end;

    [[nodiscard]] int64_t size() const { return end - begin; }
};

}  // namespace sorvane
