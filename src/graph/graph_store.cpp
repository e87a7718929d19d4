/*
 * Builds the graph's lookup tables once, in the constructor, by giving each distinct node type and
 * edge-type key a small id. Ids are positions in `node_type_names_` and `edge_stores_`, found by
 * linear search, so later reads are plain indexing. Listed node types are interned before any edge
 * type, which makes an id below `listed_count_` mean "in node_types".
 */
#include "graph/graph_store.hpp"

#include <algorithm>

namespace sorvane {

namespace {

// Whether each entry of `ids` is the last one with its id.
template <typename Id>
std::vector<bool> last_occurrences(const std::vector<Id>& ids) {
    std::vector<bool> last(ids.size());
    for (size_t i = 0; i < ids.size(); ++i) {
        // For ids 4, 7, 4 the result is false, true, true.
        last[i] = std::find(ids.begin() + static_cast<std::ptrdiff_t>(i) + 1, ids.end(), ids[i]) ==
                  ids.end();
    }
    return last;
}

}  // namespace

// The keys are computed from the member `edge_types_`, as the parameter has been moved from by
// then; this relies on `edge_types_` being declared before `edge_type_keys_`.
GraphStore::GraphStore(std::vector<NodeType> node_types, std::vector<EdgeType> edge_types,
                       std::span<const EdgeArrays> edge_arrays,
                       std::span<const std::optional<Int64View>> node_times, bool temporal)
    : node_types_(std::move(node_types)),
      edge_types_(std::move(edge_types)),
      edge_type_keys_(sorvane::edge_type_keys(edge_types_)),
      temporal_(temporal) {
    // Runs before interning, which would merge different edge types with equal keys into one
    // store.
    check_keys_distinct(edge_types_, edge_type_keys_);
    for (const NodeType& name : node_types_) {
        listed_node_types_.push_back(intern_node_type(name));
    }
    // Taken before edge types add names. Node types a, b, a give ids 0, 1, 0 and a count of 2.
    listed_count_ = node_type_names_.size();
    for (size_t i = 0; i < edge_types_.size(); ++i) {
        const auto& [first, second, third] = edge_types_[i];
        const int32_t key = intern_key(edge_type_keys_[i]);
        const int32_t neighbor_type = intern_node_type(first);
        // An unlisted third type gets no id and is recorded as `no_node_type`, whereas an unlisted
        // first type is interned.
        const std::optional<int32_t> expanded_type = listed_node_type(third);
        edge_type_ids_.push_back({key, neighbor_type, expanded_type.value_or(no_node_type)});
        // A key listed twice is stored again: both entries come from the same
        // dictionary entry.
        edge_stores_[static_cast<size_t>(key)].arrays = edge_arrays[i];
    }
    for (size_t i = 0; i < node_types_.size(); ++i) {
        // `node_times` follows the listing and `node_times_` follows ids. An entry without
        // timestamps leaves any set by an earlier duplicate.
        if (node_times[i]) {
            node_times_[static_cast<size_t>(listed_node_types_[i])] = node_times[i];
        }
    }
    last_listing_of_node_type_ = last_occurrences(listed_node_types_);
    std::vector<int32_t> keys;
    for (const EdgeTypeIds& ids : edge_type_ids_) {
        keys.push_back(ids.key);
    }
    last_listing_of_key_ = last_occurrences(keys);
}

int32_t GraphStore::intern_node_type(const std::string& name) {
    const auto found = std::find(node_type_names_.begin(), node_type_names_.end(), name);
    if (found != node_type_names_.end()) {
        return static_cast<int32_t>(found - node_type_names_.begin());
    }
    node_type_names_.push_back(name);
    // Grows together with the names, so every node-type id also indexes `node_times_`.
    node_times_.emplace_back();
    return static_cast<int32_t>(node_type_names_.size() - 1);
}

int32_t GraphStore::intern_key(const std::string& key) {
    const auto found = std::find_if(edge_stores_.begin(), edge_stores_.end(),
                                    [&](const EdgeStore& store) { return store.key == key; });
    if (found != edge_stores_.end()) {
        return static_cast<int32_t>(found - edge_stores_.begin());
    }
    edge_stores_.push_back({key, {}});
    return static_cast<int32_t>(edge_stores_.size() - 1);
}

std::optional<int32_t> GraphStore::listed_node_type(const std::string& name) const {
    const auto end = node_type_names_.begin() + static_cast<std::ptrdiff_t>(listed_count_);
    const auto found = std::find(node_type_names_.begin(), end, name);
    if (found == end) {
        return std::nullopt;
    }
    return static_cast<int32_t>(found - node_type_names_.begin());
}

// `type` must be an interned id, not `no_node_type`, as nothing checks it here. The pointer refers
// into this store.
const Int64View* GraphStore::node_time(int32_t type) const {
    const auto& times = node_times_[static_cast<size_t>(type)];
    return times ? &*times : nullptr;
}

}  // namespace sorvane
