/*
 * Joins the arguments into a message and throws it as a standard exception, which pybind11 turns
 * into RuntimeError or, for std::invalid_argument, ValueError; the text is built before the throw,
 * so the views need only outlive the call.
 */
#include "module/argument_errors.hpp"

#include <stdexcept>
#include <string>

namespace sorvane {

namespace {

// Copies the view because operator+ on strings long had no overload for std::string_view.
std::string text(std::string_view piece) { return std::string(piece); }

}  // namespace

void throw_unknown_type(std::string_view key, std::string_view name) {
    throw std::runtime_error("Invalid type '" + text(key) + "' found in " + text(name) + ".");
}

void throw_wrong_ndim(std::string_view subject, int ndim) {
    // Subject "seed_node" with ndim 1 gives "seed_node is not 1D."
    throw std::runtime_error(text(subject) + " is not " + std::to_string(ndim) + "D.");
}

void throw_not_int64(std::string_view subject) {
    throw std::runtime_error(text(subject) + " must have dtype int64.");
}

void throw_extra_length(std::string_view key, std::string_view what, int64_t count,
                        int64_t expected) {
    throw std::invalid_argument(text(key) + ": " + text(what) + " has " + std::to_string(count) +
                                " entries, expected " + std::to_string(expected) + ".");
}

void throw_sample_in_progress() {
    throw std::runtime_error(
        "NeighborSampler.sample() was called again while a call on the same sampler is running.");
}

void throw_not_initialised() {
    throw std::runtime_error("NeighborSampler.__init__() has not been called on this instance.");
}

}  // namespace sorvane
