#include "sampling/hop_loop.hpp"

#include "sampling/errors.hpp"
#include "sampling/random_choice.hpp"
#include "sampling/time_window.hpp"

namespace sorvane {

namespace {

struct HopParameters {
    int64_t fanout = 0;
    WindowOffsets window;
};

// Read once per edge type and hop, before any node is expanded, so that a bad
// window row fails at its hop even when the frontier is empty.
HopParameters read_parameters(const EdgeTypePlan& plan, uint64_t hop) {
    HopParameters parameters;
    if (plan.fan_out) {
        const auto position = static_cast<int64_t>(hop);
        parameters.fanout = plan.fanouts.contains(position) ? plan.fanouts[position] : 0;
        return parameters;
    }
    const py::object row = plan.offsets[py::int_(hop)];
    const py::object lower = row[py::int_(0)];
    const py::object upper = row[py::int_(1)];
    if (!lower.is_none()) {
        parameters.window.has_lower = true;
        parameters.window.lower = lower.cast<int64_t>();
    }
    parameters.window.upper = upper.cast<int64_t>();
    return parameters;
}

// The nodes of one edge type's expanded type that a hop visits, with what the
// recording of their neighbours needs.
struct EdgeTypeHop {
    const EdgeStore& store;
    NodeTypeState& expanded;
    NodeTypeState& neighbours;
    EdgeKeyState& edges;
    FrontierRange frontier;

    // Copies the pair: recording may grow the list it comes from (an edge
    // type from a node type to itself).
    [[nodiscard]] RecordingContext context_for(int64_t local) const {
        return {store.row, edges, neighbours, expanded.sampled_nodes[static_cast<size_t>(local)], local};
    }
};

void expand_with_window(const EdgeTypeHop& hop, const WindowOffsets& window, const NeighbourTimes& times,
                        const std::vector<int64_t>& batch_times) {
    for (int64_t local = hop.frontier.begin; local < hop.frontier.end; ++local) {
        const RecordingContext context = hop.context_for(local);
        const int64_t t = batch_times[static_cast<size_t>(context.expanded.batch)];
        sample_time_window(hop.store.neighbours_of(context.expanded.node), window, t, times, context);
    }
}

void expand_latest(const EdgeTypeHop& hop, int64_t fanout, const NeighbourTimes& times,
                   const std::vector<int64_t>& batch_times) {
    for (int64_t local = hop.frontier.begin; local < hop.frontier.end; ++local) {
        const RecordingContext context = hop.context_for(local);
        const int64_t t = batch_times[static_cast<size_t>(context.expanded.batch)];
        sample_latest(hop.store.neighbours_of(context.expanded.node), fanout, t, times, context);
    }
}

void expand_at_random(const EdgeTypeHop& hop, int64_t fanout, std::mt19937& generator, ChosenSet& chosen) {
    for (int64_t local = hop.frontier.begin; local < hop.frontier.end; ++local) {
        const RecordingContext context = hop.context_for(local);
        const NeighbourRange range = hop.store.neighbours_of(context.expanded.node);
        if (range.begin != range.end) {
            choose_neighbors(range, fanout, context, generator, chosen);
        }
    }
}

void expand_edge_type(const GraphStore& graph, size_t edge_type, const EdgeTypePlan& plan, uint64_t hop,
                      std::mt19937& generator, CallState& state) {
    const EdgeTypeSlot& slot = graph.edge_type_slots()[edge_type];
    const EdgeStore& store = graph.edge_store(slot.key);
    if (slot.expanded_type == no_node_type) {
        throw_unknown_expanded_type(store.key, std::get<2>(graph.edge_types()[edge_type]));
    }
    NodeTypeState& expanded = state.node_types[static_cast<size_t>(slot.expanded_type)];
    EdgeKeyState& edges = state.edge_keys[static_cast<size_t>(slot.key)];
    edges.sampled_edge_counts.push_back(0);
    const HopParameters parameters = read_parameters(plan, hop);

    const EdgeTypeHop edge_type_hop{store, expanded, state.node_types[static_cast<size_t>(slot.neighbour_type)],
                                    edges, expanded.frontier};
    const ArrayRef* neighbour_times = graph.node_time(slot.neighbour_type);
    if (neighbour_times != nullptr && !state.batch_times.empty()) {
        const NeighbourTimes times{store.row, *neighbour_times, graph.node_type_name(slot.neighbour_type)};
        if (!plan.fan_out) {
            expand_with_window(edge_type_hop, parameters.window, times, state.batch_times);
        } else if (parameters.fanout != 0) {
            expand_latest(edge_type_hop, parameters.fanout, times, state.batch_times);
        }
    } else if (parameters.fanout != 0) {
        // A time-window edge type sampled without timestamps has fan-out 0 and
        // records nothing.
        expand_at_random(edge_type_hop, parameters.fanout, generator, state.chosen);
    }
}

// The nodes first recorded at this hop become the next hop's frontier and
// join the result lists. A node type listed twice is updated twice; the
// second update finds nothing new.
void update_node_types(const GraphStore& graph, CallState& state) {
    for (const int32_t type : graph.listed_node_types()) {
        NodeTypeState& nodes = state.node_types[static_cast<size_t>(type)];
        const auto size = static_cast<int64_t>(nodes.sampled_nodes.size());
        const int64_t first_new = nodes.frontier.end;
        nodes.frontier = {first_new, size};
        nodes.sampled_node_counts.push_back(size - first_new);
        for (int64_t local = first_new; local < size; ++local) {
            const SampledNode& node = nodes.sampled_nodes[static_cast<size_t>(local)];
            nodes.sampled_batch.push_back(node.batch);
            nodes.sampled_node_ids.push_back(node.node);
        }
    }
}

}  // namespace

void run_hops(const GraphStore& graph, const std::vector<EdgeTypePlan>& plans, std::mt19937& generator,
              CallState& state) {
    for (uint64_t hop = 0; hop < state.num_hops; ++hop) {
        for (size_t edge_type = 0; edge_type < plans.size(); ++edge_type) {
            expand_edge_type(graph, edge_type, plans[edge_type], hop, generator, state);
        }
        update_node_types(graph, state);
    }
}

}  // namespace sorvane
