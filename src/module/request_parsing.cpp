#include "module/request_parsing.hpp"

#include <algorithm>

#include "module/argument_errors.hpp"
#include "module/validation.hpp"

namespace sorvane {

namespace {

int32_t find_entity_table(const GraphStore& graph, const std::string& entity_table) {
    const std::optional<int32_t> type = graph.listed_node_type(entity_table);
    if (!type) {
        throw_invalid_entity_table(entity_table);
    }
    return *type;
}

// Decides each edge type's mode and reads its value once; returns the number
// of hops, the longest of all fan-out and offsets arrays.
uint64_t read_edge_types(const GraphStore& graph, const std::vector<py::str>& keys,
                         const py::dict& num_neighbors, const py::dict& sampling_time_offsets,
                         ParsedRequest& request) {
    uint64_t num_hops = 0;
    const auto& names = graph.edge_type_keys();
    for (size_t i = 0; i < names.size(); ++i) {
        const py::str& key = keys[i];
        EdgeTypeRequest& edge_type = request.core.edge_types.emplace_back();
        py::object& offsets = request.offsets.emplace_back();
        edge_type.fan_out = num_neighbors.contains(key);
        if (edge_type.fan_out && sampling_time_offsets.contains(key)) {
            throw_key_in_both(names[i]);
        }
        if (edge_type.fan_out) {
            const ArrayRef& fanouts = request.arrays.emplace_back(ArrayRef::from_python(
                num_neighbors[key], typed_subject(names[i], "num_neighbors")));
            edge_type.fanouts = fanouts.view();
            num_hops = std::max(num_hops, static_cast<uint64_t>(edge_type.fanouts.size()));
            continue;
        }
        // A key in neither dictionary fails here with Python's KeyError.
        const py::object value = sampling_time_offsets[key];
        const py::array table = as_array(value);
        // Checked again: Python code run by an earlier value may have replaced
        // this one since the dictionary was validated.
        validate_array(table, typed_subject(names[i], "sampling_time_offsets"), window_table);
        num_hops = std::max(num_hops, static_cast<uint64_t>(table.shape(0)));
        const int32_t neighbor_type = graph.edge_type_slots()[i].neighbor_type;
        if (graph.node_time(neighbor_type) == nullptr) {
            throw_window_without_timestamps(names[i], graph.node_type_name(neighbor_type));
        }
        if (table.shape(1) != 2) {
            throw_offsets_shape(names[i]);
        }
        offsets = value;
    }
    return num_hops;
}

}  // namespace

ParsedRequest parse_request(const GraphStore& graph, const std::vector<py::str>& keys,
                            const py::dict& num_neighbors, const py::dict& sampling_time_offsets,
                            const std::string& entity_table, const py::array& seed_node,
                            const py::array& seed_time) {
    validate_typed_dict(num_neighbors, "num_neighbors", graph.edge_type_keys(), int64_vector);
    validate_typed_dict(sampling_time_offsets, "sampling_time_offsets", graph.edge_type_keys(),
                        window_table);
    validate_array(seed_node, "seed_node", int64_vector);
    validate_array(seed_time, "seed_time", int64_vector);
    ParsedRequest request;
    request.core.entity_type = find_entity_table(graph, entity_table);
    if (graph.temporal() && seed_time.size() > 0 && seed_time.size() != seed_node.size()) {
        throw_seed_size_mismatch();
    }
    // At most one fan-out array per edge type, then the seeds and their times.
    request.arrays.reserve(keys.size() + 2);
    request.core.edge_types.reserve(keys.size());
    request.offsets.reserve(keys.size());
    request.core.num_hops =
        read_edge_types(graph, keys, num_neighbors, sampling_time_offsets, request);
    request.core.seeds =
        request.arrays.emplace_back(ArrayRef::from_python(seed_node, "seed_node")).view();
    request.core.seed_times =
        request.arrays.emplace_back(ArrayRef::from_python(seed_time, "seed_time")).view();
    return request;
}

}  // namespace sorvane
