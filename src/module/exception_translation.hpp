// Which Python exception each C++ exception that leaves __init__ or sample
// becomes: the one place that decides it. The core and the argument checks
// throw standard exceptions only (see base/errors.hpp and argument_errors.hpp).
#pragma once

namespace sorvane {

// Registers the translation for the functions of this module; run once, while
// the module is initialised.
void register_exception_translation();

}  // namespace sorvane
