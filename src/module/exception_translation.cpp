#include "module/exception_translation.hpp"

#include <exception>
#include <new>
#include <stdexcept>

#include <pybind11/pybind11.h>

namespace sorvane {

namespace py = pybind11;

namespace {

// The message passes unchanged. A Python error that a Python operation raised
// (error_already_set) and the binding layer's own exceptions (cast_error,
// index_error: derived from std::runtime_error, but raising their own
// classes) are left to the binding layer, which restores or raises them.
void translate(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const py::error_already_set&) {
        throw;
    } catch (const py::builtin_exception&) {
        throw;
    } catch (const std::bad_alloc& e) {
        py::set_error(PyExc_MemoryError, e.what());  // memory exhausted
    } catch (const std::out_of_range& e) {
        py::set_error(PyExc_IndexError, e.what());  // a keyed look-up found no entry
    } catch (const std::length_error& e) {
        py::set_error(PyExc_ValueError, e.what());  // a container would grow too long
    } catch (const std::invalid_argument& e) {
        py::set_error(PyExc_ValueError, e.what());
    } catch (const std::exception& e) {
        py::set_error(PyExc_RuntimeError, e.what());  // the sampler's own checks, and the rest
    }
}

}  // namespace

void register_exception_translation() { py::register_local_exception_translator(&translate); }

}  // namespace sorvane
