#include "module/gather_function.hpp"

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "gathers/node_ages.hpp"
#include "gathers/row_gather.hpp"

namespace sorvane {

namespace py = pybind11;

namespace {

// One (table, rows, out) of a call with the arrays that hold its memory, so
// that they outlive the copy without the lock.
struct HeldGather {
    py::array table;
    py::array rows;
    py::array out;
    gathers::RowGather gather;
};

bool c_contiguous(const py::array& array) { return (array.flags() & py::array::c_style) != 0; }

HeldGather checked_gather(const py::handle& entry, size_t position) {
    const auto triple = py::reinterpret_borrow<py::tuple>(entry);
    const std::string which = "gather " + std::to_string(position);
    if (triple.size() != 3) {
        throw std::invalid_argument(which + " is not a (table, rows, out) triple");
    }
    HeldGather held{
        triple[0].cast<py::array>(), triple[1].cast<py::array>(), triple[2].cast<py::array>(), {}};
    const py::array& table = held.table;
    const py::array& rows = held.rows;
    const py::array& out = held.out;
    if (table.ndim() < 1 || !c_contiguous(table) || !c_contiguous(out) || !out.writeable()) {
        throw std::invalid_argument(which +
                                    ": the table and out must be C-contiguous, out writeable");
    }
    if (!table.dtype().equal(out.dtype()) || table.dtype().attr("hasobject").cast<bool>()) {
        throw std::invalid_argument(which + ": out must have the table's dtype, not object");
    }
    if (rows.ndim() != 1 || !rows.dtype().equal(py::dtype::of<int64_t>()) || !c_contiguous(rows)) {
        throw std::invalid_argument(which + ": rows must be a contiguous 1-D int64 array");
    }
    bool same_shape = out.ndim() == table.ndim() && out.shape(0) == rows.shape(0);
    for (py::ssize_t axis = 1; same_shape && axis < table.ndim(); ++axis) {
        same_shape = out.shape(axis) == table.shape(axis);
    }
    if (!same_shape) {
        throw std::invalid_argument(which +
                                    ": out must have the shape (len(rows), *table.shape[1:])");
    }
    const size_t row_bytes =
        table.shape(0) == 0 ? 0 : static_cast<size_t>(table.nbytes() / table.shape(0));
    const std::span<const int64_t> indices{static_cast<const int64_t*>(rows.data()),
                                           static_cast<size_t>(rows.shape(0))};
    if (const int64_t bad = gathers::first_row_outside(indices, table.shape(0)); bad >= 0) {
        throw py::index_error(which + ": row " + std::to_string(indices[static_cast<size_t>(bad)]) +
                              " (at " + std::to_string(bad) + ") is outside a table of " +
                              std::to_string(table.shape(0)) + " rows");
    }
    held.gather = {static_cast<const std::byte*>(table.data()), table.shape(0), row_bytes, indices,
                   static_cast<std::byte*>(held.out.mutable_data())};
    return held;
}

void gather_rows(const py::sequence& entries) {
    std::vector<HeldGather> held;
    held.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        held.push_back(checked_gather(entries[i], i));
    }
    const py::gil_scoped_release without_interpreter_lock;
    for (const HeldGather& one : held) {
        gathers::copy_rows(one.gather);
    }
}

std::span<const int64_t> int64_values(const py::array& array, const char* name) {
    if (array.ndim() != 1 || !array.dtype().equal(py::dtype::of<int64_t>()) ||
        !c_contiguous(array)) {
        throw std::invalid_argument(std::string(name) + " must be a contiguous 1-D int64 array");
    }
    return {static_cast<const int64_t*>(array.data()), static_cast<size_t>(array.shape(0))};
}

void own_time_ages(const py::array& seed_time, const py::array& subgraph, const py::array& own_time,
                   py::array out) {
    const auto seeds = int64_values(seed_time, "seed_time");
    const auto of = int64_values(subgraph, "subgraph");
    const auto times = int64_values(own_time, "own_time");
    if (out.ndim() != 2 || !out.dtype().equal(py::dtype::of<float>()) || !c_contiguous(out) ||
        !out.writeable() || out.shape(1) < 1) {
        throw std::invalid_argument("out must be a writeable C-contiguous 2-D float32 array");
    }
    if (of.size() != times.size() || out.shape(0) != static_cast<py::ssize_t>(times.size())) {
        throw std::invalid_argument("subgraph, own_time and out must have one row per node");
    }
    if (const int64_t bad = gathers::first_row_outside(of, static_cast<int64_t>(seeds.size()));
        bad >= 0) {
        throw py::index_error("subgraph " + std::to_string(of[static_cast<size_t>(bad)]) + " (at " +
                              std::to_string(bad) + ") is not one of the " +
                              std::to_string(seeds.size()) + " seeds");
    }
    const auto width = static_cast<size_t>(out.shape(1));
    float* const last_column = static_cast<float*>(out.mutable_data()) + (width - 1);
    const py::gil_scoped_release without_interpreter_lock;
    gathers::write_own_time_ages(seeds, of, times, last_column, width);
}

}  // namespace

void register_gather_rows(py::module_& module) {
    module.def("gather_rows", &gather_rows, py::arg("gathers"),
               "For each (table, rows, out): out[i] = table[rows[i]], without the interpreter "
               "lock. The table and out are C-contiguous arrays of one dtype (not object), rows "
               "a contiguous int64 array of rows in the table.");
    module.def("own_time_ages", &own_time_ages, py::arg("seed_time"), py::arg("subgraph"),
               py::arg("own_time"), py::arg("out"),
               "out[:, -1] = seed_time[subgraph] - own_time, exact in int64 and rounded once to "
               "float32 (also where the difference leaves int64), without the interpreter lock.");
}

}  // namespace sorvane
