// Node types, edge types and the string key that names an edge type in every
// dictionary keyed by edge type.
#pragma once

#include <string>
#include <tuple>
#include <vector>

namespace sorvane {

// Compared byte for byte as UTF-8: case matters and nothing is normalised.
using NodeType = std::string;

// (neighbor type, relation, expanded type). Node indices of the third element
// select entries of colptr; the values in row are node indices of the first.
using EdgeType = std::tuple<std::string, std::string, std::string>;

// "first__second__third". Nothing is escaped, so two edge types whose elements
// contain "__" can share a key; the graph store refuses such a pair, since one
// edge type's row would be read as node indices of the other's neighbor type.
std::string edge_type_key(const EdgeType& edge_type);

// The edge type as Python writes a tuple of plain strings: ('user', 'buys', 'item').
std::string edge_type_text(const EdgeType& edge_type);

std::vector<std::string> edge_type_keys(const std::vector<EdgeType>& edge_types);

// Refuses two different edge types with one key (`keys` holds the key of each
// entry of edge_types); the same edge type listed twice is accepted.
void check_keys_distinct(const std::vector<EdgeType>& edge_types,
                         const std::vector<std::string>& keys);

}  // namespace sorvane
