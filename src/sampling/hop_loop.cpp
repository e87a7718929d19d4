#include "sampling/hop_loop.hpp"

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
