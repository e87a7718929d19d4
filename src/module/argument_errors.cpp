#include "module/argument_errors.hpp"

#include <stdexcept>
#include <string>

namespace sorvane {

namespace {

std::string text(std::string_view piece) { return std::string(piece); }

}  // namespace

void throw_unknown_type(std::string_view key, std::string_view name) {
    throw std::runtime_error("Invalid type '" + text(key) + "' found in " + text(name) + ".");
}

void throw_wrong_ndim(std::string_view subject, int ndim) {
    throw std::runtime_error(text(subject) + " is not " + std::to_string(ndim) + "D.");
}

void throw_not_int64(std::string_view subject) {
    throw std::runtime_error(text(subject) + " must have dtype int64.");
}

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

void throw_window_without_timestamps(std::string_view key, std::string_view neighbor_type) {
    throw std::runtime_error("'sampling_time_offsets' contains '" + text(key) + "' but " +
                             text(neighbor_type) + " is not included in 'node_time'.");
}

void throw_offsets_shape(std::string_view key) {
    throw std::runtime_error("'sampling_time_offsets' at '" + text(key) +
                             "' does not have shape (N, 2).");
}

void throw_sample_in_progress() {
    throw std::runtime_error(
        "NeighborSampler.sample() was called again while a call on the same sampler is running.");
}

void throw_not_initialised() {
    throw std::runtime_error("NeighborSampler.__init__() has not been called on this instance.");
}

}  // namespace sorvane
