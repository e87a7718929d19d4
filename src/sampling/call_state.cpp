#include "sampling/call_state.hpp"

namespace sorvane {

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
    num_hops = 0;
}

void CallState::clear() {
    for (NodeTypeState& type : node_types) {
        type.sampled_node_counts.clear();
        type.sampled_batch.clear();
        type.sampled_node_ids.clear();
        type.sampled_nodes.clear();
        type.node_index.clear();
        type.frontier = {};
    }
    for (EdgeKeyState& key : edge_keys) {
        key.sampled_edge_counts.clear();
        key.sampled_cols.clear();
        key.sampled_rows.clear();
    }
    batch_times.clear();
    num_hops = 0;
}

}  // namespace sorvane
