// Work over a column in chunks, on several threads, that a caller can stop.
//
// Contract: run_chunks calls body(begin, end) once for each chunk of
// ChunkPlan, from the calling thread and up to threads - 1 others, in no
// order; the chunks must not depend on one another. Between two of its own
// chunks the calling thread calls stop.check(), which may throw to end the
// work (a Ctrl-C): the other threads then finish the chunk they are in and
// take no other, and run_chunks rethrows once all have returned. An exception
// from a body ends the work the same way. A chunk is small enough (a bounded
// count of strings and of their bytes) that a stop is seen within a few
// milliseconds of work.
#pragma once

#include <cstdint>
#include <vector>

#include "strings/string_column.hpp"

namespace sorvane::strings {

// Asked between chunks whether to stop: throws to stop.
class StopCheck {
public:
    virtual void check() = 0;

protected:
    StopCheck() = default;
    StopCheck(const StopCheck&) = default;
    StopCheck& operator=(const StopCheck&) = default;
    ~StopCheck() = default;
};

// Chunk boundaries over [0, size): at most `max_strings` strings and, past
// its first string, at most `max_bytes` of their stored bytes per chunk.
class ChunkPlan {
public:
    ChunkPlan(const StringColumn& column, int64_t max_strings, int64_t max_bytes);
    // Chunks of `max_rows` rows over [0, size), for rows of bounded size.
    ChunkPlan(int64_t size, int64_t max_rows);

    [[nodiscard]] size_t count() const { return bounds_.size() - 1; }
    [[nodiscard]] int64_t begin(size_t chunk) const { return bounds_[chunk]; }
    [[nodiscard]] int64_t end(size_t chunk) const { return bounds_[chunk + 1]; }

private:
    std::vector<int64_t> bounds_;
};

// The chunk sizes of every pass over strings: a few milliseconds of work.
inline constexpr int64_t strings_per_chunk = int64_t{1} << 14;
inline constexpr int64_t bytes_per_chunk = int64_t{1} << 22;

class ChunkBody {
public:
    virtual void run(int64_t begin, int64_t end) = 0;

protected:
    ChunkBody() = default;
    ChunkBody(const ChunkBody&) = default;
    ChunkBody& operator=(const ChunkBody&) = default;
    ~ChunkBody() = default;
};

void run_chunks(const ChunkPlan& plan, int threads, StopCheck& stop, ChunkBody& body);

// run_chunks with a callable body(begin, end).
template <typename Body>
void for_each_chunk(const ChunkPlan& plan, int threads, StopCheck& stop, Body&& body) {
    class Adapter final : public ChunkBody {
    public:
        explicit Adapter(Body& body) : body_(body) {}
        void run(int64_t begin, int64_t end) override { body_(begin, end); }

    private:
        Body& body_;
    };
    Adapter adapter(body);
    run_chunks(plan, threads, stop, adapter);
}

}  // namespace sorvane::strings
