#include "sampling/hop_loop.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "base/errors.hpp"
#include "sampling/random_choice.hpp"
#include "sampling/time_window.hpp"

namespace sorvane {

namespace {

// How an edge type is sampled for a whole call: decided once, from the
// request's mode and whether its neighbours and the batches have times.
enum class HopMode {
    window,  // every neighbour inside the hop's time window
    latest,  // the latest k neighbours not after the seed time
    random,  // k neighbours chosen at random
    none,    // a time window without timestamps: nothing
};

HopMode hop_mode(const EdgeTypeRequest& request, bool timed) {
    if (request.fan_out) {
        return timed ? HopMode::latest : HopMode::random;
    }
    return timed ? HopMode::window : HopMode::none;
}

// What one edge type does at one hop.
struct HopParameters {
    HopMode mode = HopMode::none;
    int64_t fanout = 0;
    WindowOffsets window;

    [[nodiscard]] bool records_nothing() const {
        return mode == HopMode::none || (mode != HopMode::window && fanout == 0);
    }
};

// Read once per edge type and hop, before any node is expanded, so that a bad
// window row fails at its hop even when the frontier is empty.
HopParameters read_parameters(size_t edge_type, const EdgeTypeRequest& request, HopMode mode,
                              uint64_t hop, CallHooks& hooks) {
    HopParameters parameters;
    parameters.mode = mode;
    if (request.fan_out) {
        const auto position = static_cast<int64_t>(hop);
        parameters.fanout = request.fanouts.contains(position) ? request.fanouts[position] : 0;
    } else {
        parameters.window = hooks.window_offsets(edge_type, hop);
    }
    return parameters;
}

// Interrupt checks come after this many expanded nodes or recorded edges,
// whichever is reached first: a few microseconds of work at most, against a
// check that costs a few nanoseconds.
constexpr int64_t nodes_between_checks = 256;
constexpr int64_t edges_between_checks = int64_t{1} << 16;

// Frontier nodes are expanded in groups: every read of a group's neighbour
// ranges and searches is issued for the whole group before any is used, so
// their cache misses overlap instead of following one another. The group is
// then recorded node by node in ascending local index, which keeps every
// list, every local index and the sequence of draws as one node at a time
// gives them.
constexpr auto group_size = static_cast<int64_t>(max_group_size);
// Slots of the node index loaded ahead for the first neighbours of each node;
// recording loads ahead by itself within a node.
constexpr int64_t first_records_ahead = 3;

class FrontierExpansion {
public:
    FrontierExpansion(const GraphStore& graph, const EdgeTypeSlot& slot, CallState& state,
                      std::mt19937& generator, CallHooks& hooks)
        : store_(graph.edge_store(slot.key)),
          expanded_(state.node_types[static_cast<size_t>(slot.expanded_type)]),
          neighbours_(state.node_types[static_cast<size_t>(slot.neighbour_type)]),
          edges_(state.edge_keys[static_cast<size_t>(slot.key)]),
          neighbour_times_(graph.node_time(slot.neighbour_type)),
          neighbour_type_(graph.node_type_name(slot.neighbour_type)),
          batch_times_(state.batch_times),
          generator_(generator),
          chosen_(state.chosen),
          positions_(state.chosen_positions),
          hooks_(hooks) {}

    // The one frontier loop: every node of the hop's frontier, in ascending
    // local index, whatever the mode.
    void run(const HopParameters& parameters) {
        const FrontierRange frontier = expanded_.frontier;
        std::array<GroupNode, max_group_size> storage;
        int64_t nodes = 0;
        int64_t edges_at_check = edges_.sampled_edge_counts.back();
        for (int64_t first = frontier.begin; first < frontier.end; first += group_size) {
            const auto size = static_cast<size_t>(std::min(group_size, frontier.end - first));
            const std::span<GroupNode> group(storage.data(), size);
            load_group(first, parameters.mode, group);
            narrow_group(parameters, group);
            prefetch_first_records(parameters, group);
            for (size_t i = 0; i < size; ++i) {
                record_node(parameters, first + static_cast<int64_t>(i), i, group[i]);
            }
            nodes += static_cast<int64_t>(size);
            if (nodes >= nodes_between_checks ||
                edges_.sampled_edge_counts.back() - edges_at_check >= edges_between_checks) {
                hooks_.check_interrupt();
                nodes = 0;
                edges_at_check = edges_.sampled_edge_counts.back();
            }
        }
    }

private:
    [[nodiscard]] bool timed(HopMode mode) const {
        return mode == HopMode::window || mode == HopMode::latest;
    }

    // The pairs (copies: recording may grow the lists they come from, for an
    // edge type from a node type to itself), seed times and neighbour ranges
    // of a group. A node whose range cannot be read is deferred.
    void load_group(int64_t first, HopMode mode, std::span<GroupNode> group) const {
        const int64_t* colptr = store_.arrays.colptr.data();
        for (size_t i = 0; i < group.size(); ++i) {
            GroupNode& entry = group[i];
            entry = {.node = expanded_.node_at(first + static_cast<int64_t>(i))};
            entry.deferred = !store_.has_node(entry.node.node);
            if (!entry.deferred) {
                __builtin_prefetch(colptr + entry.node.node);
            }
        }
        const int64_t row_size = store_.arrays.row.size();
        for (GroupNode& entry : group) {
            if (timed(mode)) {
                entry.seed_time = seed_time_of(entry.node);
            }
            if (entry.deferred) {
                continue;
            }
            entry.range = {colptr[entry.node.node], colptr[entry.node.node + 1]};
            entry.deferred = entry.range.begin < 0 || entry.range.begin > entry.range.end ||
                             entry.range.end > row_size;
        }
    }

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
            draw_group(parameters.fanout, group);
            break;
        case HopMode::none:
            break;
        }
    }

    // The draws of the group's nodes, node after node, before any of them
    // records: recording draws nothing, so the generator sees the sequence
    // that one node at a time gives. Drawing stops at a deferred node, whose
    // turn raises its failure before any later node would have drawn.
    void draw_group(int64_t k, std::span<const GroupNode> group) {
        positions_.clear();
        for (drawn_ = 0; drawn_ < group.size() && !group[drawn_].deferred; ++drawn_) {
            const GroupNode& entry = group[drawn_];
            choices_begin_[drawn_] = positions_.size();
            if (!entry.range.empty() && !takes_all(entry.range, k)) {
                draw_positions(entry.range, k, generator_, chosen_, positions_);
            }
        }
        choices_begin_[drawn_] = positions_.size();
    }

    [[nodiscard]] std::span<const int64_t> choices_of(size_t i) const {
        return std::span<const int64_t>(positions_)
            .subspan(choices_begin_[i], choices_begin_[i + 1] - choices_begin_[i]);
    }

    // The first positions each node of the group records (its range, or its
    // random choices): their row entries and node-index slots are loaded for
    // the whole group before the first node records.
    void prefetch_first_records(const HopParameters& parameters,
                                std::span<const GroupNode> group) const {
        const int64_t* row = store_.arrays.row.data();
        auto for_first_positions = [&](auto&& visit) {
            for (size_t i = 0; i < group.size(); ++i) {
                const GroupNode& entry = group[i];
                if (entry.deferred || entry.range.empty()) {
                    continue;
                }
                if (parameters.mode != HopMode::random ||
                    takes_all(entry.range, parameters.fanout)) {
                    const int64_t end =
                        std::min(entry.range.end, entry.range.begin + first_records_ahead);
                    for (int64_t position = entry.range.begin; position < end; ++position) {
                        visit(entry, position);
                    }
                } else if (i < drawn_) {
                    const std::span<const int64_t> choices = choices_of(i);
                    const size_t count =
                        std::min(choices.size(), static_cast<size_t>(first_records_ahead));
                    for (const int64_t position : choices.first(count)) {
                        visit(entry, position);
                    }
                }
            }
        };
        for_first_positions(
            [&](const GroupNode&, int64_t position) { __builtin_prefetch(row + position); });
        for_first_positions([&](const GroupNode& entry, int64_t position) {
            neighbours_.node_index.prefetch({entry.node.batch, row[position]});
        });
    }

    void record_node(const HopParameters& parameters, int64_t local, size_t i,
                     const GroupNode& entry) {
        const bool random = parameters.mode == HopMode::random;
        if (entry.deferred || (random && i >= drawn_)) {
            // One read at a time, as the reads were meant: this raises the
            // failure that the group's reads ran into.
            expand_node(parameters, local, entry.node);
            return;
        }
        const RecordingContext context{store_.arrays.row, edges_, neighbours_, entry.node, local};
        if (random && !takes_all(entry.range, parameters.fanout)) {
            record_positions(choices_of(i), context);
            return;
        }
        record_all(entry.range, context);
    }

    // One node on its own, every read checked as it is made.
    void expand_node(const HopParameters& parameters, int64_t local, SampledNode node) {
        const RecordingContext context{store_.arrays.row, edges_, neighbours_, node, local};
        const NeighbourRange range = store_.neighbours_of(node.node);
        switch (parameters.mode) {
        case HopMode::window:
            sample_time_window(range, parameters.window, seed_time_of(node), times(), context);
            break;
        case HopMode::latest:
            sample_latest(range, parameters.fanout, seed_time_of(node), times(), context);
            break;
        case HopMode::random:
            if (!range.empty()) {
                choose_neighbors(range, parameters.fanout, context, generator_, chosen_,
                                 positions_);
            }
            break;
        case HopMode::none:
            break;
        }
    }

    [[nodiscard]] int64_t seed_time_of(SampledNode node) const {
        return batch_times_[static_cast<size_t>(node.batch)];
    }
    [[nodiscard]] NeighbourTimes times() const {
        return {store_.arrays.row, *neighbour_times_, neighbour_type_};
    }

    const EdgeStore& store_;
    NodeTypeState& expanded_;
    NodeTypeState& neighbours_;
    EdgeKeyState& edges_;
    const Int64View* neighbour_times_;
    const std::string& neighbour_type_;
    const std::vector<int64_t>& batch_times_;
    std::mt19937& generator_;
    ChosenSet& chosen_;
    std::vector<int64_t>& positions_;
    CallHooks& hooks_;
    // Random mode: the leading nodes of the group whose draws are made, and
    // where each one's choices begin in positions_.
    size_t drawn_ = 0;
    std::array<size_t, max_group_size + 1> choices_begin_{};
};

void expand_edge_type(const GraphStore& graph, size_t edge_type, const EdgeTypeRequest& request,
                      HopMode mode, uint64_t hop, CallHooks& hooks, std::mt19937& generator,
                      CallState& state) {
    const EdgeTypeSlot& slot = graph.edge_type_slots()[edge_type];
    if (slot.expanded_type == no_node_type) {
        throw_unknown_expanded_type(graph.edge_store(slot.key).key,
                                    std::get<2>(graph.edge_types()[edge_type]));
    }
    state.edge_keys[static_cast<size_t>(slot.key)].sampled_edge_counts.push_back(0);
    const HopParameters parameters = read_parameters(edge_type, request, mode, hop, hooks);
    if (parameters.records_nothing()) {
        return;
    }
    FrontierExpansion(graph, slot, state, generator, hooks).run(parameters);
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
              std::mt19937& generator, CallState& state) {
    // Neither the neighbour type's timestamps nor the batch times depend on
    // the hop, so each edge type keeps its mode for the whole call.
    std::vector<HopMode> modes;
    modes.reserve(request.edge_types.size());
    for (size_t i = 0; i < request.edge_types.size(); ++i) {
        const int32_t neighbour_type = graph.edge_type_slots()[i].neighbour_type;
        const bool timed = graph.node_time(neighbour_type) != nullptr && !state.batch_times.empty();
        modes.push_back(hop_mode(request.edge_types[i], timed));
    }
    for (uint64_t hop = 0; hop < request.num_hops; ++hop) {
        for (size_t i = 0; i < request.edge_types.size(); ++i) {
            expand_edge_type(graph, i, request.edge_types[i], modes[i], hop, hooks, generator,
                             state);
        }
        update_node_types(graph, state);
    }
}

}  // namespace sorvane
