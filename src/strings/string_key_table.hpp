// StringKeyTable: the rows of a table by their string key, and the join of a
// column of foreign keys against them.
//
// Contract: built from a column of n primary keys, row i holding keys[i]; the
// column must outlive the table. A key that repeats an earlier row's key is
// not entered: the table answers with the earliest row of each key, and
// first_repeat() names the first row (in row order) whose key an earlier row
// holds, with the row that holds it first. lookup() writes for each string
// of a query column the row whose key equals it, or -1 where no row's does;
// strings are equal when their UTF-8 bytes are (StringColumn), whatever the
// layout of either column. Building and looking up run in chunks that a
// StopCheck may stop (chunked_work.hpp); a stopped lookup leaves `found`
// partly written, a stopped build throws out of the constructor.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "strings/chunked_work.hpp"
#include "strings/string_column.hpp"

namespace sorvane::strings {

struct KeyRepeat {
    int64_t row;      // the first row whose key an earlier row holds
    int64_t earlier;  // the first row that holds it
};

class StringKeyTable {
public:
    StringKeyTable(const StringColumn& keys, int threads, StopCheck& stop);

    [[nodiscard]] int64_t size() const { return keys_.size(); }
    [[nodiscard]] std::optional<KeyRepeat> first_repeat() const { return first_repeat_; }

    // found[i]: the row whose key is query's string i, -1 where none is;
    // `found` holds query.size() entries.
    void lookup(const StringColumn& query, std::span<int64_t> found, int threads,
                StopCheck& stop) const;

private:
    // A key's hash and row; row -1: an empty slot.
    struct Slot {
        uint64_t hash;
        int64_t row;
    };

    [[nodiscard]] size_t home_of(uint64_t hash) const {
        return static_cast<size_t>(hash >> shift_);
    }
    [[nodiscard]] size_t next_of(size_t slot) const { return (slot + 1) & (slots_.size() - 1); }

    void insert(int64_t row, uint64_t hash, std::string& mine, std::string& theirs);
    void lookup_chunk(const StringColumn& query, int64_t begin, int64_t end, int64_t* found) const;

    // Slots in memory of their own: a table of tens of megabytes, read at
    // random, asks for huge pages, so that its reads do not also miss in the
    // address translation.
    class Slots {
    public:
        explicit Slots(size_t count);
        [[nodiscard]] size_t size() const { return count_; }
        Slot& operator[](size_t i) { return slots_.get()[i]; }
        const Slot& operator[](size_t i) const { return slots_.get()[i]; }

    private:
        struct Free {
            void operator()(Slot* slots) const;
        };
        size_t count_;
        std::unique_ptr<Slot[], Free> slots_;
    };

    StringColumn keys_;
    Slots slots_;
    int shift_ = 64;  // a hash's top bits pick its home slot
    std::optional<KeyRepeat> first_repeat_;
};

}  // namespace sorvane::strings
