/*
 * Groups events by entity for Python: it checks the caller's arrays with the interpreter lock
 * held, views them as spans, and runs the counting and the grouping of edges/ with the lock
 * released. There are two passes because row can be allocated only once the number of kept events
 * is known, and allocating it needs the lock back. The spans own nothing, so the arrays behind
 * them stay held by the calling function until both passes are done.
 */
#include "module/event_grouping_function.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>

#include "edges/event_grouping.hpp"
#include "module/signal_check.hpp"

namespace sorvane {

namespace py = pybind11;

namespace {

bool c_contiguous(const py::array& array) { return (array.flags() & py::array::c_style) != 0; }

template <typename T>
std::span<const T> values_of(const py::array& array, const py::dtype& dtype, const char* name,
                             size_t length) {
    // The dtype must compare equal, so a byte-swapped int64 array is refused rather than
    // converted. ndim is tested first because shape(0) of a 0-d array would raise pybind11's own
    // IndexError instead.
    if (array.ndim() != 1 || !array.dtype().equal(dtype) || !c_contiguous(array) ||
        static_cast<size_t>(array.shape(0)) != length) {
        throw std::invalid_argument(std::string(name) + " must be a contiguous 1-D " +
                                    std::string(py::str(dtype)) +
                                    " array with one entry per event");
    }
    return {static_cast<const T*>(array.data()), length};
}

std::optional<py::array> array_or_none(const py::object& value) {
    if (value.is_none()) {
        return std::nullopt;
    }
    return value.cast<py::array>();
}

py::tuple group_events(const py::array& fk_array, const py::object& keep_value,
                       const py::object& order_value, int64_t num_entities, bool handles_signals) {
    if (fk_array.ndim() != 1) {
        throw std::invalid_argument("fk must be a contiguous 1-D int64 array");
    }
    const auto num_events = static_cast<size_t>(fk_array.shape(0));
    const auto int64 = py::dtype::of<int64_t>();
    const auto fk = values_of<int64_t>(fk_array, int64, "fk", num_events);
    const std::optional<py::array> keep_array = array_or_none(keep_value);
    const std::optional<py::array> order_array = array_or_none(order_value);
    // NumPy stores a bool in one byte, hence uint8_t. None becomes the empty span; a keep for zero
    // events looks the same, but then there is nothing to filter.
    const std::span<const uint8_t> keep =
        keep_array ? values_of<uint8_t>(*keep_array, py::dtype::of<bool>(), "keep", num_events)
                   : std::span<const uint8_t>{};
    const std::span<const int64_t> order =
        order_array ? values_of<int64_t>(*order_array, int64, "order", num_events)
                    : std::span<const int64_t>{};
    // Refused before it becomes a size: -1 would ask for a colptr of no entries.
    if (num_entities < 0) {
        throw std::invalid_argument("num_entities must not be negative");
    }
    // With fk [1, 0, 1, 1], keep set for events 0, 1 and 3, no order and 2 entities, kept is 3,
    // colptr becomes [0, 1, 3] and row [1, 0, 3].
    int64_t kept = 0;
    {
        const py::gil_scoped_release without_interpreter_lock;
        kept = edges::count_kept(fk, keep, num_entities);
    }
    py::array_t<int64_t> colptr(num_entities + 1);
    py::array_t<int64_t> row(kept);
    SignalCheck stop(handles_signals);
    const edges::EventGrouping grouping{
        fk,
        keep,
        order,
        {colptr.mutable_data(), static_cast<size_t>(num_entities) + 1},
        {row.mutable_data(), static_cast<size_t>(kept)}};
    {
        const py::gil_scoped_release without_interpreter_lock;
        edges::group_events(grouping, stop);
    }
    return py::make_tuple(colptr, row);
}

}  // namespace

void register_group_events(py::module_& module) {
    module.def("group_events", &group_events, py::arg("fk"), py::arg("keep"), py::arg("order"),
               py::arg("num_entities"), py::arg("handles_signals"),
               "(colptr, row) of the events grouped by their entity fk[e], only those whose keep "
               "is set (all when None): each entity's events in the order of order (a "
               "permutation of the events; index order when None). Without the interpreter "
               "lock; Ctrl-C ends it when handles_signals.");
}

}  // namespace sorvane
