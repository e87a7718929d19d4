#include "module/request_parsing.hpp"

#include "module/arrays.hpp"
#include "sampling/sample_request.hpp"

namespace sorvane {

namespace {

// The request's Python values as the core's rules ask for them. Every read
// may run Python code (a dict subclass's lookup, a value's __array__), which
// is why each value is read only when its rule needs it, and checked again as
// a value when read: code run by an earlier read may have replaced it since
// the dictionary was validated.
class PythonRequest final : public RequestSource {
public:
    PythonRequest(const GraphStore& graph, const std::vector<py::str>& keys,
                  const py::dict& num_neighbors, const py::dict& sampling_time_offsets,
                  const py::array& seed_node, const py::array& seed_time, ParsedRequest& request)
        : graph_(graph),
          keys_(keys),
          num_neighbors_(num_neighbors),
          sampling_time_offsets_(sampling_time_offsets),
          seed_node_(seed_node),
          seed_time_(seed_time),
          request_(request) {}

    bool in_num_neighbors(size_t edge_type) override {
        return num_neighbors_.contains(keys_[edge_type]);
    }

    bool in_sampling_time_offsets(size_t edge_type) override {
        return sampling_time_offsets_.contains(keys_[edge_type]);
    }

    Int64View fanouts(size_t edge_type) override {
        return hold(num_neighbors_[keys_[edge_type]],
                    typed_subject(graph_.edge_type_keys()[edge_type], "num_neighbors"));
    }

    WindowTableShape window_table_shape(size_t edge_type) override {
        // A key in neither dictionary fails here with Python's KeyError.
        const py::object value = sampling_time_offsets_[keys_[edge_type]];
        const py::array table = as_array(value);
        validate_array(table,
                       typed_subject(graph_.edge_type_keys()[edge_type], "sampling_time_offsets"),
                       window_table);
        request_.offsets[edge_type] = value;
        return {.rows = table.shape(0), .columns = table.shape(1)};
    }

    SeedArrays seed_arrays() override {
        const Int64View seeds = hold(seed_node_, "seed_node");
        return {.seeds = seeds, .seed_times = hold(seed_time_, "seed_time")};
    }

private:
    Int64View hold(py::handle value, std::string_view subject) {
        return request_.arrays.emplace_back(ArrayRef::from_python(value, subject)).view();
    }

    const GraphStore& graph_;
    const std::vector<py::str>& keys_;
    const py::dict& num_neighbors_;
    const py::dict& sampling_time_offsets_;
    const py::array& seed_node_;
    const py::array& seed_time_;
    ParsedRequest& request_;
};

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
    // At most one fan-out array per edge type, then the seeds and their times.
    request.arrays.reserve(keys.size() + 2);
    request.offsets.resize(keys.size());
    PythonRequest source(graph, keys, num_neighbors, sampling_time_offsets, seed_node, seed_time,
                         request);
    const RequestOutline outline{.entity_table = entity_table,
                                 .seed_count = static_cast<int64_t>(seed_node.size()),
                                 .seed_time_count = static_cast<int64_t>(seed_time.size())};
    request.core = resolve_request(graph, outline, source);
    return request;
}

}  // namespace sorvane
