#include "graph/type_keys.hpp"

namespace sorvane {

std::string edge_type_key(const EdgeType& edge_type) {
    const auto& [first, second, third] = edge_type;
    std::string key;
    key.reserve(first.size() + second.size() + third.size() + 4);
    key.append(first).append("__").append(second).append("__").append(third);
    return key;
}

std::vector<std::string> edge_type_keys(const std::vector<EdgeType>& edge_types) {
    std::vector<std::string> keys;
    keys.reserve(edge_types.size());
    for (const EdgeType& edge_type : edge_types) {
        keys.push_back(edge_type_key(edge_type));
    }
    return keys;
}

}  // namespace sorvane
