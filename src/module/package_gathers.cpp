/*
 * Copies chosen rows of one numpy array into another, treating a row as a plain run of bytes.
 * Shapes and dtypes are checked and the arrays reduced to spans under the interpreter lock; the
 * copy then works on those spans alone.
 */
#include "module/package_gathers.hpp"

#include <cstddef>
#include <span>
#include <stdexcept>

#include <pybind11/numpy.h>

#include "base/row_gather.hpp"

namespace sorvane {

namespace py = pybind11;

namespace {

// Whether `array` lies in memory as its rows one after another.
bool c_contiguous(const py::array& array) { return (array.flags() & py::array::c_style) != 0; }

// out[i] = table[rows[i]] for C-contiguous arrays of one dtype that holds no
// Python objects, out of shape (len(rows), *table.shape[1:]); rows int64.
void gather(const py::array& table, const py::array_t<int64_t, 0>& rows, py::array& out) {
    // Dimension counts are tested before shape(0) is read. Object arrays are refused because a
    // byte copy would bypass their reference counts.
    if (table.ndim() < 1 || !c_contiguous(table) || !c_contiguous(out) || !c_contiguous(rows) ||
        rows.ndim() != 1 || !table.dtype().is(out.dtype()) || table.dtype().kind() == 'O' ||
        out.ndim() != table.ndim() || out.shape(0) != rows.shape(0)) {
        throw std::invalid_argument(
            "gather_rows takes C-contiguous arrays of one dtype and a 1-D int64 rows array");
    }
    for (py::ssize_t axis = 1; axis < table.ndim(); ++axis) {
        if (out.shape(axis) != table.shape(axis)) {
            throw std::invalid_argument("gather_rows: out's rows differ from the table's");
        }
    }
    // A float32 table of shape (1000, 16) gives 4 * 16 = 64 bytes per row; a 1-D table keeps its
    // item size.
    size_t row_bytes = static_cast<size_t>(table.itemsize());
    for (py::ssize_t axis = 1; axis < table.ndim(); ++axis) {
        row_bytes *= static_cast<size_t>(table.shape(axis));
    }
    const std::span<const std::byte> source(static_cast<const std::byte*>(table.data()),
                                            static_cast<size_t>(table.nbytes()));
    const std::span<const int64_t> indices(rows.data(), static_cast<size_t>(rows.size()));
    // mutable_data() throws for a read-only array, here while the lock is still held.
    const std::span<std::byte> target(static_cast<std::byte*>(out.mutable_data()),
                                      static_cast<size_t>(out.nbytes()));
    // No Python API may be used below; the destructor retakes the lock even when gather_rows
    // throws.
    const py::gil_scoped_release without_interpreter_lock;
    gather_rows(source, row_bytes, indices, target);
}

}  // namespace

void register_package_gathers(py::module_& module) {
    module.def("gather_rows", &gather, py::arg("table"), py::arg("rows"), py::arg("out"),
               "out[i] = table[rows[i]] for every i, copied without the interpreter lock; "
               "IndexError for a row outside the table.");
}

}  // namespace sorvane
