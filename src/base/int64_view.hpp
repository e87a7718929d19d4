// Int64View: a read-only run of native int64 values that something else keeps
// alive. The core reads every graph and request array through one, and checks
// each position against its length before reading.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sorvane {

class Int64View {
public:
    Int64View() = default;
    Int64View(const int64_t* data, int64_t size) : data_(data), size_(size) {}

    [[nodiscard]] std::span<const int64_t> values() const {
        return {data_, static_cast<size_t>(size_)};
    }
    [[nodiscard]] const int64_t* data() const { return data_; }
    [[nodiscard]] int64_t size() const { return size_; }
    [[nodiscard]] bool empty() const { return size_ == 0; }
    [[nodiscard]] bool contains(int64_t position) const {
        return position >= 0 && position < size_;
    }
    // Callers check the position first; see contains().
    [[nodiscard]] int64_t operator[](int64_t position) const { return data_[position]; }

private:
    const int64_t* data_ = nullptr;
    int64_t size_ = 0;
};

}  // namespace sorvane
