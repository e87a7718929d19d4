// The entry point of sorvane_data._native, the package's private compiled
// module: the core under the same adapter as sorvane, with its sampler class,
// the string keys of the package's build and the gathers of its batches.
#include <pybind11/pybind11.h>

#include "module/event_grouping_function.hpp"
#include "module/exception_translation.hpp"
#include "module/gather_function.hpp"
#include "module/package_sampler_class.hpp"
#include "module/string_keys_class.hpp"

PYBIND11_MODULE(_native, module) {
    sorvane::register_exception_translation();
    sorvane::register_package_sampler(module);
    sorvane::register_string_keys(module);
    sorvane::register_gather_rows(module);
    sorvane::register_group_events(module);
}
