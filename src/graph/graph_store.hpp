// The graph a sampler holds: its node and edge types, their keys, and for every
// edge-type key the colptr and row arrays (compressed sparse column form), plus
// the timestamps of the node types that have them. Fixed after construction.
//
// Types are interned once here: every node type and edge-type key gets a small
// id, so that sampling indexes vectors instead of hashing strings per node.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "graph/array_ref.hpp"
#include "graph/type_keys.hpp"

namespace sorvane {

namespace py = pybind11;

// Positions begin to end - 1 of an edge type's row array.
struct NeighbourRange {
    int64_t begin;
    int64_t end;
};

// The compressed sparse column arrays of one edge-type key.
struct EdgeStore {
    std::string key;
    ArrayRef colptr;
    ArrayRef row;

    // colptr[node] to colptr[node + 1], after checking that both entries exist
    // and delimit a range inside row.
    [[nodiscard]] NeighbourRange neighbours_of(int64_t node) const;
};

// One entry of edge_types, resolved to ids.
struct EdgeTypeSlot {
    int32_t key;             // index of its EdgeStore
    int32_t neighbour_type;  // first element: the type of the nodes found in row
    int32_t expanded_type;   // third element, or no_node_type when not among node_types
};

inline constexpr int32_t no_node_type = -1;

class GraphStore {
public:
    GraphStore(std::vector<NodeType> node_types, std::vector<EdgeType> edge_types,
               const py::dict& colptr, const py::dict& row, const py::dict& node_time);

    [[nodiscard]] const std::vector<NodeType>& node_types() const { return node_types_; }
    [[nodiscard]] const std::vector<EdgeType>& edge_types() const { return edge_types_; }
    [[nodiscard]] const std::vector<std::string>& edge_type_keys() const { return edge_type_keys_; }
    // Whether node_time held at least one entry at construction.
    [[nodiscard]] bool temporal() const { return temporal_; }

    // Node-type ids: those of node_types first, in order of first occurrence,
    // then first elements of edge types that node_types does not list.
    [[nodiscard]] size_t node_type_count() const { return node_type_names_.size(); }
    [[nodiscard]] const std::string& node_type_name(int32_t type) const { return node_type_names_[type]; }
    // The id of each entry of node_types, duplicates included.
    [[nodiscard]] const std::vector<int32_t>& listed_node_types() const { return listed_node_types_; }
    [[nodiscard]] std::optional<int32_t> listed_node_type(const std::string& name) const;

    [[nodiscard]] size_t key_count() const { return edge_stores_.size(); }
    [[nodiscard]] const EdgeStore& edge_store(int32_t key) const { return edge_stores_[key]; }
    // The key id of each entry of edge_types, duplicates included.
    [[nodiscard]] const std::vector<EdgeTypeSlot>& edge_type_slots() const { return edge_type_slots_; }

    // Timestamps of a node type, or nullptr when node_time had none for it.
    [[nodiscard]] const ArrayRef* node_time(int32_t type) const;

private:
    int32_t intern_node_type(const std::string& name);
    int32_t intern_key(const std::string& key);
    void store_edge_arrays(const py::dict& colptr, const py::dict& row);
    void store_node_times(const py::dict& node_time);

    std::vector<NodeType> node_types_;
    std::vector<EdgeType> edge_types_;
    std::vector<std::string> edge_type_keys_;
    bool temporal_ = false;

    std::vector<std::string> node_type_names_;
    std::vector<int32_t> listed_node_types_;
    size_t listed_count_ = 0;
    std::vector<EdgeStore> edge_stores_;
    std::vector<EdgeTypeSlot> edge_type_slots_;
    std::vector<std::optional<ArrayRef>> node_times_;
};

// node_time as given when it is a dict, else dict(node_time); dict()'s own
// exception passes through (so None is refused, a list of pairs accepted).
py::dict node_time_as_dict(const py::object& node_time);

}  // namespace sorvane
