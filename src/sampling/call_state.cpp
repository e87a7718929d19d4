#include "sampling/call_state.hpp"

#include "base/call_memory.hpp"

namespace sorvane {

void CallState::start(const GraphStore& graph, int64_t seeds, InterruptBudget& budget) {
    node_types.resize(graph.node_type_count());
    edge_keys.resize(graph.key_count());
    for (NodeTypeState& type : node_types) {
        type.node_index.begin_call(node_hash_key.value(), budget);
    }
    // As many seeds as last time: most likely the next batch of a training
    // loop, whose lists end up about as long as the last ones.
    if (seeds == last_seeds) {
        for (NodeTypeState& type : node_types) {
            type.sampled_batch.reserve_like_last(pool);
            type.sampled_node_ids.reserve_like_last(pool);
        }
        for (EdgeKeyState& key : edge_keys) {
            key.sampled_cols.reserve_like_last(pool);
            key.sampled_rows.reserve_like_last(pool);
        }
    }
    first_call = last_seeds < 0;
    last_seeds = seeds;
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
        release_list(type.sampled_node_counts);
        type.sampled_batch.clear();
        type.sampled_node_ids.clear();
        type.node_index.clear();
        type.frontier_range = {0, 0};
    }
    for (EdgeKeyState& key : edge_keys) {
        release_list(key.sampled_edge_counts);
        key.sampled_cols.clear();
        key.sampled_rows.clear();
    }
    release_list(batch_times);
    // A group's choices of a huge fan-out must not stay pinned either.
    release_list(chosen_positions);
    chosen.end_call();
    pool.end_call();
}

}  // namespace sorvane
