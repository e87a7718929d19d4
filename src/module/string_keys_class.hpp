// The package's compiled string keys, sorvane_data._native.StringKeys and
// utf8_of_unicode: the core's string key table (strings/) bound for Python.
// A column comes as a (bytes, offsets) pair of arrays, or as a NumPy unicode
// array; the work runs without the interpreter lock, on the threads asked
// for, and a Ctrl-C on the main thread ends it with KeyboardInterrupt.
#pragma once

#include <pybind11/pybind11.h>

namespace sorvane {

void register_string_keys(pybind11::module_& module);

}  // namespace sorvane
