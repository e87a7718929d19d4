// The messages of graph validation, one helper per message family so that
// every text lives in exactly one place.
#pragma once

#include <cstdint>
#include <string_view>

namespace sorvane {

// "Invalid type '<key>' found in <name>."
[[noreturn]] void throw_unknown_type(std::string_view key, std::string_view name);

// "<subject> is not <ndim>D." where the subject is "Type '<key>' in <name>" or an
// argument name.
[[noreturn]] void throw_wrong_ndim(std::string_view subject, int ndim);

// "<subject> must have dtype int64."
[[noreturn]] void throw_not_int64(std::string_view subject);

// A node index that selects no neighbour range: colptr[node + 1] does not exist.
[[noreturn]] void throw_node_out_of_range(std::string_view key, int64_t node, int64_t colptr_size);

// A node index with no timestamp in its type's node_time array.
[[noreturn]] void throw_no_timestamp(std::string_view node_type, int64_t node, int64_t size);

// colptr[v] and colptr[v + 1] must delimit a range inside row.
[[noreturn]] void throw_bad_neighbour_range(std::string_view key, int64_t node, int64_t begin,
                                           int64_t end, int64_t row_size);

}  // namespace sorvane
