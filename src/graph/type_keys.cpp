/*
 * Turns edge types into dictionary keys and message text, and compares the keys pairwise to catch
 * two different edge types that would share one.
 */
#include "graph/type_keys.hpp"

#include "base/errors.hpp"

namespace sorvane {

std::string edge_type_key(const EdgeType& edge_type) {
    const auto& [first, second, third] = edge_type;
    std::string key;
    // The 4 counts the two "__" separators, so the appends below fit the reserved space.
    key.reserve(first.size() + second.size() + third.size() + 4);
    key.append(first).append("__").append(second).append("__").append(third);
    return key;
}

std::string edge_type_text(const EdgeType& edge_type) {
    const auto& [first, second, third] = edge_type;
    return "('" + first + "', '" + second + "', '" + third + "')";
}

std::vector<std::string> edge_type_keys(const std::vector<EdgeType>& edge_types) {
    std::vector<std::string> keys;
    keys.reserve(edge_types.size());
    for (const EdgeType& edge_type : edge_types) {
        keys.push_back(edge_type_key(edge_type));
    }
    return keys;
}

void check_keys_distinct(const std::vector<EdgeType>& edge_types,
                         const std::vector<std::string>& keys) {
    for (size_t i = 0; i < keys.size(); ++i) {
        for (size_t j = 0; j < i; ++j) {
            // ('a__b', 'c', 'd') and ('a', 'b__c', 'd') both give "a__b__c__d" and throw. Both
            // vectors are read at the same index, so they must keep one order.
            if (keys[j] == keys[i] && edge_types[j] != edge_types[i]) {
                throw_shared_edge_type_key(keys[i], edge_type_text(edge_types[j]),
                                           edge_type_text(edge_types[i]));
            }
        }
    }
}

}  // namespace sorvane
