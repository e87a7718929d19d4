#include "sampling/sample_request.hpp"

#include <algorithm>

#include "base/errors.hpp"

namespace sorvane {

namespace {

int32_t entity_type(const GraphStore& graph, const std::string& entity_table) {
    const std::optional<int32_t> type = graph.listed_node_type(entity_table);
    if (!type) {
        throw_invalid_entity_table(entity_table);
    }
    return *type;
}

// Seed times are compared with seeds only where they are used: a sampler
// without timestamps never reads them, and an empty seed_time stands for the
// entity table's own timestamps.
void check_seed_sizes(const GraphStore& graph, const RequestOutline& outline) {
    if (graph.temporal() && outline.seed_time_count > 0 &&
        outline.seed_time_count != outline.seed_count) {
        throw_seed_size_mismatch();
    }
}

// The mode of edge type i and its value, all of its checks before the next
// edge type's; returns the hops its value asks for.
uint64_t resolve_edge_type(const GraphStore& graph, size_t i, RequestSource& source,
                           EdgeTypeRequest& edge_type) {
    const std::string& key = graph.edge_type_keys()[i];
    edge_type.fanout_mode = source.in_num_neighbors(i);
    if (edge_type.fanout_mode) {
        if (source.in_sampling_time_offsets(i)) {
            throw_key_in_both(key);
        }
        edge_type.fanouts = source.fanouts(i);
        return static_cast<uint64_t>(edge_type.fanouts.size());
    }
    // Time-window mode; a key in neither dictionary fails in this look-up.
    const WindowTableShape table = source.window_table_shape(i);
    const int32_t neighbor_type = graph.edge_type_ids()[i].neighbor_type;
    if (graph.node_time(neighbor_type) == nullptr) {
        throw_window_without_timestamps(key, graph.node_type_name(neighbor_type));
    }
    if (table.columns != 2) {
        throw_offsets_shape(key);
    }
    return static_cast<uint64_t>(table.rows);
}

}  // namespace

SampleRequest resolve_request(const GraphStore& graph, const RequestOutline& outline,
                              RequestSource& source) {
    SampleRequest request;
    request.entity_type = entity_type(graph, outline.entity_table);
    check_seed_sizes(graph, outline);
    const size_t count = graph.edge_type_keys().size();
    request.edge_types.resize(count);
    for (size_t i = 0; i < count; ++i) {
        request.num_hops =
            std::max(request.num_hops, resolve_edge_type(graph, i, source, request.edge_types[i]));
    }
    const SeedArrays seeds = source.seed_arrays();
    request.seeds = seeds.seeds;
    request.seed_times = seeds.seed_times;
    return request;
}

}  // namespace sorvane
