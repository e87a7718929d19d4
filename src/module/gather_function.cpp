/*
 * Copies table rows, whole arrays and float32 ages into arrays that the caller allocated, with the
 * interpreter lock released while it writes. The functions that write first check their arguments
 * with the lock held and turn them into raw pointers and spans, while the array objects that own
 * the memory stay referenced. Row indices are then scanned before the first write, so an index out
 * of range leaves the outputs as they were and ends in an IndexError. In fill_batch the gathers
 * run first and the ages last, because an age may be computed from what a gather wrote.
 */
#include "module/gather_function.hpp"

#include <cstddef>
#include <cstring>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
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
    // Points into the buffers of the arrays above, not at the array objects, so moving a
    // HeldGather into a vector leaves it valid.
    gathers::RowGather gather;
};

// The copies and scans are given pointers and sizes but no strides, so a view whose items are not
// packed in C order, such as a transposed matrix, has to be refused.
bool c_contiguous(const py::array& array) { return (array.flags() & py::array::c_style) != 0; }

HeldGather checked_gather(const py::handle& entry, size_t position) {
    const auto triple = py::reinterpret_borrow<py::tuple>(entry);
    const std::string which = "gather " + std::to_string(position);
    if (triple.size() != 3) {
        throw std::invalid_argument(which + " is not a (table, rows, out) triple");
    }
    // cast converts an entry that is no ndarray, so for rows given as a list, held owns the one
    // reference to the new array. The gather stays empty until the checks below have passed.
    HeldGather held{
        triple[0].cast<py::array>(), triple[1].cast<py::array>(), triple[2].cast<py::array>(), {}};
    const py::array& table = held.table;
    const py::array& rows = held.rows;
    const py::array& out = held.out;
    if (table.ndim() < 1 || !c_contiguous(table) || !c_contiguous(out) || !out.writeable()) {
        throw std::invalid_argument(which +
                                    ": the table and out must be C-contiguous, out writeable");
    }
    // Rows are copied as bytes, so the values keep their meaning only if both dtypes are equal.
    // Object dtypes, also as a field of a structured dtype, are refused because a copied pointer
    // would not count as a new reference.
    if (!table.dtype().equal(out.dtype()) || table.dtype().attr("hasobject").cast<bool>()) {
        throw std::invalid_argument(which + ": out must have the table's dtype, not object");
    }
    if (rows.ndim() != 1 || !rows.dtype().equal(py::dtype::of<int64_t>()) || !c_contiguous(rows)) {
        throw std::invalid_argument(which + ": rows must be a contiguous 1-D int64 array");
    }
    // For a table of shape (4, 3) and 2 rows, out must be (2, 3): its first axis follows rows, the
    // others follow the table. Comparing ndim first means that no shape() call asks out for an
    // axis it lacks.
    bool same_shape = out.ndim() == table.ndim() && out.shape(0) == rows.shape(0);
    for (py::ssize_t axis = 1; same_shape && axis < table.ndim(); ++axis) {
        same_shape = out.shape(axis) == table.shape(axis);
    }
    if (!same_shape) {
        throw std::invalid_argument(which +
                                    ": out must have the shape (len(rows), *table.shape[1:])");
    }
    // A float32 table of shape (4, 3) has 48 bytes, so 12 per row. A table without rows would
    // divide by zero; it gets 0, which is enough because any index into it is out of range.
    const size_t row_bytes =
        table.shape(0) == 0 ? 0 : static_cast<size_t>(table.nbytes() / table.shape(0));
    const std::span<const int64_t> indices{static_cast<const int64_t*>(rows.data()),
                                           static_cast<size_t>(rows.shape(0))};
    held.gather = {static_cast<const std::byte*>(table.data()), table.shape(0), row_bytes, indices,
                   static_cast<std::byte*>(held.out.mutable_data())};
    return held;
}

// Where the rows of a check fall outside its count, what the IndexError says.
// Rows are checked without the interpreter lock: a batch's are long.
std::optional<std::string> rows_fault(std::span<const int64_t> rows, int64_t num_rows,
                                      const std::string& what, const std::string& outside) {
    // The result is a position in rows, negative when all of them are in range. The message gives
    // both the value and the position, as in "gather 1: row 7 (at 3) is outside a table of 5
    // rows".
    const int64_t bad = gathers::first_row_outside(rows, num_rows);
    if (bad < 0) {
        return std::nullopt;
    }
    return what + std::to_string(rows[static_cast<size_t>(bad)]) + " (at " + std::to_string(bad) +
           ") " + outside;
}

std::optional<std::string> gather_fault(const HeldGather& held, size_t position) {
    const gathers::RowGather& gather = held.gather;
    return rows_fault(gather.rows, gather.num_rows, "gather " + std::to_string(position) + ": row ",
                      "is outside a table of " + std::to_string(gather.num_rows) + " rows");
}

// Reports the first faulty gather in the order of the entries. It reads spans and builds C++
// strings, no Python objects, so it can run while the interpreter lock is released.
std::optional<std::string> first_gather_fault(const std::vector<HeldGather>& held) {
    for (size_t i = 0; i < held.size(); ++i) {
        if (auto fault = gather_fault(held[i], i)) {
            return fault;
        }
    }
    return std::nullopt;
}

void gather_rows(const py::sequence& entries) {
    std::vector<HeldGather> held;
    held.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        held.push_back(checked_gather(entries[i], i));
    }
    std::optional<std::string> fault;
    {
        const py::gil_scoped_release without_interpreter_lock;
        // All gathers are scanned before the first copy, so a bad index in the last one also keeps
        // the earlier ones from being written.
        fault = first_gather_fault(held);
        if (!fault) {
            for (const HeldGather& one : held) {
                gathers::copy_rows(one.gather);
            }
        }
    }
    // The fault leaves the block as text, and the exception is thrown once the lock is held again.
    // The module's exception translation hands py::index_error on to the binding layer, which
    // raises IndexError.
    if (fault) {
        throw py::index_error(*fault);
    }
}

// One (source, out) copy of a call, its arrays held like a gather's.
struct HeldCopy {
    py::array source;
    py::array out;
    // Both pointers lead into the buffers of the arrays above. bytes is taken from out and fits
    // the source too, since dtype and shape have been found equal by then.
    const std::byte* from = nullptr;
    std::byte* to = nullptr;
    size_t bytes = 0;
};

HeldCopy checked_copy(const py::handle& entry, size_t position) {
    const auto pair = py::reinterpret_borrow<py::tuple>(entry);
    const std::string which = "copy " + std::to_string(position);
    if (pair.size() != 2) {
        throw std::invalid_argument(which + " is not a (source, out) pair");
    }
    HeldCopy held{pair[0].cast<py::array>(), pair[1].cast<py::array>()};
    const py::array& source = held.source;
    const py::array& out = held.out;
    if (!c_contiguous(source) || !c_contiguous(out) || !out.writeable()) {
        throw std::invalid_argument(which +
                                    ": the source and out must be C-contiguous, out writeable");
    }
    if (!source.dtype().equal(out.dtype()) || source.dtype().attr("hasobject").cast<bool>()) {
        throw std::invalid_argument(which + ": out must have the source's dtype, not object");
    }
    // No axis depends on a row count here, so the comparison starts at axis 0. Two 0-d arrays have
    // no axis to compare and pass, which copies their single item.
    bool same_shape = source.ndim() == out.ndim();
    for (py::ssize_t axis = 0; same_shape && axis < source.ndim(); ++axis) {
        same_shape = source.shape(axis) == out.shape(axis);
    }
    if (!same_shape) {
        throw std::invalid_argument(which + ": out must have the source's shape");
    }
    held.from = static_cast<const std::byte*>(held.source.data());
    held.to = static_cast<std::byte*>(held.out.mutable_data());
    held.bytes = static_cast<size_t>(held.out.nbytes());
    return held;
}

// The ages of one node type: its date columns, then its own time (from a
// gather of the same call, so read only after the gathers ran).
struct HeldAges {
    py::array seed_time;
    py::array subgraph;
    // Without dates, out has no date columns; without own_time, it lacks the last column for it.
    std::optional<py::array> dates;
    py::array rows;
    // The value that marks a missing date in dates; the age computed from it is NaN.
    int64_t null;
    std::optional<py::array> own_time;
    py::array out;
};

// The span does not keep the array alive: whoever calls this must hold the array for as long as
// the span is read.
std::span<const int64_t> int64_values(const py::array& array, const char* name) {
    if (array.ndim() != 1 || !array.dtype().equal(py::dtype::of<int64_t>()) ||
        !c_contiguous(array)) {
        throw std::invalid_argument(std::string(name) + " must be a contiguous 1-D int64 array");
    }
    return {static_cast<const int64_t*>(array.data()), static_cast<size_t>(array.shape(0))};
}

void check_age_out(const py::array& out, size_t num_nodes, py::ssize_t width) {
    // An entry with neither dates nor own_time has a width of 0 and is refused by the test for at
    // least one column, as there would be nothing to write.
    if (out.ndim() != 2 || !out.dtype().equal(py::dtype::of<float>()) || !c_contiguous(out) ||
        !out.writeable() || out.shape(1) < 1) {
        throw std::invalid_argument("out must be a writeable C-contiguous 2-D float32 array");
    }
    if (out.shape(0) != static_cast<py::ssize_t>(num_nodes) || out.shape(1) != width) {
        throw std::invalid_argument(
            "out must have one row per node and a column per date, then one for the own time");
    }
}

std::optional<py::array> array_or_none(const py::handle& value) {
    if (value.is_none()) {
        return std::nullopt;
    }
    return value.cast<py::array>();
}

// Takes the tuple apart and holds its arrays; checked_ages looks at their dtypes and shapes
// afterwards. null must be an integer even when dates is None, because it is cast in either case.
HeldAges held_ages(const py::handle& entry, size_t position) {
    const auto values = py::reinterpret_borrow<py::tuple>(entry);
    if (values.size() != 7) {
        throw std::invalid_argument(
            "ages " + std::to_string(position) +
            " is not a (seed_time, subgraph, dates, rows, null, own_time, out) tuple");
    }
    return {values[0].cast<py::array>(), values[1].cast<py::array>(), array_or_none(values[2]),
            values[3].cast<py::array>(), values[4].cast<int64_t>(),   array_or_none(values[5]),
            values[6].cast<py::array>()};
}

// An ages entry checked, on the memory its HeldAges holds: what write_ages needs.
struct AgesWork {
    std::span<const int64_t> seed_time;
    // For each node, the index of its seed in seed_time.
    std::span<const int64_t> subgraph;
    std::optional<gathers::DateTable> dates;
    std::span<const int64_t> rows;
    std::optional<std::span<const int64_t>> own_time;
    float* out;
    // The number of columns of out, and so also the step in floats from one row to the next.
    size_t width;
};

std::optional<gathers::DateTable> checked_dates(const HeldAges& held) {
    if (!held.dates) {
        return std::nullopt;
    }
    const py::array& dates = *held.dates;
    if (dates.ndim() != 2 || !dates.dtype().equal(py::dtype::of<int64_t>()) ||
        !c_contiguous(dates)) {
        throw std::invalid_argument("dates must be a contiguous 2-D int64 array");
    }
    return gathers::DateTable{static_cast<const int64_t*>(dates.data()), dates.shape(0),
                              static_cast<size_t>(dates.shape(1)), held.null};
}

// The result views the memory of held's arrays, so held has to outlive it. The reference is not
// const because mutable_data() needs a mutable array.
AgesWork checked_ages(HeldAges& held) {
    const auto seeds = int64_values(held.seed_time, "seed_time");
    const auto subgraph = int64_values(held.subgraph, "subgraph");
    const auto rows = int64_values(held.rows, "rows");
    std::optional<std::span<const int64_t>> own_time;
    if (held.own_time) {
        own_time = int64_values(*held.own_time, "own_time");
    }
    const auto dates = checked_dates(held);
    const size_t nodes = subgraph.size();
    // rows needs one entry per node even when dates is None and its values go unread.
    if (rows.size() != nodes || (own_time && own_time->size() != nodes)) {
        throw std::invalid_argument("subgraph, rows and own_time must have one row per node");
    }
    // Dates with 3 columns and an own time make 4 columns, an own time alone makes 1. out must
    // match this exactly, so no column is left unwritten.
    const size_t width = (dates ? dates->width : 0) + (own_time ? 1 : 0);
    check_age_out(held.out, nodes, static_cast<py::ssize_t>(width));
    return {seeds, subgraph, dates, rows, own_time, static_cast<float*>(held.out.mutable_data()),
            width};
}

// Scans rows against the dates and subgraph against the seeds; without dates the values of rows do
// not matter. Both are read before the gathers of the same call run, so their values must be
// complete when the call starts. own_time is not read here and may still be waiting for its
// gather.
std::optional<std::string> ages_fault(const AgesWork& work) {
    if (work.dates) {
        if (auto fault = rows_fault(
                work.rows, work.dates->num_rows, "row ",
                "is outside dates of " + std::to_string(work.dates->num_rows) + " rows")) {
            return fault;
        }
    }
    const auto seeds = static_cast<int64_t>(work.seed_time.size());
    return rows_fault(work.subgraph, seeds, "subgraph ",
                      "is not one of the " + std::to_string(seeds) + " seeds");
}

void write_ages(const AgesWork& work) {
    if (work.dates) {
        gathers::write_date_ages(work.seed_time, work.subgraph, *work.dates, work.rows, work.out,
                                 work.width);
    }
    // The own time goes into the last column. With 3 date columns the width is 4, so the pointer
    // starts at float 3 and the rows that follow lie at 7, 11 and so on.
    if (work.own_time) {
        gathers::write_own_time_ages(work.seed_time, work.subgraph, *work.own_time,
                                     work.out + (work.width - 1), work.width);
    }
}

// Checks nothing itself: it relies on the scans for faults having passed, and it touches no Python
// object, as it runs without the interpreter lock.
void write_batch(const std::vector<HeldGather>& held_gathers,
                 const std::vector<HeldCopy>& held_copies, const std::vector<AgesWork>& ages) {
    for (const HeldGather& one : held_gathers) {
        gathers::copy_rows(one.gather);
    }
    for (const HeldCopy& one : held_copies) {
        // An empty array may come with a null pointer, which memcpy must not be given even for
        // zero bytes.
        if (one.bytes != 0) {
            std::memcpy(one.to, one.from, one.bytes);
        }
    }
    for (const AgesWork& one : ages) {
        write_ages(one);
    }
}

void fill_batch(const py::sequence& gather_entries, const py::sequence& copy_entries,
                const py::sequence& age_entries) {
    std::vector<HeldGather> held_gathers;
    held_gathers.reserve(gather_entries.size());
    for (size_t i = 0; i < gather_entries.size(); ++i) {
        held_gathers.push_back(checked_gather(gather_entries[i], i));
    }
    std::vector<HeldCopy> held_copies;
    held_copies.reserve(copy_entries.size());
    for (size_t i = 0; i < copy_entries.size(); ++i) {
        held_copies.push_back(checked_copy(copy_entries[i], i));
    }
    // The arrays are held in one vector and the spans on them in another; both last until the
    // function returns, so the memory outlives the block without the lock.
    std::vector<HeldAges> held_age_arrays;
    std::vector<AgesWork> ages;
    held_age_arrays.reserve(age_entries.size());
    ages.reserve(age_entries.size());
    for (size_t i = 0; i < age_entries.size(); ++i) {
        held_age_arrays.push_back(held_ages(age_entries[i], i));
        // An own_time that is the out of a gather in this call has not been filled yet. That does
        // no harm here, because this step looks at its dtype and shape and not at its values.
        ages.push_back(checked_ages(held_age_arrays.back()));
    }
    std::optional<std::string> fault;
    {
        const py::gil_scoped_release without_interpreter_lock;
        // The gathers are scanned first, then the ages in their order, so when several entries are
        // faulty the error names the earliest in that sequence. The copies have no indices and
        // need no scan.
        fault = first_gather_fault(held_gathers);
        for (size_t i = 0; !fault && i < ages.size(); ++i) {
            fault = ages_fault(ages[i]);
        }
        if (!fault) {
            write_batch(held_gathers, held_copies, ages);
        }
    }
    if (fault) {
        throw py::index_error(*fault);
    }
}

// out is taken by value because mutable_data() is not const; this copies the reference and not the
// data, so the ages land in the caller's array.
void own_time_ages(const py::array& seed_time, const py::array& subgraph, const py::array& own_time,
                   py::array out) {
    const auto seeds = int64_values(seed_time, "seed_time");
    const auto of = int64_values(subgraph, "subgraph");
    const auto times = int64_values(own_time, "own_time");
    if (out.ndim() != 2 || !out.dtype().equal(py::dtype::of<float>()) || !c_contiguous(out) ||
        !out.writeable() || out.shape(1) < 1) {
        throw std::invalid_argument("out must be a writeable C-contiguous 2-D float32 array");
    }
    // The number of columns is not compared with anything: out may also have columns for dates,
    // which this function leaves as they are.
    if (of.size() != times.size() || out.shape(0) != static_cast<py::ssize_t>(times.size())) {
        throw std::invalid_argument("subgraph, own_time and out must have one row per node");
    }
    if (auto fault = rows_fault(of, static_cast<int64_t>(seeds.size()), "subgraph ",
                                "is not one of the " + std::to_string(seeds.size()) + " seeds")) {
        throw py::index_error(*fault);
    }
    const auto width = static_cast<size_t>(out.shape(1));
    // With 3 columns this points at float 2, and stepping by the width reaches 5, 8 and so on, the
    // last item of each row.
    float* const last_column = static_cast<float*>(out.mutable_data()) + (width - 1);
    // Released after the last use of a Python object and taken back on return. The parameter out
    // is destroyed after this local, so its reference is dropped with the lock held.
    const py::gil_scoped_release without_interpreter_lock;
    gathers::write_own_time_ages(seeds, of, times, last_column, width);
}

// The first (check, position) of checks, each a (rows, num_rows), whose rows
// fall outside 0 .. num_rows - 1, or None; the scan lets go of the lock.
py::object first_rows_outside(const py::sequence& checks) {
    std::vector<std::pair<std::span<const int64_t>, int64_t>> scans;
    // The spans in scans own nothing, and cast may have created the array behind one of them, so
    // the arrays are kept here until the scan is over.
    std::vector<py::array> held;
    scans.reserve(checks.size());
    held.reserve(checks.size());
    for (size_t i = 0; i < checks.size(); ++i) {
        const auto pair = py::reinterpret_borrow<py::tuple>(checks[i]);
        if (pair.size() != 2) {
            throw std::invalid_argument("check " + std::to_string(i) +
                                        " is not a (rows, num_rows) pair");
        }
        held.push_back(pair[0].cast<py::array>());
        scans.emplace_back(int64_values(held.back(), "rows"), pair[1].cast<int64_t>());
    }
    std::optional<std::pair<size_t, int64_t>> found;
    {
        const py::gil_scoped_release without_interpreter_lock;
        // The checks are scanned in order and the first fault ends the loop. For ([0, 2], 3) and
        // ([1, 5], 4) the first passes, and row 5 at position 1 of the second gives (1, 1). With
        // no checks the result is None.
        for (size_t i = 0; !found && i < scans.size(); ++i) {
            if (const int64_t bad = gathers::first_row_outside(scans[i].first, scans[i].second);
                bad >= 0) {
                found.emplace(i, bad);
            }
        }
    }
    if (!found) {
        return py::none();
    }
    return py::make_tuple(found->first, found->second);
}

}  // namespace

// The lists of entries are bound as plain sequences, so the binding layer does not look inside
// them; the functions check each entry themselves and can name its position in the error.
void register_gather_rows(py::module_& module) {
    module.def("gather_rows", &gather_rows, py::arg("gathers"),
               "For each (table, rows, out): out[i] = table[rows[i]], without the interpreter "
               "lock. The table and out are C-contiguous arrays of one dtype (not object), rows "
               "a contiguous int64 array of rows in the table.");
    module.def("own_time_ages", &own_time_ages, py::arg("seed_time"), py::arg("subgraph"),
               py::arg("own_time"), py::arg("out"),
               "out[:, -1] = seed_time[subgraph] - own_time, exact in int64 and rounded once to "
               "float32 (also where the difference leaves int64), without the interpreter lock.");
    module.def("first_rows_outside", &first_rows_outside, py::arg("checks"),
               "For checks of (rows, num_rows), rows contiguous int64: the first (check, "
               "position) whose row lies outside 0 .. num_rows - 1, or None; without the "
               "interpreter lock while it scans.");
    module.def("fill_batch", &fill_batch, py::arg("gathers"), py::arg("copies"), py::arg("ages"),
               "A batch's arrays in one call without the interpreter lock: the gathers as "
               "gather_rows, then each (source, out) copied, then each (seed_time, subgraph, "
               "dates, rows, null, own_time, out) of ages: out[:, j] = seed_time[subgraph] - "
               "dates[rows, j] (NaN where null), out[:, -1] = seed_time[subgraph] - own_time, "
               "as own_time_ages; dates or own_time may be None.");
}

}  // namespace sorvane
