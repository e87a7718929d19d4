/*
 * Binds to Python a table that finds rows by string key, and two functions that write strings out
 * as UTF-8 bytes with offsets. String columns enter through ColumnRef, which checks their form and
 * holds the arrays while the core in strings/ reads their memory. The entry points that run the
 * core's passes share one order: convert and check the arguments and allocate under the
 * interpreter lock, then release it for the threaded pass. SignalCheck takes the lock back for a
 * moment to run pending signal handlers. Output is written in two passes, since the byte array can
 * be sized only once the offsets are known.
 */
#include "module/string_keys_class.hpp"

#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/numpy.h>

#include "module/signal_check.hpp"
#include "strings/composite_keys.hpp"
#include "strings/string_key_table.hpp"
#include "strings/utf8_conversion.hpp"

namespace sorvane {

namespace py = pybind11;

namespace {

// A column of strings read in place, with the arrays that hold its memory:
// (bytes, offsets), a unicode array, or (Arrow string views, their buffers).
class ColumnRef {
public:
    // Tells the three forms apart by type: a tuple whose second item is a Python list holds string
    // views, any other pair is bytes and offsets, and what is no tuple must become a unicode
    // array. Offsets given as a plain list would therefore be taken for view buffers.
    static ColumnRef from_python(const py::object& value) {
        if (py::isinstance<py::tuple>(value)) {
            const auto pair = value.cast<py::tuple>();
            if (pair.size() != 2) {
                throw std::invalid_argument("a string column is (bytes, offsets)");
            }
            if (py::isinstance<py::list>(pair[1])) {
                return from_views(pair[0], pair[1].cast<py::list>());
            }
            // Without the forcecast flag, ensure() makes only safe conversions: int32 offsets are
            // widened into a new array, while float offsets give a null result, which the check
            // below turns into an exception.
            auto data = py::array_t<uint8_t, py::array::c_style>::ensure(pair[0]);
            auto offsets = py::array_t<int64_t, py::array::c_style>::ensure(pair[1]);
            if (!data || !offsets || data.ndim() != 1 || offsets.ndim() != 1) {
                throw std::invalid_argument("a string column's bytes and offsets are 1-D arrays");
            }
            const strings::StringColumn column =
                strings::StringColumn::utf8({data.data(), static_cast<size_t>(data.size())},
                                            {offsets.data(), static_cast<size_t>(offsets.size())});
            // The owners are the converted arrays, not the caller's objects: when ensure() had to
            // make a copy, nothing else keeps alive the memory the column points to.
            return ColumnRef(column, {data, offsets});
        }
        const auto array = py::array::ensure(value);
        // The core reads the code units as consecutive native 32-bit values, so a big-endian array
        // or a strided slice such as a[::2] is refused here.
        if (!array || array.ndim() != 1 || array.dtype().kind() != 'U' ||
            array.dtype().byteorder() == '>' || !(array.flags() & py::array::c_style)) {
            throw std::invalid_argument(
                "a string column is (bytes, offsets) or a 1-D C-contiguous native unicode array");
        }
        // NumPy stores each character in 4 bytes: dtype U5 has an itemsize of 20, so width is 5
        // and 3 rows span 15 code units. The row count is passed on its own because a width of 0
        // would leave nothing to derive it from.
        const auto width = static_cast<int64_t>(array.itemsize() / 4);
        const strings::StringColumn column = strings::StringColumn::ucs4(
            {static_cast<const uint32_t*>(array.data()), static_cast<size_t>(array.size() * width)},
            array.size(), width);
        return ColumnRef(column, {array, py::none()});
    }

    // Moved only: the column of views reads the list of buffers this holds.
    ColumnRef(const ColumnRef&) = delete;
    ColumnRef& operator=(const ColumnRef&) = delete;
    ColumnRef(ColumnRef&&) = default;
    ColumnRef& operator=(ColumnRef&&) = default;
    ~ColumnRef() = default;

    // The column points into memory held by this object, so a copy of it must not outlive the
    // ColumnRef.
    [[nodiscard]] const strings::StringColumn& column() const { return column_; }

private:
    ColumnRef(const strings::StringColumn& column, std::pair<py::object, py::object> owners)
        : column_(column), owners_(std::move(owners)) {}

    // Arrow string views (16 bytes each, as uint8) and their data buffers.
    static ColumnRef from_views(const py::handle& views_value, const py::list& buffer_values) {
        auto views = py::array_t<uint8_t, py::array::c_style>::ensure(views_value);
        if (!views || views.ndim() != 1) {
            throw std::invalid_argument("string views are a 1-D uint8 array");
        }
        py::list held;
        std::vector<const uint8_t*> buffers;
        std::vector<int64_t> sizes;
        for (const py::handle value : buffer_values) {
            auto buffer = py::array_t<uint8_t, py::array::c_style>::ensure(value);
            if (!buffer || buffer.ndim() != 1) {
                throw std::invalid_argument("string view buffers are 1-D uint8 arrays");
            }
            // Each converted buffer goes into the list as it is read, because the raw pointer
            // stored next does not keep its array alive.
            held.append(buffer);
            buffers.push_back(buffer.data());
            sizes.push_back(buffer.size());
        }
        // Built only after the loop: push_back may reallocate the table of pointers, which the
        // column goes on reading.
        const strings::StringColumn column = strings::StringColumn::views(
            {views.data(), static_cast<size_t>(views.size())}, buffers, sizes);
        ColumnRef ref(column, {views, held});
        ref.buffers_ = std::move(buffers);  // keeps its memory, which the column reads
        return ref;
    }

    strings::StringColumn column_;
    std::pair<py::object, py::object> owners_;
    // Filled only for string views. Moving the vector keeps its heap block, so the column's
    // pointer into it stays valid when a ColumnRef is moved.
    std::vector<const uint8_t*> buffers_;
};

// Called while the interpreter lock is still held, before any work starts; pybind11 turns the
// invalid_argument into a ValueError.
int checked_threads(int threads) {
    if (threads < 1) {
        throw std::invalid_argument("threads must be at least 1");
    }
    return threads;
}

class StringKeys {
public:
    StringKeys(const py::object& keys, int threads, bool handles_signals)
        : keys_(ColumnRef::from_python(keys)) {
        SignalCheck stop(handles_signals);
        const int workers = checked_threads(threads);
        // From here on no Python object may be touched. If a signal handler raises during the
        // build, the exception leaves the constructor and no StringKeys object comes to exist.
        const py::gil_scoped_release without_interpreter_lock;
        table_.emplace(keys_.column(), workers, stop);
    }

    // The table can be dereferenced unchecked, as the constructor either fills it or throws. For
    // the keys a, b, a the result is (2, 0).
    [[nodiscard]] py::object first_repeat() const {
        const std::optional<strings::KeyRepeat> repeat = table_->first_repeat();
        if (!repeat) {
            return py::none();
        }
        return py::make_tuple(repeat->row, repeat->earlier);
    }

    [[nodiscard]] py::array_t<int64_t> lookup(const py::object& query_value, int threads,
                                              bool handles_signals) const {
        const ColumnRef query = ColumnRef::from_python(query_value);
        // One slot per query row, allocated while the lock is held; the pass then writes through
        // the plain span without touching the Python object.
        py::array_t<int64_t> found(query.column().size());
        const std::span<int64_t> out(found.mutable_data(), static_cast<size_t>(found.size()));
        SignalCheck stop(handles_signals);
        const int workers = checked_threads(threads);
        // Declared last and so destroyed first: the lock is back before `query` drops its
        // references to Python arrays, also when the lookup throws.
        const py::gil_scoped_release without_interpreter_lock;
        table_->lookup(query.column(), out, workers, stop);
        return found;
    }

private:
    // Declared before the table built from its column, so it is constructed first and destroyed
    // last.
    ColumnRef keys_;
    std::optional<strings::StringKeyTable> table_;
};

// The (UTF-8 bytes, int64 offsets) of written-out strings, made by `offsets`
// and then `write`, each without the interpreter lock.
template <typename Offsets, typename Write>
py::tuple written_strings(int64_t count, Offsets&& offsets, Write&& write) {
    // String i occupies the bytes from offsets[i] up to offsets[i + 1], hence the extra entry:
    // "ab", "" and "c" give 0, 2, 2, 3. With no rows there is still one entry, so back() below is
    // valid.
    py::array_t<int64_t> offset_array(count + 1);
    const std::span<int64_t> offset_span(offset_array.mutable_data(),
                                         static_cast<size_t>(offset_array.size()));
    {
        const py::gil_scoped_release without_interpreter_lock;
        offsets(offset_span);
    }
    // The last offset is the total number of bytes. Allocating the array needs the interpreter
    // lock, which is why the two passes release it separately.
    py::array_t<uint8_t> data(offset_span.back());
    {
        const py::gil_scoped_release without_interpreter_lock;
        write(std::span<const int64_t>(offset_span),
              std::span<uint8_t>(data.mutable_data(), static_cast<size_t>(data.size())));
    }
    return py::make_tuple(data, offset_array);
}

py::tuple utf8_of_unicode(const py::object& values, int threads, bool handles_signals) {
    const ColumnRef source = ColumnRef::from_python(values);
    const strings::StringColumn& column = source.column();
    SignalCheck stop(handles_signals);
    const int workers = checked_threads(threads);
    // The lambdas capture by reference, which holds because written_strings runs both before it
    // returns, while `source` still owns the memory.
    return written_strings(
        column.size(),
        [&](std::span<int64_t> offsets) { strings::utf8_offsets(column, offsets, workers, stop); },
        [&](std::span<const int64_t> offsets, std::span<uint8_t> data) {
            strings::write_utf8(column, offsets, data, workers, stop);
        });
}

py::tuple encode_composite_keys(const py::list& part_values, int threads, bool handles_signals) {
    std::vector<ColumnRef> columns;
    std::vector<py::array_t<int64_t>> integers;
    // Room for every part up front, so that no later push_back moves the elements that earlier
    // parts were made from.
    columns.reserve(part_values.size());
    integers.reserve(part_values.size());
    std::vector<strings::KeyPart> parts;
    for (const py::handle value : part_values) {
        const auto pair = value.cast<py::tuple>();
        // The size counts UTF-8 bytes, so a tag is a single ASCII character; a letter such as é
        // takes two bytes and is refused.
        if (pair.size() != 2 || pair[0].cast<std::string>().size() != 1) {
            throw std::invalid_argument("a composite key part is (tag, column)");
        }
        const auto tag = pair[0].cast<std::string>();
        const py::object column = pair[1];
        // Only signed integer arrays take this branch. An unsigned or float array falls through to
        // ColumnRef, which rejects it as no string column.
        if (py::isinstance<py::array>(column) && column.cast<py::array>().dtype().kind() == 'i') {
            auto values = py::array_t<int64_t, py::array::c_style>::ensure(column);
            if (!values || values.ndim() != 1) {
                throw std::invalid_argument("an integer key part is a 1-D int64 array");
            }
            // Keeps the converted array until both passes are done; for a narrower type such as
            // int32 it is a fresh copy with no other owner.
            integers.push_back(values);
            parts.push_back(strings::KeyPart::integers(
                tag[0], {values.data(), static_cast<size_t>(values.size())}));
        } else {
            columns.push_back(ColumnRef::from_python(column));
            parts.push_back(strings::KeyPart::strings(tag[0], columns.back().column()));
        }
    }
    const int64_t rows = strings::composite_rows(parts);
    SignalCheck stop(handles_signals);
    const int workers = checked_threads(threads);
    return written_strings(
        rows,
        [&](std::span<int64_t> offsets) {
            strings::composite_offsets(parts, offsets, workers, stop);
        },
        [&](std::span<const int64_t> offsets, std::span<uint8_t> data) {
            strings::write_composite(parts, offsets, data, workers, stop);
        });
}

constexpr const char* string_keys_docstring =
    "The rows of a table by their string keys: StringKeys(keys, threads, handles_signals), "
    "keys a (bytes, offsets) pair or a NumPy unicode array. first_repeat() gives (row, "
    "earlier) for the first row whose key an earlier row holds, or None; lookup(query, "
    "threads, handles_signals) the row of each query string, -1 where no row has it. Private "
    "to sorvane_data.";

}  // namespace

void register_string_keys(py::module_& module) {
    // module_local keeps the binding private to this extension module, so another module can
    // register the same C++ type without a clash.
    py::class_<StringKeys>(module, "StringKeys", py::module_local(), string_keys_docstring)
        .def(py::init<const py::object&, int, bool>(), py::arg("keys"), py::arg("threads"),
             py::arg("handles_signals"))
        .def("first_repeat", &StringKeys::first_repeat)
        .def("lookup", &StringKeys::lookup, py::arg("query"), py::arg("threads"),
             py::arg("handles_signals"));
    module.def("utf8_of_unicode", &utf8_of_unicode, py::arg("values"), py::arg("threads"),
               py::arg("handles_signals"),
               "A NumPy unicode array's strings as (UTF-8 bytes, int64 offsets). Private to "
               "sorvane_data.");
    module.def("encode_composite_keys", &encode_composite_keys, py::arg("parts"),
               py::arg("threads"), py::arg("handles_signals"),
               "The composite keys of parts [(tag, int64 array or string column), ...], one "
               "string per row, as (UTF-8 bytes, int64 offsets). Private to sorvane_data.");
}

}  // namespace sorvane
