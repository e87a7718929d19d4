// The state of one sample call: the six result lists (per node type and per
// edge-type key) and the working state of the expansion. It lives in the
// sampler and is cleared, not reallocated, between calls; between calls every
// list is empty.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/index_range.hpp"
#include "base/int64_list.hpp"
#include "graph/graph_store.hpp"
#include "sampling/chosen_set.hpp"
#include "sampling/interrupt_budget.hpp"
#include "sampling/node_index.hpp"
#include "sampling/sampled_node.hpp"

namespace sorvane {

struct NodeTypeState {
    // Nodes per layer: the seeds, then those first recorded at each hop.
    std::vector<int64_t> sampled_node_counts;
    // The sampled nodes in order of local index: entry j of both is the pair
    // (batch, node index) of local index j. They are the result lists and the
    // working list of pairs at once; node_index holds exactly these pairs.
    Int64List sampled_batch;
    Int64List sampled_node_ids;
    NodeIndex node_index;
    IndexRange frontier_range{0, 0};  // the local indices the hop expands

    [[nodiscard]] int64_t size() const { return static_cast<int64_t>(sampled_batch.size()); }
    [[nodiscard]] SampledNode node_at(int64_t local) const {
        const auto j = static_cast<size_t>(local);
        return {sampled_batch[j], sampled_node_ids[j]};
    }

    // Returns the local index of the node, adding it when its batch lacks it.
    int64_t insert(SampledNode node) {
        const NodeIndex::Insertion insertion =
            node_index.insert(node, sampled_batch, sampled_node_ids);
        if (insertion.inserted) {
            sampled_batch.push_back(node.batch);
            sampled_node_ids.push_back(node.node);
        }
        return insertion.local;
    }
};

struct EdgeKeyState {
    // A leading 0, then one count per hop; the last entry is the hop in progress.
    std::vector<int64_t> sampled_edge_counts;
    Int64List sampled_cols;  // local index of the expanded node
    Int64List sampled_rows;  // local index of the neighbor
};

struct CallState {
    std::vector<NodeTypeState> node_types;  // by node-type id
    std::vector<EdgeKeyState> edge_keys;    // by key id
    std::vector<int64_t> batch_times;       // by batch; empty: sample without timestamps
    ChosenSet chosen;
    LargeVector<int64_t> chosen_positions;  // a frontier group's random choices

    int64_t last_seeds = -1;  // the number of seeds of the last call
    // Whether this call is the sampler's first: its lists and tables have no
    // last call to be sized like, so each hop sizes them from the request.
    bool first_call = false;
    // The sampler's, for every node type's index; drawn before the first call.
    std::optional<NodeHashKey> node_hash_key;
    // The blocks of past results that came back, for the next call's lists.
    BlockPool pool;

    // Gives every node type and key its starting lists for a call of `seeds`.
    // `budget` serves the call's interrupt checks until clear().
    void start(const GraphStore& graph, int64_t seeds, InterruptBudget& budget);
    // Empties everything (see release_list) and lets the pool bound what it
    // keeps by what this call handed out.
    void clear();
};

}  // namespace sorvane
