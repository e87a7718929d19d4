// NeighborSampler: a heterogeneous graph, a seeded generator and the state of
// the sample call in progress. One sampler serves one call at a time.
//
// This is the core's whole surface: plain C++ on views of int64 arrays and
// interned type ids. Checking the caller's values, keeping their memory alive
// and building the result objects belong to whoever wraps it.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "base/scope_exit.hpp"
#include "graph/graph_store.hpp"
#include "graph/type_keys.hpp"
#include "sampling/call_hooks.hpp"
#include "sampling/call_state.hpp"
#include "sampling/sample_request.hpp"

namespace sorvane {

class NeighborSampler {
public:
    // Stores the graph (see GraphStore), seeds the generator with the seed's
    // 32-bit pattern (-1 seeds as 4294967295) and draws the node-index hash
    // key (see NodeHashKey) at the first call. Reads no array element.
    NeighborSampler(std::vector<NodeType> node_types, std::vector<EdgeType> edge_types,
                    std::span<const EdgeArrays> edge_arrays,
                    std::span<const std::optional<Int64View>> node_times, bool temporal,
                    int32_t seed);

    [[nodiscard]] const GraphStore& graph() const { return graph_; }

    // Draws one subgraph per seed of a request that has passed its checks,
    // then hands the per-call state to `read_result` and returns what it
    // returns; `read_result` may take the result lists over (Int64List::
    // release). The state is emptied afterwards, also when the call fails.
    template <typename ReadResult>
    decltype(auto) sample(const SampleRequest& request, CallHooks& hooks,
                          ReadResult&& read_result) {
        const ScopeExit clear_state([this] { state_.clear(); });
        run(request, hooks);
        return std::forward<ReadResult>(read_result)(state_);
    }

private:
    void run(const SampleRequest& request, CallHooks& hooks);

    GraphStore graph_;
    // Seeded once and never reseeded: successive calls continue one stream.
    std::mt19937 generator_;
    CallState state_;
    bool hash_key_drawn_ = false;
};

}  // namespace sorvane
