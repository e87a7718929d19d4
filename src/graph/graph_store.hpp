// The graph a sampler holds: its node and edge types, their keys, and for every
// edge-type key the colptr and row arrays (compressed sparse column form), plus
// the timestamps of the node types that have them. Fixed after construction.
//
// Types are interned once here: every node type and edge-type key gets a small
// id, so that sampling indexes vectors instead of hashing strings per node.
// The arrays are views; whoever builds the store keeps their memory alive for
// the store's lifetime.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/index_range.hpp"
#include "base/int64_view.hpp"
#include "graph/type_keys.hpp"

namespace sorvane {

// The compressed sparse column arrays of one edge type, and what whoever
// built them may know of them besides. The two extras change what sampling
// reads, never what it finds: they hold only what colptr, row and the
// neighbor type's timestamps give.
struct EdgeArrays {
    Int64View colptr;
    Int64View row;
    // times[row[p]] for every position p, the neighbor type's timestamps in
    // edge order: a time search reads one array instead of two dependent ones.
    // Given only when every row entry has a timestamp.
    std::optional<Int64View> edge_time;
    // colptr is 0, 1, ..., row.size() (every node has exactly one neighbor, as
    // an event its one entity): node v's range is [v, v + 1), read from no
    // colptr entry.
    bool identity_colptr = false;
};

// The arrays of one edge-type key.
struct EdgeStore {
    std::string key;
    EdgeArrays arrays;

    // Whether colptr[node] and colptr[node + 1] exist.
    [[nodiscard]] bool has_node(int64_t node) const {
        return node >= 0 && node < arrays.colptr.size() - 1;
    }
};

inline constexpr int32_t no_node_type = -1;

// The ids of one entry of edge_types.
struct EdgeTypeIds {
    int32_t key;            // index of its EdgeStore
    int32_t neighbor_type;  // first element: the type of the nodes found in row
    int32_t expanded_type;  // third element, or no_node_type when not among node_types
};

class GraphStore {
public:
    // `edge_arrays` holds one entry per entry of edge_types and `node_times`
    // one per entry of node_types (empty: no timestamps for that type).
    // `temporal`: whether node_time held any entry at all, whatever it held.
    GraphStore(std::vector<NodeType> node_types, std::vector<EdgeType> edge_types,
               std::span<const EdgeArrays> edge_arrays,
               std::span<const std::optional<Int64View>> node_times, bool temporal);

    [[nodiscard]] const std::vector<NodeType>& node_types() const { return node_types_; }
    [[nodiscard]] const std::vector<EdgeType>& edge_types() const { return edge_types_; }
    [[nodiscard]] const std::vector<std::string>& edge_type_keys() const { return edge_type_keys_; }
    [[nodiscard]] bool temporal() const { return temporal_; }

    // Node-type ids: those of node_types first, in order of first occurrence,
    // then first elements of edge types that node_types does not list.
    [[nodiscard]] size_t node_type_count() const { return node_type_names_.size(); }
    [[nodiscard]] const std::string& node_type_name(int32_t type) const {
        return node_type_names_[static_cast<size_t>(type)];
    }
    // The id of each entry of node_types, duplicates included.
    [[nodiscard]] const std::vector<int32_t>& listed_node_types() const {
        return listed_node_types_;
    }
    [[nodiscard]] std::optional<int32_t> listed_node_type(const std::string& name) const;

    [[nodiscard]] size_t key_count() const { return edge_stores_.size(); }
    [[nodiscard]] const EdgeStore& edge_store(int32_t key) const {
        return edge_stores_[static_cast<size_t>(key)];
    }
    // The ids of each entry of edge_types, duplicates included.
    [[nodiscard]] const std::vector<EdgeTypeIds>& edge_type_ids() const { return edge_type_ids_; }

    // Whether entry i of node_types is the last with its node type, and entry
    // i of edge_types the last with its key: a type listed twice reads the
    // same lists twice, and only its last reading may take them over.
    [[nodiscard]] bool last_listing_of_node_type(size_t i) const {
        return last_listing_of_node_type_[i];
    }
    [[nodiscard]] bool last_listing_of_key(size_t i) const { return last_listing_of_key_[i]; }

    // Timestamps of a node type, or nullptr when node_time had none for it.
    [[nodiscard]] const Int64View* node_time(int32_t type) const;

private:
    int32_t intern_node_type(const std::string& name);
    int32_t intern_key(const std::string& key);

    std::vector<NodeType> node_types_;
    std::vector<EdgeType> edge_types_;
    std::vector<std::string> edge_type_keys_;
    bool temporal_ = false;

    std::vector<std::string> node_type_names_;
    std::vector<int32_t> listed_node_types_;
    size_t listed_count_ = 0;
    std::vector<EdgeStore> edge_stores_;
    std::vector<EdgeTypeIds> edge_type_ids_;
    std::vector<bool> last_listing_of_node_type_;
    std::vector<bool> last_listing_of_key_;
    std::vector<std::optional<Int64View>> node_times_;
};

}  // namespace sorvane
