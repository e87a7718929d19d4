/*
 * Turns the facts of a failed check into a message and throws it as a standard exception. The
 * `text` overloads convert names and numbers to strings, so the throwing functions can join them
 * with `+`. Nothing is checked here: a caller decides that the check failed, and control never
 * comes back to it.
 */
#include "base/errors.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace sorvane {

namespace {

// Makes an owned copy, because a `string_view` does not join to a `std::string` with `+`; the
// exception then holds its own text, independent of the caller's view.
std::string text(std::string_view piece) { return std::string(piece); }

std::string text(int64_t number) { return std::to_string(number); }

}  // namespace

void throw_invalid_entity_table(std::string_view entity_table) {
    throw std::runtime_error("Invalid entity table '" + text(entity_table) + "'.");
}

void throw_seed_size_mismatch() {
    throw std::runtime_error("'seed_node' and 'seed_time' size mismatch.");
}

void throw_key_in_both(std::string_view key) {
    throw std::runtime_error(
        "'sampling_time_offsets' and 'num_neighbors' may not contain the same edge type. '" +
        text(key) + "' appears in both.");
}

// Only the key is put in quotes; the neighbor type appears bare in the text.
void throw_window_without_timestamps(std::string_view key, std::string_view neighbor_type) {
    throw std::runtime_error("'sampling_time_offsets' contains '" + text(key) + "' but " +
                             text(neighbor_type) + " is not included in 'node_time'.");
}

void throw_offsets_shape(std::string_view key) {
    throw std::runtime_error("'sampling_time_offsets' at '" + text(key) +
                             "' does not have shape (N, 2).");
}

// `first` and `second` go in as given, without added quotes, so the caller supplies them already
// written out for display.
void throw_shared_edge_type_key(std::string_view key, std::string_view first,
                                std::string_view second) {
    throw std::invalid_argument("Edge types " + text(first) + " and " + text(second) +
                                " have the same key '" + text(key) +
                                "', so no dictionary can tell them apart: rename one of them.");
}

// A colptr of length n describes n - 1 nodes, so length 5 prints the range [0, 4). The `max` keeps
// an empty colptr at [0, 0) instead of [0, -1).
void throw_node_out_of_range(std::string_view key, int64_t node, int64_t colptr_size) {
    throw std::runtime_error("Node index " + text(node) + " is out of range for '" + text(key) +
                             "': its colptr has length " + text(colptr_size) +
                             ", so node indices must lie in [0, " +
                             text(std::max<int64_t>(colptr_size - 1, 0)) + ").");
}

// The range is printed half-open, as the code reads it: `begin` 3 and `end` 9 with `row_size` 7
// show [3, 9) against a row of length 7.
void throw_bad_neighbor_range(std::string_view key, int64_t node, int64_t begin, int64_t end,
                              int64_t row_size) {
    throw std::runtime_error("Invalid neighbour range [" + text(begin) + ", " + text(end) +
                             ") of node " + text(node) + " in colptr of '" + text(key) +
                             "' (row has length " + text(row_size) + ").");
}

void throw_no_timestamp(std::string_view node_type, int64_t node, int64_t size) {
    throw std::runtime_error("Node index " + text(node) + " of type '" + text(node_type) +
                             "' has no timestamp: its node_time array has length " + text(size) +
                             ".");
}

void throw_unsorted_neighborhood() {
    throw std::runtime_error("Found invalid non-sorted temporal neighborhood");
}

void throw_unknown_expanded_type(std::string_view key, std::string_view node_type) {
    throw std::out_of_range("Edge type '" + text(key) + "' expands node type '" + text(node_type) +
                            "', which is not in node_types.");
}

// The largest count the message allows is 2**31 - 1, which is 2147483647.
void throw_too_many_nodes() {
    throw std::length_error("A sample call cannot hold 2**31 or more nodes of one type.");
}

}  // namespace sorvane
