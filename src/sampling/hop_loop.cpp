#include "sampling/hop_loop.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "base/errors.hpp"
#include "sampling/frontier_group.hpp"
#include "sampling/random_choice.hpp"
#include "sampling/recording.hpp"
#include "sampling/time_search.hpp"

namespace sorvane {

namespace {

// How an edge type is sampled for a whole call: decided once, from the
// request's mode and whether its neighbors and the batches have times.
enum class HopMode {
    window,  // every neighbor inside the hop's time window
    latest,  // the latest k neighbors not after the seed time
    random,  // k neighbors chosen at random
};

// No mode: a time window without timestamps records nothing.
std::optional<HopMode> hop_mode(const EdgeTypeRequest& request, bool timed) {
    if (request.fan_out) {
        return timed ? HopMode::latest : HopMode::random;
    }
    return timed ? std::optional(HopMode::window) : std::nullopt;
}

// What one edge type does at one hop.
struct HopParameters {
    HopMode mode = HopMode::window;
    int64_t fanout = 0;
    WindowOffsets window;

    [[nodiscard]] bool timed() const { return mode != HopMode::random; }
    // Known before any node is looked at. A window whose lower offset is not
    // below its upper one holds nothing for any seed time: the bounds
    // saturate at the int64 range, which keeps their order.
    [[nodiscard]] bool records_nothing() const {
        if (mode == HopMode::window) {
            return window.has_lower && window.lower >= window.upper;
        }
        return fanout == 0;
    }
};

// Read once per edge type and hop, before any node is expanded, so that a bad
// window row fails at its hop even when the frontier is empty or the edge
// type has no mode.
HopParameters read_parameters(size_t edge_type, const EdgeTypeRequest& request, uint64_t hop,
                              CallHooks& hooks) {
    HopParameters parameters;
    if (request.fan_out) {
        const auto position = static_cast<int64_t>(hop);
        parameters.fanout = request.fanouts.contains(position) ? request.fanouts[position] : 0;
    } else {
        parameters.window = hooks.window_offsets(edge_type, hop);
    }
    return parameters;
}

// Interrupt checks come after this many expanded nodes, and wherever the
// call's budget of edges and draws runs out, inside a node too.
constexpr int64_t nodes_between_checks = 256;

// The frontier of one edge type at one hop, expanded group by group (see
// frontier_group.hpp).
class FrontierExpansion {
public:
    FrontierExpansion(const GraphStore& graph, const EdgeTypeSlot& slot, CallState& state,
                      std::mt19937& generator, InterruptBudget& budget)
        : source_{graph.edge_store(slot.key), graph.node_time(slot.neighbor_type),
                  graph.node_type_name(slot.neighbor_type)},
          expanded_(state.node_types[static_cast<size_t>(slot.expanded_type)]),
          neighbors_(state.node_types[static_cast<size_t>(slot.neighbor_type)]),
          edges_(state.edge_keys[static_cast<size_t>(slot.key)]),
          batch_times_(state.batch_times),
          generator_(generator),
          chosen_(state.chosen),
          draws_(state.chosen_positions),
          budget_(budget) {}

    // Every node of the hop's frontier, in ascending local index.
    void run(const HopParameters& parameters) {
        const FrontierRange frontier = expanded_.frontier;
        std::array<GroupNode, group_size> storage;
        constexpr auto step = static_cast<int64_t>(group_size);
        int64_t nodes = 0;
        for (int64_t first = frontier.begin; first < frontier.end; first += step) {
            const auto size = static_cast<size_t>(std::min(step, frontier.end - first));
            const std::span<GroupNode> group(storage.data(), size);
            load_group(source_, expanded_, first, parameters.timed() ? &batch_times_ : nullptr,
                       group);
            narrow_group(parameters, group);
            prefetch_first_records(parameters, group);
            for (size_t i = 0; i < size; ++i) {
                record_node(parameters, first + static_cast<int64_t>(i), i, group[i]);
            }
            nodes += static_cast<int64_t>(size);
            if (nodes >= nodes_between_checks) {
                budget_.check_now();
                nodes = 0;
            }
        }
    }

private:
    // What each node of the group records: the timed modes narrow its range,
    // the random mode draws its choices.
    void narrow_group(const HopParameters& parameters, std::span<GroupNode> group) {
        switch (parameters.mode) {
        case HopMode::window:
            narrow_to_window(group, parameters.window, times());
            break;
        case HopMode::latest:
            narrow_to_latest(group, parameters.fanout, times());
            break;
        case HopMode::random:
            draws_.draw(group, parameters.fanout, generator_, chosen_, budget_);
            break;
        }
    }

    // Whether node i records its random choices rather than its whole range.
    [[nodiscard]] static bool records_choices(const HopParameters& parameters,
                                              const GroupNode& entry) {
        return parameters.mode == HopMode::random && !takes_all(entry.range, parameters.fanout);
    }

    // The first positions each node of the group records (its range, or its
    // random choices): their row entries and node-index slots are loaded for
    // the whole group before the first node records. Nodes after a failed one
    // never record.
    void prefetch_first_records(const HopParameters& parameters,
                                std::span<const GroupNode> group) const {
        const int64_t* row = source_.store.arrays.row.data();
        auto for_first_positions = [&](auto&& visit) {
            for (size_t i = 0; i < group.size() && !group[i].failed(); ++i) {
                const GroupNode& entry = group[i];
                if (records_choices(parameters, entry)) {
                    const std::span<const int64_t> choices = draws_.choices_of(i);
                    const size_t count =
                        std::min(choices.size(), static_cast<size_t>(lookahead::first_records));
                    for (const int64_t position : choices.first(count)) {
                        visit(entry, position);
                    }
                } else {
                    const int64_t end =
                        std::min(entry.range.end, entry.range.begin + lookahead::first_records);
                    for (int64_t position = entry.range.begin; position < end; ++position) {
                        visit(entry, position);
                    }
                }
            }
        };
        for_first_positions([&](const GroupNode&, int64_t position) { prefetch(row + position); });
        for_first_positions([&](const GroupNode& entry, int64_t position) {
            neighbors_.node_index.prefetch({entry.node.batch, row[position]});
        });
    }

    void record_node(const HopParameters& parameters, int64_t local, size_t i,
                     const GroupNode& entry) {
        if (entry.failed()) {
            raise_failure(entry.failure, source_);
        }
        const RecordingContext context{source_.store.arrays.row, edges_, neighbors_, entry.node,
                                       local};
        if (records_choices(parameters, entry)) {
            const std::span<const int64_t> choices = draws_.choices_of(i);
            record_in_chunks(
                static_cast<int64_t>(choices.size()), [&](int64_t first, int64_t size) {
                    record_positions(
                        choices.subspan(static_cast<size_t>(first), static_cast<size_t>(size)),
                        context);
                });
        } else {
            const NeighborRange range = entry.range;
            record_in_chunks(range.size(), [&](int64_t first, int64_t size) {
                record_all({range.begin + first, range.begin + first + size}, context);
            });
        }
    }

    // One node may record millions of edges: it records them in chunks taken
    // out of the budget, so an interrupt check can come between two chunks.
    template <typename RecordChunk>
    void record_in_chunks(int64_t count, RecordChunk record_chunk) {
        for (int64_t first = 0; first < count;) {
            const int64_t size = budget_.take(count - first);
            record_chunk(first, size);
            first += size;
        }
    }

    [[nodiscard]] NeighborTimes times() const {
        return {source_.store.arrays.row, *source_.neighbor_times};
    }

    const GroupSource source_;
    NodeTypeState& expanded_;
    NodeTypeState& neighbors_;
    EdgeKeyState& edges_;
    const std::vector<int64_t>& batch_times_;
    std::mt19937& generator_;
    ChosenSet& chosen_;
    GroupDraws draws_;
    InterruptBudget& budget_;
};

void expand_edge_type(const GraphStore& graph, size_t edge_type, const EdgeTypeRequest& request,
                      std::optional<HopMode> mode, uint64_t hop, CallHooks& hooks,
                      InterruptBudget& budget, std::mt19937& generator, CallState& state) {
    const EdgeTypeSlot& slot = graph.edge_type_slots()[edge_type];
    if (slot.expanded_type == no_node_type) {
        throw_unknown_expanded_type(graph.edge_store(slot.key).key,
                                    std::get<2>(graph.edge_types()[edge_type]));
    }
    state.edge_keys[static_cast<size_t>(slot.key)].sampled_edge_counts.push_back(0);
    HopParameters parameters = read_parameters(edge_type, request, hop, hooks);
    if (!mode) {
        return;
    }
    parameters.mode = *mode;
    if (parameters.records_nothing()) {
        return;
    }
    FrontierExpansion(graph, slot, state, generator, budget).run(parameters);
}

// The nodes first recorded at this hop become the next hop's frontier. A node
// type listed twice is updated twice; the second update finds nothing new.
void update_node_types(const GraphStore& graph, CallState& state) {
    for (const int32_t type : graph.listed_node_types()) {
        NodeTypeState& nodes = state.node_types[static_cast<size_t>(type)];
        nodes.frontier = {nodes.frontier.end, nodes.size()};
        nodes.sampled_node_counts.push_back(nodes.frontier.end - nodes.frontier.begin);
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
        const int32_t neighbor_type = graph.edge_type_slots()[i].neighbor_type;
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
