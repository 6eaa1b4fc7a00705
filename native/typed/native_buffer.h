// Growable arrays of fixed-width elements that live in C-allocator memory
// from the first element on, so that a finished column can be handed to a C
// caller (who releases it with free) without a copy.
//
// Capacity is capped at INT32_MAX / sizeof(T) elements: every block that
// reaches the caller is sized in signed 32-bit bytes. Growth doubles from a
// floor of 256 and clamps at the cap rather than creeping up one request at
// a time; only a need beyond the cap fails, and it fails before anything
// changes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <type_traits>

#include "core/io/errors.h"

namespace tabulo::native {

namespace TypedApi {

// malloc of `bytes` (0 asks for 1); a refusal is std::bad_alloc.
inline void* Alloc(int64_t bytes) {
  if (bytes < 0 || bytes > std::numeric_limits<int32_t>::max()) throw ArithmeticOverflowError();
  void* p = std::malloc(bytes == 0 ? 1 : static_cast<size_t>(bytes));
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

inline void Free(void* p) noexcept { std::free(p); }

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};

// a + b and a * b as signed 32-bit values, or ArithmeticOverflowError.
inline int32_t CheckedAdd(int64_t a, int64_t b) {
  const int64_t r = a + b;
  if (r > std::numeric_limits<int32_t>::max() || r < std::numeric_limits<int32_t>::min()) {
    throw ArithmeticOverflowError();
  }
  return static_cast<int32_t>(r);
}
inline int32_t CheckedMul(int64_t a, int64_t b) {
  if (a != 0 && (b > std::numeric_limits<int32_t>::max() / a || b < 0 || a < 0)) {
    throw ArithmeticOverflowError();
  }
  return CheckedAdd(a * b, 0);
}

}  // namespace TypedApi

template <typename T>
class GrowableNativeBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  // The owning handle of the raw block; Release hands it over for good.
  using Block = std::unique_ptr<T, TypedApi::FreeDeleter>;

  static constexpr int32_t kMaxCapacity =
      static_cast<int32_t>(std::numeric_limits<int32_t>::max() / sizeof(T));
  static constexpr int32_t kMinCapacity = 256;

  GrowableNativeBuffer() = default;
  GrowableNativeBuffer(GrowableNativeBuffer&& other) noexcept { *this = std::move(other); }
  GrowableNativeBuffer& operator=(GrowableNativeBuffer&& other) noexcept {
    if (this != &other) {
      block_ = std::move(other.block_);
      capacity_ = other.capacity_;
      length_ = other.length_;
      other.Reset();
    }
    return *this;
  }
  GrowableNativeBuffer(const GrowableNativeBuffer&) = delete;
  GrowableNativeBuffer& operator=(const GrowableNativeBuffer&) = delete;
  ~GrowableNativeBuffer() = default;

  T* Data() noexcept { return block_.get(); }
  const T* Data() const noexcept { return block_.get(); }
  int32_t Length() const noexcept { return length_; }
  int32_t Capacity() const noexcept { return capacity_; }
  T& Back() noexcept { return block_.get()[length_ - 1]; }

  void Push(T value) {
    if (length_ == capacity_) Grow(int64_t{length_} + 1);
    block_.get()[length_++] = value;
  }

  // Appends `count` copies of `value`.
  void PushRepeated(T value, int64_t count) {
    if (count <= 0) return;
    Reserve(count);
    std::fill_n(block_.get() + length_, count, value);
    length_ += static_cast<int32_t>(count);
  }

  void Append(std::span<const T> values) {
    if (values.empty()) return;
    Reserve(static_cast<int64_t>(values.size()));
    std::memcpy(block_.get() + length_, values.data(), values.size() * sizeof(T));
    length_ += static_cast<int32_t>(values.size());
  }

  // Room for `count` more elements.
  void Reserve(int64_t count) {
    if (int64_t{capacity_} - length_ < count) Grow(int64_t{length_} + count);
  }

  // The capacity a growth to `needed` elements chooses, or
  // ArithmeticOverflowError when `needed` exceeds the cap.
  static int32_t NextCapacity(int32_t capacity, int64_t needed) {
    if (needed > kMaxCapacity) throw ArithmeticOverflowError();
    const int64_t doubled = std::max<int64_t>(int64_t{capacity} * 2, kMinCapacity);
    return static_cast<int32_t>(std::min<int64_t>(std::max(needed, doubled), kMaxCapacity));
  }

  // At least `needed` elements of capacity; on any failure the buffer is as
  // it was.
  void Grow(int64_t needed) {
    const int32_t capacity = NextCapacity(capacity_, needed);
    const size_t bytes = static_cast<size_t>(capacity) * sizeof(T);
    void* p = std::realloc(block_.get(), bytes == 0 ? 1 : bytes);
    if (p == nullptr) throw std::bad_alloc();
    (void)block_.release();
    block_.reset(static_cast<T*>(p));
    capacity_ = capacity;
  }

  // Gives up the block (now the caller's) and empties the buffer.
  T* Release() noexcept {
    T* p = block_.release();
    Reset();
    return p;
  }

  void Dispose() noexcept {
    block_.reset();
    capacity_ = 0;
    length_ = 0;
  }

  // Forgets the block without freeing it; only after a hand-over.
  void Reset() noexcept {
    (void)block_.release();
    capacity_ = 0;
    length_ = 0;
  }

  // Pretends a capacity and length over the current block so tests can meet
  // the cap without allocating gigabytes; call it again with the real sizes.
  void FakeSizesForTesting(int32_t capacity, int32_t length) noexcept {
    capacity_ = capacity;
    length_ = length;
  }

 private:
  Block block_;
  int32_t capacity_ = 0;
  int32_t length_ = 0;
};

}  // namespace tabulo::native
