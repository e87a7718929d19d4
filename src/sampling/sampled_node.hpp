// SampledNode: a node as one seed's subgraph sees it. Nodes are de-duplicated
// per batch, so the pair (batch, node index) is what a call records once.
#pragma once

#include <cstdint>

namespace sorvane {

struct SampledNode {
    int64_t batch;
    int64_t node;

    friend bool operator==(const SampledNode&, const SampledNode&) = default;
};

}  // namespace sorvane
