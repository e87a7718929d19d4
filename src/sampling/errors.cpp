/*
 * Builds the messages of a sample call's errors and throws them, so callers hold no message text.
 * Each helper ends in a throw and none returns; names passed in are copied into the message before
 * the throw, so the views need only live for the call.
 */
#include "sampling/errors.hpp"

#include <stdexcept>
#include <string>

namespace sorvane {

namespace {

// std::string has no operator+ for a string_view in C++20, so each piece becomes an owned string
// first; this also copes with views that are not null-terminated.
std::string text(std::string_view piece) { return std::string(piece); }

}  // namespace

void throw_invalid_entity_table(std::string_view entity_table) {
    throw std::runtime_error("Invalid entity table '" + text(entity_table) + "'.");
}

void throw_seed_size_mismatch() { throw std::runtime_error("'seed_node' and 'seed_time' size mismatch."); }

void throw_key_in_both(std::string_view key) {
    throw std::runtime_error(
        "'sampling_time_offsets' and 'num_neighbors' may not contain the same edge type. '" + text(key) +
        "' appears in both.");
}

void throw_window_without_timestamps(std::string_view key, std::string_view neighbour_type) {
    throw std::runtime_error("'sampling_time_offsets' contains '" + text(key) + "' but " +
                             text(neighbour_type) + " is not included in 'node_time'.");
}

void throw_offsets_shape(std::string_view key) {
    throw std::runtime_error("'sampling_time_offsets' at '" + text(key) + "' does not have shape (N, 2).");
}

void throw_unsorted_neighbourhood() { throw std::runtime_error("Found invalid non-sorted temporal neighborhood"); }

// std::out_of_range derives from std::logic_error, so a handler for std::runtime_error, which the
// other helpers throw, does not catch this one.
void throw_unknown_expanded_type(std::string_view key, std::string_view node_type) {
    throw std::out_of_range("Edge type '" + text(key) + "' expands node type '" + text(node_type) +
                            "', which is not in node_types.");
}

void throw_sample_in_progress() {
    throw std::runtime_error("NeighborSampler.sample() was called again while a call on the same sampler is running.");
}

void throw_not_initialised() {
    throw std::runtime_error("NeighborSampler.__init__() has not been called on this instance.");
}

}  // namespace sorvane
