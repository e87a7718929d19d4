// Int64List: a growable list of int64 values in one block of memory.
// Growing goes through realloc or mremap, so a large list is remapped rather
// than copied, and a finished list can hand its block over to whoever keeps
// the values afterwards: a result is written once and never copied.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <span>
#include <utility>

#include "base/block_pool.hpp"
#include "base/call_memory.hpp"
#include "base/huge_pages.hpp"

namespace sorvane {

class Int64List {
public:
    Int64List() = default;
    Int64List(const Int64List&) = delete;
    Int64List& operator=(const Int64List&) = delete;
    Int64List(Int64List&& other) noexcept
        : block_(std::move(other.block_)),
          size_(std::exchange(other.size_, 0)),
          capacity_(std::exchange(other.capacity_, 0)),
          last_size_(other.last_size_),
          handed_over_(std::exchange(other.handed_over_, false)) {}
    Int64List& operator=(Int64List&& other) noexcept {
        block_ = std::move(other.block_);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        last_size_ = other.last_size_;
        handed_over_ = std::exchange(other.handed_over_, false);
        return *this;
    }
    ~Int64List() = default;

    void push_back(int64_t value) {
        if (size_ == capacity_) {
            reallocate(capacity_ < 8 ? 8 : 2 * capacity_);
        }
        block_[size_++] = value;
    }
    // Makes room for `count` more values, for as many append() calls. Grows
    // as push_back() does, at least doubling, so that many small rooms cost
    // amortised constant time per value.
    void make_room(size_t count) {
        if (capacity_ - size_ < count) {
            reallocate(std::max({size_t{8}, 2 * capacity_, size_ + count}));
        }
    }
    // Appends within the room that make_room() made.
    void append(int64_t value) { block_[size_++] = value; }
    void reserve(size_t capacity) {
        if (capacity > capacity_) {
            reallocate(capacity);
        }
    }

    // Makes room for about `expected` values, with the slack reserve_like_last
    // gives: a block handed over from this list then fits the next call's
    // reservation when the pool offers it back.
    void reserve_about(size_t expected) { reserve(with_slack(expected)); }

    [[nodiscard]] size_t size() const { return size_; }
    [[nodiscard]] int64_t operator[](size_t i) const { return block_[i]; }
    [[nodiscard]] std::span<const int64_t> values() const { return {block_.get(), size_}; }

    // Empties the list at the end of a call, keeping its memory unless
    // keeps_too_much(), and remembers how long the call made it. Never
    // allocates.
    void clear() {
        if (!handed_over_) {
            last_size_ = size_;
        }
        handed_over_ = false;
        if (keeps_too_much(capacity_, size_)) {
            block_.reset();
            capacity_ = 0;
        }
        size_ = 0;
    }

    // Hands the values over in their block (an empty block when the list is
    // empty); the list is left empty, without memory. A block far larger
    // than the values is cut down to them and the slack a next call of the
    // same size wants (see reserve_like_last), so a result holds little
    // more than its values, yet its block, pooled, still fits that call.
    [[nodiscard]] SizedBlock release() {
        last_size_ = size_;
        handed_over_ = true;
        if (size_ == 0) {
            block_.reset();
            capacity_ = 0;
        } else if (capacity_ > size_ + size_ / 4) {
            reallocate(with_slack(size_));
        }
        size_ = 0;
        return {std::move(block_), std::exchange(capacity_, 0)};
    }

    // Makes room for as many values as the last call put in the list, and a
    // little more: a training loop asks for alike calls. A long list takes a
    // block of about that size from `pool` (the memory of a result that is
    // gone, whose pages are mapped already) before it asks the allocator,
    // whose fresh block the kernel would fault in and zero page by page.
    // Whether the last call handed its values over or had them copied, its
    // length counts, so one huge call sizes the next call's reservation only.
    void reserve_like_last(BlockPool& pool) {
        const size_t wanted = with_slack(last_size_);
        if (capacity_ >= wanted) {
            return;
        }
        if (wanted >= short_list) {
            // Half the slack is enough to take a block: should the list
            // outgrow it, it grows by realloc like any list.
            SizedBlock pooled = pool.take(last_size_ + last_size_ / 16, 2 * wanted);
            if (pooled.block) {
                block_ = std::move(pooled.block);
                capacity_ = pooled.capacity;
                return;
            }
        }
        reserve(wanted);
    }

private:
    [[nodiscard]] static size_t with_slack(size_t size) { return size + size / 8; }

    void reallocate(size_t capacity) {
        const size_t bytes = capacity * sizeof(int64_t);
        void* grown = resize_block(block_.get(), block_.get_deleter().bytes, bytes);
        (void)block_.release();
        block_.reset(static_cast<int64_t*>(grown));
        block_.get_deleter().bytes = bytes;
        capacity_ = capacity;
        advise_huge_pages();
    }

    // A list that finds no pooled block gets fresh memory, and first touching
    // it page by page costs more than writing it; a pooled block keeps the
    // advice it was given when it was allocated.
    void advise_huge_pages() const {
        sorvane::advise_huge_pages(block_.get(), capacity_ * sizeof(int64_t));
    }

    Int64Block block_;
    size_t size_ = 0;
    size_t capacity_ = 0;
    size_t last_size_ = 0;      // the length the last call left, handed over or not
    bool handed_over_ = false;  // release() ran since the last clear()
};

}  // namespace sorvane
