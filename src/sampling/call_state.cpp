#include "sampling/call_state.hpp"

namespace sorvane {

namespace {

// Empties a list for the next call. Its memory is kept, so steady calls do not
// reallocate, unless it is far larger than what this call used: one huge call
// must not pin its memory for the sampler's lifetime. Never allocates, since
// it runs while a call unwinds.
template <typename T>
void reset(std::vector<T>& list) {
    constexpr size_t small = 4096;
    const bool oversized = list.capacity() > small && list.capacity() > 4 * list.size();
    list.clear();
    if (oversized) {
        list.shrink_to_fit();
    }
}

}  // namespace

void CallState::start(const GraphStore& graph) {
    node_types.resize(graph.node_type_count());
    edge_keys.resize(graph.key_count());
    for (NodeTypeState& type : node_types) {
        type.sampled_node_counts.push_back(0);
    }
    for (EdgeKeyState& key : edge_keys) {
        key.sampled_edge_counts.push_back(0);
    }
    batch_times.clear();
}

void CallState::clear() {
    for (NodeTypeState& type : node_types) {
        reset(type.sampled_node_counts);
        reset(type.sampled_batch);
        reset(type.sampled_node_ids);
        type.node_index.clear();
        type.frontier = {};
    }
    for (EdgeKeyState& key : edge_keys) {
        reset(key.sampled_edge_counts);
        reset(key.sampled_cols);
        reset(key.sampled_rows);
    }
    reset(batch_times);
}

}  // namespace sorvane
