#include "module/bound_sampler.hpp"

#include <algorithm>
#include <optional>

#include "module/argument_errors.hpp"

#include "module/request_parsing.hpp"

namespace sorvane {

namespace {

// node_time as given when it is a dict, else dict(node_time); dict()'s own
// exception passes through (so None is refused, a list of pairs accepted).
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

// Adds the extras to the arrays of their keys; their lengths are checked,
// their values are the caller's word (reading them would cost a pass).
void add_extras(const EdgeExtras& extras, const std::vector<std::string>& keys,
                std::vector<EdgeArrays>& edge_arrays, std::vector<ArrayRef>& arrays) {
    for (size_t i = 0; i < keys.size(); ++i) {
        EdgeArrays& edge = edge_arrays[i];
        const py::str key(keys[i]);
        if (extras.edge_time.contains(key)) {
            const ArrayRef& times = arrays.emplace_back(
                ArrayRef::from_python(extras.edge_time[key], typed_subject(keys[i], "edge_time")));
            if (times.view().size() != edge.row.size()) {
                throw_extra_length(keys[i], "edge_time", times.view().size(), edge.row.size());
            }
            edge.edge_time = times.view();
        }
        if (std::ranges::find(extras.identity_colptr, keys[i]) != extras.identity_colptr.end()) {
            if (edge.colptr.size() != edge.row.size() + 1) {
                throw_extra_length(keys[i], "an identity colptr", edge.colptr.size(),
                                   edge.row.size() + 1);
            }
            edge.identity_colptr = true;
        }
    }
}

}  // namespace

std::unique_ptr<BoundSampler> BoundSampler::construct(std::vector<NodeType> node_types,
                                                      std::vector<EdgeType> edge_types,
                                                      const py::dict& colptr, const py::dict& row,
                                                      const py::object& node_time_value,
                                                      int32_t seed, const EdgeExtras* extras) {
    const py::dict node_time = node_time_as_dict(node_time_value);
    const std::vector<std::string> keys = edge_type_keys(edge_types);
    validate_typed_dict(colptr, "colptr", keys, int64_vector);
    validate_typed_dict(row, "row", keys, int64_vector);
    // Decided before node_time is validated, whatever its entries hold.
    const bool temporal = !node_time.empty();
    validate_typed_dict(node_time, "node_time", node_types, int64_vector);

    std::vector<ArrayRef> arrays;
    // In the order of edge_type_keys, colptr before row for each key, so the
    // KeyError raised names the first key missing in that order.
    std::vector<EdgeArrays> edge_arrays;
    for (const std::string& text : keys) {
        const py::str key(text);
        const ArrayRef& colptr_ref =
            arrays.emplace_back(ArrayRef::from_python(colptr[key], typed_subject(text, "colptr")));
        const Int64View colptr_view = colptr_ref.view();
        const ArrayRef& row_ref =
            arrays.emplace_back(ArrayRef::from_python(row[key], typed_subject(text, "row")));
        edge_arrays.push_back({colptr_view, row_ref.view()});
    }
    if (extras != nullptr) {
        add_extras(*extras, keys, edge_arrays, arrays);
    }
    std::vector<std::optional<Int64View>> node_times;
    for (const NodeType& name : node_types) {
        const py::str key(name);
        std::optional<Int64View>& times = node_times.emplace_back();
        if (node_time.contains(key)) {
            const ArrayRef& times_ref = arrays.emplace_back(
                ArrayRef::from_python(node_time[key], typed_subject(name, "node_time")));
            times = times_ref.view();
        }
    }
    return std::make_unique<BoundSampler>(
        std::move(arrays),
        CoreGraph{std::move(node_types), std::move(edge_types), std::move(edge_arrays),
                  std::move(node_times), temporal, seed});
}

BoundSampler::BoundSampler(std::vector<ArrayRef> arrays, CoreGraph graph)
    : arrays_(std::move(arrays)),
      sampler_(std::move(graph.node_types), std::move(graph.edge_types), graph.edge_arrays,
               graph.node_times, graph.temporal, graph.seed),
      keys_(sampler_.graph()) {}

SampleResult BoundSampler::sample(const py::dict& num_neighbors,
                                  const py::dict& sampling_time_offsets,
                                  const std::string& entity_table, const py::array& seed_node,
                                  const py::array& seed_time, LockDuringHops lock,
                                  bool handles_signals) {
    // The per-call state lives in the sampler: a second call waits, or is
    // refused, before it touches anything.
    const CallGate::Turn turn = gate_.enter();
    const ParsedRequest request =
        parse_request(sampler_.graph(), keys_.edge_types, num_neighbors, sampling_time_offsets,
                      entity_table, seed_node, seed_time);
    PythonHooks hooks(request.offsets, lock, handles_signals);
    if (lock == LockDuringHops::held) {
        return sampler_.sample(request.core, hooks, [this](CallState& state) {
            return assemble_result(sampler_.graph(), keys_, state);
        });
    }
    // The lock comes back for the result, and at the latest when a failure
    // leaves this scope, after the state is emptied.
    std::optional<py::gil_scoped_release> without_interpreter_lock(std::in_place);
    return sampler_.sample(request.core, hooks, [&](CallState& state) {
        without_interpreter_lock.reset();
        return assemble_result(sampler_.graph(), keys_, state);
    });
}

}  // namespace sorvane
