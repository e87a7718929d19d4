// BlockPool: the memory of the sampler's past results, kept for its next
// calls. A long result list hands its block to its NumPy array; when the array
// is gone the block comes back here instead of going back to the allocator,
// so the next call writes into pages that are already mapped rather than
// having the kernel fault in and zero fresh ones. The sampler owns the pool;
// every handed-out block keeps the pool's shelf alive, so blocks can come back
// after the sampler is gone (and are then simply freed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "base/large_blocks.hpp"

namespace sorvane {

// Frees a block of `bytes` the way large_blocks.hpp made it.
struct BlockDeleter {
    size_t bytes = 0;
    void operator()(int64_t* data) const noexcept { free_block(data, bytes); }
};

// A block of values, which knows its own size to be freed.
using Int64Block = std::unique_ptr<int64_t[], BlockDeleter>;

// A block and how many values it has room for.
struct SizedBlock {
    Int64Block block;
    size_t capacity = 0;
};

// The blocks waiting for a next call, shared by the sampler's pool and by
// every block handed out from it.
//
// What protects it: a block comes back when the last reference to its array
// goes, on whichever thread drops it. In the interpreter the module is built
// for, that thread holds the interpreter lock, which keeps it apart from the
// sampler's own calls; but a call runs Python code in its middle (a window
// row), where other threads may run and drop results, and nothing in this
// plain C++ should rest on a lock it cannot see. So the shelf has a mutex of
// its own. It is held only for a few vector operations and frees, never while
// calling out to anything that could take the interpreter lock, so no lock
// order exists that could deadlock with it. The shelf itself lives as long as
// the sampler's pool or any block out (an atomic count), so the last block to
// come back may be the one that destroys it, on any thread, and none finds it
// gone.
class BlockShelf {
public:
    // The smallest block that holds between `at_least` and `at_most` values,
    // or an empty one.
    [[nodiscard]] SizedBlock take(size_t at_least, size_t at_most);
    // Keeps a returned block while the sampler lives and the shelf stays
    // within its bound; frees it otherwise.
    void give_back(SizedBlock returned) noexcept;
    // Counts a block handed out in the call in progress.
    void count_handed_out(size_t capacity) noexcept;
    // The end of a call: the bound becomes what this call or the one before
    // it handed out, whichever is more, and blocks above it are freed.
    void end_call() noexcept;
    // The sampler is gone: free the kept blocks, and every one returned later.
    void close() noexcept;

private:
    std::mutex mutex_;
    std::vector<SizedBlock> kept_;
    size_t kept_values_ = 0;
    size_t handed_this_call_ = 0;
    size_t handed_last_call_ = 0;
    size_t bound_ = 0;  // values: at most what one of the last two calls handed out
    bool open_ = true;
};

// A result's block: it gives itself back to the shelf it came from when
// destroyed, which is when its array is gone.
class ResultBlock {
public:
    ResultBlock(SizedBlock block, std::shared_ptr<BlockShelf> shelf)
        : block_(std::move(block)), shelf_(std::move(shelf)) {}
    ~ResultBlock() { shelf_->give_back(std::move(block_)); }
    ResultBlock(const ResultBlock&) = delete;
    ResultBlock& operator=(const ResultBlock&) = delete;

    [[nodiscard]] int64_t* data() const { return block_.block.get(); }

private:
    SizedBlock block_;
    std::shared_ptr<BlockShelf> shelf_;
};

// The sampler's side: it hands blocks out and takes pooled ones for the next
// call's lists; destroying it closes the shelf, while the blocks still out
// keep it alive until they are back.
class BlockPool {
public:
    BlockPool() : shelf_(std::make_shared<BlockShelf>()) {}
    ~BlockPool() {
        if (shelf_) {
            shelf_->close();
        }
    }
    BlockPool(const BlockPool&) = delete;
    BlockPool& operator=(const BlockPool&) = delete;
    BlockPool(BlockPool&&) noexcept = default;
    BlockPool& operator=(BlockPool&&) = delete;

    [[nodiscard]] SizedBlock take(size_t at_least, size_t at_most) {
        return shelf_->take(at_least, at_most);
    }
    [[nodiscard]] std::unique_ptr<ResultBlock> hand_out(SizedBlock block) {
        shelf_->count_handed_out(block.capacity);
        return std::make_unique<ResultBlock>(std::move(block), shelf_);
    }
    void end_call() noexcept { shelf_->end_call(); }

private:
    std::shared_ptr<BlockShelf> shelf_;
};

}  // namespace sorvane
