#include "sampling/frontier_expansion.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <span>

#include "sampling/frontier_group.hpp"
#include "sampling/prefetch.hpp"
#include "sampling/random_choice.hpp"
#include "sampling/recording.hpp"
#include "sampling/time_search.hpp"

namespace sorvane {

namespace {

// Interrupt checks come after this many expanded nodes, and wherever the
// call's budget of edges and draws runs out, inside a node too.
constexpr int64_t nodes_between_checks = 256;

// The frontier of one edge type at one hop, expanded group by group (see
// frontier_group.hpp).
class FrontierExpansion {
public:
    FrontierExpansion(const GraphStore& graph, const EdgeTypeIds& ids, CallState& state,
                      std::mt19937& generator, InterruptBudget& budget)
        : source_{graph.edge_store(ids.key), graph.node_time(ids.neighbor_type),
                  graph.node_type_name(ids.neighbor_type)},
          expanded_(state.node_types[static_cast<size_t>(ids.expanded_type)]),
          neighbors_(state.node_types[static_cast<size_t>(ids.neighbor_type)]),
          edges_(state.edge_keys[static_cast<size_t>(ids.key)]),
          batch_times_(state.batch_times),
          generator_(generator),
          chosen_(state.chosen),
          draws_(state.chosen_positions),
          budget_(budget) {}

    // Every node of the hop's frontier, in ascending local index.
    void run(const HopParameters& parameters) {
        const IndexRange frontier = expanded_.frontier_range;
        std::array<GroupNode, group_size> storage;
        const auto step = static_cast<int64_t>(
            parameters.mode == HopMode::random ? random_group_size : group_size);
        int64_t nodes = 0;
        const int64_t colptr_ahead = lookahead::colptr_groups * step;
        prefetch_ranges(source_.store, expanded_, frontier.begin,
                        std::min(frontier.end, frontier.begin + colptr_ahead));
        for (int64_t first = frontier.begin; first < frontier.end; first += step) {
            const auto size = static_cast<size_t>(std::min(step, frontier.end - first));
            const std::span<GroupNode> group(storage.data(), size);
            load_group(source_, expanded_, first, parameters.timed() ? &batch_times_ : nullptr,
                       group);
            // Later groups' colptr entries arrive while this one searches and
            // records.
            prefetch_ranges(source_.store, expanded_, first + colptr_ahead,
                            std::min(frontier.end, first + colptr_ahead + step));
            if (holds_at_most_one(group)) {
                expand_singles(parameters, first, group);
            } else {
                narrow_group(parameters, group);
                record_group(first, group, parameters.mode == HopMode::latest);
            }
            nodes += static_cast<int64_t>(size);
            if (nodes >= nodes_between_checks) {
                budget_.check_now();
                nodes = 0;
            }
        }
    }

private:
    // Whether no range of the group holds more than one neighbor, as an event
    // node's one entity: nothing to search, draw or cut.
    static bool holds_at_most_one(std::span<const GroupNode> group) {
        return std::all_of(group.begin(), group.end(),
                           [](const GroupNode& entry) { return entry.range.size() <= 1; });
    }

    // A group of ranges of at most one neighbor. A search of a range of one
    // probes its neighbor alone, so the time rule is one comparison with that
    // neighbor's timestamp; and a fan-out other than 0 takes the whole range
    // without a draw. So each node's chain (colptr, row, timestamp, node-index
    // slot) goes in lockstep stages over the group: the row entries started
    // loading with the ranges; every neighbor's timestamp and slot are asked
    // for next; then the group records in order, each node at its turn.
    void expand_singles(const HopParameters& parameters, int64_t first,
                        std::span<GroupNode> group) {
        const Int64View& row = source_.store.arrays.row;
        const Int64View* times = parameters.timed() ? source_.neighbor_times : nullptr;
        std::array<int64_t, group_size> neighbor;
        for (size_t i = 0; i < group.size(); ++i) {
            GroupNode& entry = group[i];
            if (entry.failed() || entry.range.size() == 0) {
                continue;
            }
            neighbor[i] = row[entry.range.begin];
            if (times != nullptr) {
                if (!times->contains(neighbor[i])) {
                    entry.fail(NodeFailure::of(NodeFailure::Kind::no_timestamp, neighbor[i]));
                    continue;
                }
                prefetch(times->data() + neighbor[i]);
            }
            neighbors_.node_index.prefetch({entry.node.batch, neighbor[i]});
        }
        for (size_t i = 0; i < group.size(); ++i) {
            const GroupNode& entry = group[i];
            if (entry.failed()) {
                raise_failure(entry.failure, source_);
            }
            if (entry.range.size() == 0 ||
                (times != nullptr && !parameters.admits(entry.seed_time, (*times)[neighbor[i]]))) {
                continue;
            }
            (void)budget_.take(1);
            open_edges(1, edges_);
            record_neighbor_node(neighbor[i], {row, edges_, neighbors_, entry.node,
                                               first + static_cast<int64_t>(i)});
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
            draws_.draw(group, parameters.fanout, generator_, chosen_, budget_);
            break;
        }
    }

    // Records the group's nodes in order, each at its turn: a failed node
    // raises there, after the nodes before it recorded. `rows_asked_for`:
    // the narrowing has asked for the row entries of the cut ranges already
    // (the latest-k one does, on timestamps in edge order).
    void record_group(int64_t first, std::span<const GroupNode> group, bool rows_asked_for) {
        std::array<NodeRecords, group_size> storage;
        size_t count = 0;
        bool choices = false;
        for (; count < group.size() && !group[count].failed(); ++count) {
            const GroupNode& entry = group[count];
            const int64_t local = first + static_cast<int64_t>(count);
            if (entry.chooses) {
                const std::span<const int64_t> chosen = draws_.choices_of(count);
                storage[count] = {entry.node, local, 0, chosen.data(),
                                  static_cast<int64_t>(chosen.size())};
                choices = true;
            } else {
                storage[count] = {entry.node, local, entry.range.begin, nullptr,
                                  entry.range.size()};
            }
        }
        const std::span<const NodeRecords> nodes(storage.data(), count);
        const bool all_choices =
            choices && std::all_of(nodes.begin(), nodes.end(),
                                   [](const NodeRecords& node) { return node.chosen != nullptr; });
        if (all_choices) {
            record_nodes(ChoicesRecording(source_.store.arrays.row, edges_, neighbors_, nodes,
                                          draws_.all_choices(count)),
                         nodes);
        } else if (choices) {
            record_nodes(GroupRecording<RowsAhead::choices>(source_.store.arrays.row, edges_,
                                                            neighbors_, nodes),
                         nodes);
        } else if (source_.store.arrays.edge_time && !rows_asked_for) {
            // A window search on timestamps in edge order leaves the row
            // entries to record unloaded: they are loaded ahead.
            record_nodes(GroupRecording<RowsAhead::ranges>(source_.store.arrays.row, edges_,
                                                           neighbors_, nodes),
                         nodes);
        } else {
            record_nodes(GroupRecording<RowsAhead::none>(source_.store.arrays.row, edges_,
                                                         neighbors_, nodes),
                         nodes);
        }
        if (count < group.size()) {
            raise_failure(group[count].failure, source_);
        }
    }

    template <typename Recording>
    void record_nodes(Recording&& recording, std::span<const NodeRecords> nodes) {
        for (size_t i = 0; i < nodes.size(); ++i) {
            record_in_chunks(nodes[i].count,
                             [&](int64_t from, int64_t size) { recording.record(i, from, size); });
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
        const std::optional<Int64View>& edge_time = source_.store.arrays.edge_time;
        return {source_.store.arrays.row, *source_.neighbor_times,
                edge_time ? &*edge_time : nullptr};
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

}  // namespace

void expand_frontier(const GraphStore& graph, const EdgeTypeIds& ids,
                     const HopParameters& parameters, CallState& state, std::mt19937& generator,
                     InterruptBudget& budget) {
    FrontierExpansion(graph, ids, state, generator, budget).run(parameters);
}

}  // namespace sorvane
