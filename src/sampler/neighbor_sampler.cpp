#include "sampler/neighbor_sampler.hpp"

#include "base/errors.hpp"
#include "sampling/hop_loop.hpp"
#include "sampling/interrupt_budget.hpp"

namespace sorvane {

namespace {

// Seed i is the pair (i, seeds[i]) with local index i in the entity table;
// every seed has a batch of its own, so every insertion succeeds.
void place_seeds(Int64View seeds, NodeTypeState& entity, InterruptBudget& budget) {
    entity.frontier_range = {0, seeds.size()};
    entity.sampled_batch.reserve(static_cast<size_t>(seeds.size()));
    entity.sampled_node_ids.reserve(static_cast<size_t>(seeds.size()));
    for (int64_t i = 0; i < seeds.size();) {
        const int64_t last = i + budget.take(seeds.size() - i);
        for (; i < last; ++i) {
            entity.insert({i, seeds[i]});
        }
    }
    entity.sampled_node_counts.front() = seeds.size();
}

// The seed time of every batch: seed_time when given, else the entity
// table's own timestamps, else none (the call then samples without time).
void fill_batch_times(const GraphStore& graph, const SampleRequest& request,
                      std::vector<int64_t>& batch_times) {
    const Int64View seeds = request.seeds;
    if (!request.seed_times.empty()) {
        // Lengths can only differ on a sampler without timestamps, which never
        // reads batch times; nothing past the end of seed_time is read.
        if (request.seed_times.size() == seeds.size()) {
            batch_times.assign(request.seed_times.values().begin(),
                               request.seed_times.values().end());
        }
        return;
    }
    const Int64View* entity_times = graph.node_time(request.entity_type);
    if (entity_times == nullptr) {
        return;
    }
    batch_times.reserve(static_cast<size_t>(seeds.size()));
    for (const int64_t seed : seeds.values()) {
        if (!entity_times->contains(seed)) {
            throw_no_timestamp(graph.node_type_name(request.entity_type), seed,
                               entity_times->size());
        }
        batch_times.push_back((*entity_times)[seed]);
    }
}

}  // namespace

NeighborSampler::NeighborSampler(std::vector<NodeType> node_types, std::vector<EdgeType> edge_types,
                                 std::span<const EdgeArrays> edge_arrays,
                                 std::span<const std::optional<Int64View>> node_times,
                                 bool temporal, int32_t seed)
    : graph_(std::move(node_types), std::move(edge_types), edge_arrays, node_times, temporal),
      generator_(static_cast<uint32_t>(seed)) {}

void NeighborSampler::run(const SampleRequest& request, CallHooks& hooks) {
    // Drawn at the first call rather than at construction, which stays free
    // of system calls: a worker builds its sampler in microseconds.
    if (!state_.node_hash_key) {
        state_.node_hash_key = NodeHashKey::random();
    }
    // One budget for the whole call: seeds, hops and tables draw on it alike.
    InterruptBudget budget(hooks);
    state_.start(graph_, request.seeds.size(), budget);
    place_seeds(request.seeds, state_.node_types[static_cast<size_t>(request.entity_type)], budget);
    fill_batch_times(graph_, request, state_.batch_times);
    run_hops(graph_, request, hooks, budget, generator_, state_);
}

}  // namespace sorvane
