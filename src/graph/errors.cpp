/*
 * Builds the messages for graph arrays that fail validation and throws each as
 * `std::runtime_error`. Callers do the checking and pass in the offending values; the functions
 * only format them and do not return.
 */
#include "graph/errors.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace sorvane {

namespace {

// Copies the view into a string, which `+` can extend.
std::string text(std::string_view piece) { return std::string(piece); }

}  // namespace

void throw_unknown_type(std::string_view key, std::string_view name) {
    throw std::runtime_error("Invalid type '" + text(key) + "' found in " + text(name) + ".");
}

// `ndim` is the number of dimensions required, not the number found: subject "seed_node" with 1
// gives "seed_node is not 1D."
void throw_wrong_ndim(std::string_view subject, int ndim) {
    throw std::runtime_error(text(subject) + " is not " + std::to_string(ndim) + "D.");
}

void throw_not_int64(std::string_view subject) {
    throw std::runtime_error(text(subject) + " must have dtype int64.");
}

// The upper limit is one less than the colptr length, since a node needs the entry after its own.
// Lengths 0 and 1 both print [0, 0), meaning no index is valid.
void throw_node_out_of_range(std::string_view key, int64_t node, int64_t colptr_size) {
    throw std::runtime_error("Node index " + std::to_string(node) + " is out of range for '" +
                             text(key) + "': its colptr has length " + std::to_string(colptr_size) +
                             ", so node indices must lie in [0, " +
                             std::to_string(std::max<int64_t>(colptr_size - 1, 0)) + ").");
}

void throw_no_timestamp(std::string_view node_type, int64_t node, int64_t size) {
    throw std::runtime_error("Node index " + std::to_string(node) + " of type '" + text(node_type) +
                             "' has no timestamp: its node_time array has length " +
                             std::to_string(size) + ".");
}

// `key` comes first among the parameters but after the range and the node in the text; the three
// int64 values before `row_size` are node, begin and end, easily swapped at a call.
void throw_bad_neighbour_range(std::string_view key, int64_t node, int64_t begin, int64_t end,
                               int64_t row_size) {
    throw std::runtime_error("Invalid neighbour range [" + std::to_string(begin) + ", " +
                             std::to_string(end) + ") of node " + std::to_string(node) +
                             " in colptr of '" + text(key) + "' (row has length " +
                             std::to_string(row_size) + ").");
}

}  // namespace sorvane
