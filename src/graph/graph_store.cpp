#include "graph/graph_store.hpp"

#include <algorithm>

#include "graph/errors.hpp"
#include "graph/validation.hpp"

namespace sorvane {

NeighbourRange EdgeStore::neighbours_of(int64_t node) const {
    if (node < 0 || node >= colptr.size() - 1) {
        throw_node_out_of_range(key, node, colptr.size());
    }
    const NeighbourRange range{colptr[node], colptr[node + 1]};
    if (range.begin < 0 || range.begin > range.end || range.end > row.size()) {
        throw_bad_neighbour_range(key, node, range.begin, range.end, row.size());
    }
    return range;
}

py::dict node_time_as_dict(const py::object& node_time) {
    if (py::isinstance<py::dict>(node_time)) {
        return py::reinterpret_borrow<py::dict>(node_time);
    }
    const auto converted = py::reinterpret_steal<py::dict>(
        PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), node_time.ptr()));
    if (!converted) {
        throw py::error_already_set();
    }
    return converted;
}

GraphStore::GraphStore(std::vector<NodeType> node_types, std::vector<EdgeType> edge_types,
                       const py::dict& colptr, const py::dict& row, const py::dict& node_time)
    : node_types_(std::move(node_types)),
      edge_types_(std::move(edge_types)),
      edge_type_keys_(sorvane::edge_type_keys(edge_types_)) {
    validate_typed_dict(colptr, "colptr", edge_type_keys_, 1, true);
    validate_typed_dict(row, "row", edge_type_keys_, 1, true);
    // Decided before node_time is validated, whatever its entries hold.
    temporal_ = !node_time.empty();
    validate_typed_dict(node_time, "node_time", node_types_, 1, true);

    for (const NodeType& name : node_types_) {
        listed_node_types_.push_back(intern_node_type(name));
    }
    listed_count_ = node_type_names_.size();
    for (size_t i = 0; i < edge_types_.size(); ++i) {
        const auto& [first, second, third] = edge_types_[i];
        const int32_t key = intern_key(edge_type_keys_[i]);
        const int32_t neighbour_type = intern_node_type(first);
        const std::optional<int32_t> expanded_type = listed_node_type(third);
        edge_type_slots_.push_back({key, neighbour_type, expanded_type.value_or(no_node_type)});
    }
    store_edge_arrays(colptr, row);
    store_node_times(node_time);
}

int32_t GraphStore::intern_node_type(const std::string& name) {
    const auto found = std::find(node_type_names_.begin(), node_type_names_.end(), name);
    if (found != node_type_names_.end()) {
        return static_cast<int32_t>(found - node_type_names_.begin());
    }
    node_type_names_.push_back(name);
    node_times_.emplace_back();
    return static_cast<int32_t>(node_type_names_.size() - 1);
}

int32_t GraphStore::intern_key(const std::string& key) {
    const auto found = std::find_if(edge_stores_.begin(), edge_stores_.end(),
                                    [&](const EdgeStore& store) { return store.key == key; });
    if (found != edge_stores_.end()) {
        return static_cast<int32_t>(found - edge_stores_.begin());
    }
    edge_stores_.push_back({key, {}, {}});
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

void GraphStore::store_edge_arrays(const py::dict& colptr, const py::dict& row) {
    // In the order of edge_type_keys, colptr before row for each key, so the
    // KeyError raised names the first key missing in that order.
    for (size_t i = 0; i < edge_type_keys_.size(); ++i) {
        EdgeStore& store = edge_stores_[edge_type_slots_[i].key];
        const std::string& text = edge_type_keys_[i];
        const py::str key(text);
        store.colptr = ArrayRef::from_python(colptr[key], typed_subject(text, "colptr"));
        store.row = ArrayRef::from_python(row[key], typed_subject(text, "row"));
    }
}

void GraphStore::store_node_times(const py::dict& node_time) {
    for (size_t i = 0; i < node_types_.size(); ++i) {
        const py::str name(node_types_[i]);
        if (node_time.contains(name)) {
            node_times_[listed_node_types_[i]] =
                ArrayRef::from_python(node_time[name], typed_subject(node_types_[i], "node_time"));
        }
    }
}

const ArrayRef* GraphStore::node_time(int32_t type) const {
    const auto& times = node_times_[type];
    return times ? &*times : nullptr;
}

}  // namespace sorvane
