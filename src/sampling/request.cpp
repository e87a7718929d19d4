// The entry of a sample call: the request's checks in their order, the mode of
// every edge type, the number of hops and the seeds; then the hops and the
// result.
#include <algorithm>

#include "graph/errors.hpp"
#include "graph/neighbor_sampler.hpp"
#include "graph/validation.hpp"
#include "sampling/errors.hpp"
#include "sampling/hop_loop.hpp"
#include "sampling/request.hpp"
#include "sampling/result.hpp"
#include "sampling/scope_exit.hpp"

namespace sorvane {

namespace {

void validate_request(const GraphStore& graph, const py::dict& num_neighbors,
                      const py::dict& sampling_time_offsets, const py::array& seed_node,
                      const py::array& seed_time) {
    validate_typed_dict(num_neighbors, "num_neighbors", graph.edge_type_keys(), 1, true);
    validate_typed_dict(sampling_time_offsets, "sampling_time_offsets", graph.edge_type_keys(), 2, false);
    validate_array(seed_node, "seed_node", 1, true);
    validate_array(seed_time, "seed_time", 1, true);
}

int32_t find_entity_table(const GraphStore& graph, const std::string& entity_table) {
    const std::optional<int32_t> type = graph.listed_node_type(entity_table);
    if (!type) {
        throw_invalid_entity_table(entity_table);
    }
    return *type;
}

// Decides each edge type's mode and reads its value once; returns the number
// of hops, the longest of all fan-out and offsets arrays.
uint64_t plan_edge_types(const GraphStore& graph, const py::dict& num_neighbors,
                         const py::dict& sampling_time_offsets, std::vector<EdgeTypePlan>& plans) {
    uint64_t num_hops = 0;
    const auto& keys = graph.edge_type_keys();
    for (size_t i = 0; i < keys.size(); ++i) {
        const py::str key(keys[i]);
        const bool fan_out = num_neighbors.contains(key);
        if (fan_out && sampling_time_offsets.contains(key)) {
            throw_key_in_both(keys[i]);
        }
        EdgeTypePlan plan;
        plan.fan_out = fan_out;
        if (fan_out) {
            plan.fanouts = ArrayRef::from_python(num_neighbors[key], typed_subject(keys[i], "num_neighbors"));
            num_hops = std::max(num_hops, static_cast<uint64_t>(plan.fanouts.size()));
        } else {
            // A key in neither dictionary fails here with Python's KeyError.
            const py::object value = sampling_time_offsets[key];
            const py::array offsets = as_array(value);
            // Checked again: Python code run by an earlier value may have
            // replaced this one since the dictionary was validated.
            validate_array(offsets, typed_subject(keys[i], "sampling_time_offsets"), 2, false);
            num_hops = std::max(num_hops, static_cast<uint64_t>(offsets.shape(0)));
            const int32_t neighbour_type = graph.edge_type_slots()[i].neighbour_type;
            if (graph.node_time(neighbour_type) == nullptr) {
                throw_window_without_timestamps(keys[i], graph.node_type_name(neighbour_type));
            }
            if (offsets.shape(1) != 2) {
                throw_offsets_shape(keys[i]);
            }
            // Rows are read from the caller's own value, with Python's indexing:
            // a list of lists gives its own items, None included.
            plan.offsets = value;
        }
        plans.push_back(std::move(plan));
    }
    return num_hops;
}

// Seed i is the pair (i, seed_node[i]) with local index i in the entity table.
void place_seeds(const ArrayRef& seeds, NodeTypeState& entity) {
    entity.frontier = {0, seeds.size()};
    entity.sampled_nodes.reserve(static_cast<size_t>(seeds.size()));
    for (int64_t i = 0; i < seeds.size(); ++i) {
        entity.insert({i, seeds[i]});
    }
    entity.sampled_node_counts.front() = seeds.size();
    for (const SampledNode& seed : entity.sampled_nodes) {
        entity.sampled_batch.push_back(seed.batch);
        entity.sampled_node_ids.push_back(seed.node);
    }
}

// The seed time of every batch: seed_time when given, else the entity
// table's own timestamps, else none (the call then samples without time).
void fill_batch_times(const GraphStore& graph, int32_t entity_type, const ArrayRef& seeds,
                      const ArrayRef& seed_times, std::vector<int64_t>& batch_times) {
    if (!seed_times.empty()) {
        // Lengths can only differ on a sampler without timestamps, which never
        // reads batch times; nothing past the end of seed_time is read.
        if (seed_times.size() == seeds.size()) {
            batch_times.assign(seed_times.values().begin(), seed_times.values().end());
        }
        return;
    }
    const ArrayRef* entity_times = graph.node_time(entity_type);
    if (entity_times == nullptr) {
        return;
    }
    batch_times.reserve(static_cast<size_t>(seeds.size()));
    for (const int64_t seed : seeds.values()) {
        if (!entity_times->contains(seed)) {
            throw_no_timestamp(graph.node_type_name(entity_type), seed, entity_times->size());
        }
        batch_times.push_back((*entity_times)[seed]);
    }
}

}  // namespace

SampleResult NeighborSampler::sample(const py::dict& num_neighbors, const py::dict& sampling_time_offsets,
                                     const std::string& entity_table, const py::array& seed_node,
                                     const py::array& seed_time) {
    // The per-call state lives in the sampler, so a second call that Python
    // code run by this one makes must be refused before it touches anything.
    if (sampling_) {
        throw_sample_in_progress();
    }
    sampling_ = true;
    const ScopeExit not_sampling([this] { sampling_ = false; });
    validate_request(graph_, num_neighbors, sampling_time_offsets, seed_node, seed_time);
    const int32_t entity_type = find_entity_table(graph_, entity_table);
    if (graph_.temporal() && seed_time.size() > 0 && seed_time.size() != seed_node.size()) {
        throw_seed_size_mismatch();
    }

    const ScopeExit clear_state([this] { state_.clear(); });
    state_.start(graph_);
    std::vector<EdgeTypePlan> plans;
    plans.reserve(graph_.edge_type_keys().size());
    state_.num_hops = plan_edge_types(graph_, num_neighbors, sampling_time_offsets, plans);

    const ArrayRef seeds = ArrayRef::from_python(seed_node, "seed_node");
    place_seeds(seeds, state_.node_types[static_cast<size_t>(entity_type)]);
    fill_batch_times(graph_, entity_type, seeds, ArrayRef::from_python(seed_time, "seed_time"),
                     state_.batch_times);

    run_hops(graph_, plans, generator_, state_);
    return assemble_result(graph_, state_);
}

}  // namespace sorvane
