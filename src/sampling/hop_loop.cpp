#include "sampling/hop_loop.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/errors.hpp"
#include "sampling/frontier_expansion.hpp"
#include "sampling/hop_parameters.hpp"

namespace sorvane {

namespace {

// Read once per edge type and hop, before any node is expanded, so that a bad
// window row fails at its hop even when the frontier is empty or the edge
// type has no mode (which then returns none).
std::optional<HopParameters> read_parameters(size_t edge_type, const EdgeTypeRequest& request,
                                             std::optional<HopMode> mode, uint64_t hop,
                                             CallHooks& hooks) {
    int64_t fanout = 0;
    WindowOffsets window;
    if (request.fanout_mode) {
        const auto position = static_cast<int64_t>(hop);
        fanout = request.fanouts.contains(position) ? request.fanouts[position] : 0;
    } else {
        window = hooks.window_offsets(edge_type, hop);
    }
    if (!mode) {
        return std::nullopt;
    }
    return HopParameters{.mode = *mode, .fanout = fanout, .window = window};
}

void expand_edge_type(const GraphStore& graph, size_t edge_type, const EdgeTypeRequest& request,
                      std::optional<HopMode> mode, uint64_t hop, CallHooks& hooks,
                      InterruptBudget& budget, std::mt19937& generator, CallState& state) {
    const EdgeTypeIds& ids = graph.edge_type_ids()[edge_type];
    if (ids.expanded_type == no_node_type) {
        throw_unknown_expanded_type(graph.edge_store(ids.key).key,
                                    std::get<2>(graph.edge_types()[edge_type]));
    }
    state.edge_keys[static_cast<size_t>(ids.key)].sampled_edge_counts.push_back(0);
    const std::optional<HopParameters> parameters =
        read_parameters(edge_type, request, mode, hop, hooks);
    if (parameters && !parameters->records_nothing()) {
        expand_frontier(graph, ids, *parameters, state, generator, budget);
    }
}

// The nodes first recorded at this hop become the next hop's frontier. A node
// type listed twice is updated twice; the second update finds nothing new.
void update_node_types(const GraphStore& graph, CallState& state) {
    for (const int32_t type : graph.listed_node_types()) {
        NodeTypeState& nodes = state.node_types[static_cast<size_t>(type)];
        nodes.frontier_range = {nodes.frontier_range.end, nodes.size()};
        nodes.sampled_node_counts.push_back(nodes.frontier_range.end - nodes.frontier_range.begin);
    }
}

// The most a hop's estimate makes room for, per node type and per key: past
// it, lists and tables grow as they fill.
constexpr int64_t most_reserved = int64_t{1} << 20;
// And the least: a table or list that a hop adds fewer entries to grows in
// microseconds, while the bound may be far above what it gets (a hop back to
// the nodes it came from finds them all known), and room made for nothing is
// fresh memory all the same.
constexpr int64_t least_reserved = 8192;

// How many edges an edge type may record at this hop, for sizing alone: each
// frontier node takes at most its fan-out, and no more than the edge type's
// mean degree (known from the lengths of its arrays, without reading them), so
// a fan-out far above every degree reserves little. A window or a fan-out of
// -1 sets no bound: its lists grow as they fill.
int64_t expected_edges(const GraphStore& graph, size_t edge_type, const EdgeTypeRequest& request,
                       std::optional<HopMode> mode, uint64_t hop, const CallState& state) {
    const auto position = static_cast<int64_t>(hop);
    if (!mode || !request.fanout_mode || !request.fanouts.contains(position)) {
        return 0;
    }
    const int64_t fanout = request.fanouts[position];
    const EdgeTypeIds& ids = graph.edge_type_ids()[edge_type];
    if (fanout <= 0 || ids.expanded_type == no_node_type) {
        return 0;
    }
    const EdgeArrays& arrays = graph.edge_store(ids.key).arrays;
    const int64_t nodes = std::max<int64_t>(arrays.colptr.size() - 1, 1);
    const int64_t mean_degree = (arrays.row.size() + nodes - 1) / nodes;
    const IndexRange frontier =
        state.node_types[static_cast<size_t>(ids.expanded_type)].frontier_range;
    const int64_t per_node = std::min(fanout, mean_degree);
    const int64_t width = frontier.end - frontier.begin;
    return per_node == 0 || width <= most_reserved / per_node ? width * per_node : most_reserved;
}

// A sampler's first call has no last call to size its lists and tables like
// (see CallState::start), and would grow them from nothing by doubling, each
// step a fresh block to fault in and a table to refill. Before each hop it
// makes room for what the hop may add instead.
void reserve_for_hop(const GraphStore& graph, const SampleRequest& request,
                     const std::vector<std::optional<HopMode>>& modes, uint64_t hop,
                     CallState& state) {
    std::vector<int64_t> nodes(state.node_types.size(), 0);
    std::vector<int64_t> edges(state.edge_keys.size(), 0);
    for (size_t i = 0; i < request.edge_types.size(); ++i) {
        const int64_t expected =
            expected_edges(graph, i, request.edge_types[i], modes[i], hop, state);
        const EdgeTypeIds& ids = graph.edge_type_ids()[i];
        nodes[static_cast<size_t>(ids.neighbor_type)] += expected;
        edges[static_cast<size_t>(ids.key)] += expected;
    }
    for (size_t type = 0; type < nodes.size(); ++type) {
        if (nodes[type] < least_reserved) {
            continue;
        }
        NodeTypeState& state_of_type = state.node_types[type];
        const int64_t count = state_of_type.size() + std::min(nodes[type], most_reserved);
        state_of_type.node_index.reserve(count, state_of_type.sampled_batch,
                                         state_of_type.sampled_node_ids);
        state_of_type.sampled_batch.reserve_about(static_cast<size_t>(count));
        state_of_type.sampled_node_ids.reserve_about(static_cast<size_t>(count));
    }
    for (size_t key = 0; key < edges.size(); ++key) {
        if (edges[key] < least_reserved) {
            continue;
        }
        EdgeKeyState& key_state = state.edge_keys[key];
        const size_t count = key_state.sampled_rows.size() +
                             static_cast<size_t>(std::min(edges[key], most_reserved));
        key_state.sampled_rows.reserve_about(count);
        key_state.sampled_cols.reserve_about(count);
    }
}

}  // namespace

void run_hops(const GraphStore& graph, const SampleRequest& request, CallHooks& hooks,
              InterruptBudget& budget, std::mt19937& generator, CallState& state) {
    // Neither the neighbor type's timestamps nor the batch times depend on
    // the hop, so each edge type keeps its mode for the whole call.
    std::vector<std::optional<HopMode>> modes;
    modes.reserve(request.edge_types.size());
    for (size_t i = 0; i < request.edge_types.size(); ++i) {
        const int32_t neighbor_type = graph.edge_type_ids()[i].neighbor_type;
        const bool timed = graph.node_time(neighbor_type) != nullptr && !state.batch_times.empty();
        modes.push_back(hop_mode(request.edge_types[i], timed));
    }
    for (uint64_t hop = 0; hop < request.num_hops; ++hop) {
        if (state.first_call) {
            reserve_for_hop(graph, request, modes, hop, state);
        }
        for (size_t i = 0; i < request.edge_types.size(); ++i) {
            expand_edge_type(graph, i, request.edge_types[i], modes[i], hop, hooks, budget,
                             generator, state);
        }
        update_node_types(graph, state);
        // A hop may cost next to nothing; millions of them must still stop.
        budget.check_now();
    }
}

}  // namespace sorvane
