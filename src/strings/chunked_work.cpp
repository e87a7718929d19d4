#include "strings/chunked_work.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

namespace sorvane::strings {

ChunkPlan::ChunkPlan(const StringColumn& column, int64_t max_strings, int64_t max_bytes) {
    const int64_t size = column.size();
    bounds_.push_back(0);
    if (column.sums_stored_bytes()) {
        // Each string's bytes counted once, in one pass.
        int64_t begin = 0;
        int64_t bytes = 0;
        for (int64_t i = 0; i < size; ++i) {
            const int64_t own = column.stored_bytes(i, i + 1);
            if (i > begin && (i - begin == max_strings || bytes + own > max_bytes)) {
                bounds_.push_back(i);
                begin = i;
                bytes = 0;
            }
            bytes += own;
        }
        if (size > 0) {
            bounds_.push_back(size);
        }
        return;
    }
    int64_t begin = 0;
    while (begin < size) {
        int64_t end = std::min(begin + max_strings, size);
        if (column.stored_bytes(begin, end) > max_bytes) {
            // The longest run from `begin` within the bytes, one string at least:
            // stored bytes grow with the end, so a halving search finds it.
            int64_t low = begin + 1;
            int64_t high = end;
            while (low < high) {
                const int64_t middle = low + (high - low + 1) / 2;
                if (column.stored_bytes(begin, middle) <= max_bytes) {
                    low = middle;
                } else {
                    high = middle - 1;
                }
            }
            end = low;
        }
        bounds_.push_back(end);
        begin = end;
    }
}

ChunkPlan::ChunkPlan(int64_t size, int64_t max_rows) {
    bounds_.push_back(0);
    for (int64_t end = std::min(max_rows, size); end <= size && end > bounds_.back();
         end = std::min(end + max_rows, size)) {
        bounds_.push_back(end);
    }
}

namespace {

// What the threads of one run share: the next chunk to take, whether to stop,
// and the first failure.
class SharedRun {
public:
    SharedRun(const ChunkPlan& plan, ChunkBody& body) : plan_(plan), body_(body) {}

    // Runs chunks until none is left or the run stops; after each one calls
    // `between` (which may throw).
    template <typename Between>
    void work(Between&& between) {
        while (!stopped_.load(std::memory_order_relaxed)) {
            const size_t chunk = next_.fetch_add(1, std::memory_order_relaxed);
            if (chunk >= plan_.count()) {
                return;
            }
            body_.run(plan_.begin(chunk), plan_.end(chunk));
            between();
        }
    }

    void fail(std::exception_ptr failure) {
        const std::scoped_lock lock(mutex_);
        if (!failure_) {
            failure_ = std::move(failure);
        }
        stopped_.store(true, std::memory_order_relaxed);
    }

    void stop() { stopped_.store(true, std::memory_order_relaxed); }

    void rethrow_failure() {
        if (failure_) {
            std::rethrow_exception(failure_);
        }
    }

private:
    const ChunkPlan& plan_;
    ChunkBody& body_;
    std::atomic<size_t> next_{0};
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::exception_ptr failure_;
};

}  // namespace

void run_chunks(const ChunkPlan& plan, int threads, StopCheck& stop, ChunkBody& body) {
    SharedRun run(plan, body);
    const size_t helpers = std::min(static_cast<size_t>(std::max(threads, 1) - 1),
                                    plan.count() > 0 ? plan.count() - 1 : 0);
    std::vector<std::jthread> others;
    others.reserve(helpers);
    try {
        for (size_t t = 0; t < helpers; ++t) {
            others.emplace_back([&run] {
                try {
                    run.work([] {});
                } catch (...) {
                    run.fail(std::current_exception());
                }
            });
        }
        run.work([&stop] { stop.check(); });
    } catch (...) {
        run.stop();
        others.clear();  // joins: no thread may outlive the run it reads
        throw;
    }
    others.clear();
    run.rethrow_failure();
}

}  // namespace sorvane::strings
