// Growable arrays of fixed-width elements that live in C-allocator memory
// from the first element on, so that a finished column can be handed to a C
// caller (who releases it with free) without a copy.
//
// Large blocks are 2 MiB aligned and asked to be backed by huge pages:
// column data is written once into fresh memory, and on Linux each 4 KiB
// first touch is a page fault that costs far more than the write itself
// (tens of microseconds on a virtual machine), while one 2 MiB fault
// replaces 512 of them. A buffer may also borrow room in a block that
// someone else owns (a partition's up-front reservation); it then copies
// into a block of its own before it grows past that room or is released.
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
#include <utility>
#include <span>
#include <type_traits>

#include "core/io/errors.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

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

// From this size on a block is 2 MiB aligned, rounded up to whole 2 MiB
// and advised for huge pages. Rounding wastes under one huge page per
// block, which is why small blocks stay plain.
inline constexpr int64_t kHugePageBytes = int64_t{1} << 21;
inline constexpr int64_t kLargeBlockBytes = int64_t{4} << 20;

// A block of at least `bytes` bytes that free releases; `usable` receives
// how many bytes it really holds. Large blocks are huge-page friendly.
inline void* AllocBlock(int64_t bytes, int64_t& usable) {
  if (bytes < kLargeBlockBytes) {
    usable = bytes == 0 ? 1 : bytes;
    void* p = std::malloc(static_cast<size_t>(usable));
    if (p == nullptr) throw std::bad_alloc();
    return p;
  }
  const int64_t rounded = (bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
  void* p = std::aligned_alloc(static_cast<size_t>(kHugePageBytes), static_cast<size_t>(rounded));
  if (p == nullptr) throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  // Only a hint: where huge pages are off this fails and nothing changes.
  (void)madvise(p, static_cast<size_t>(rounded), MADV_HUGEPAGE);
#endif
  usable = rounded;
  return p;
}

// AllocBlock of exactly the bytes a caller-visible block needs, checked
// against the signed 32-bit size every such block has.
inline void* AllocResult(int64_t bytes) {
  if (bytes < 0 || bytes > std::numeric_limits<int32_t>::max()) throw ArithmeticOverflowError();
  int64_t usable = 0;
  return AllocBlock(bytes, usable);
}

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
  static constexpr int32_t kMaxCapacity =
      static_cast<int32_t>(std::numeric_limits<int32_t>::max() / sizeof(T));
  static constexpr int32_t kMinCapacity = 256;

  GrowableNativeBuffer() = default;
  GrowableNativeBuffer(GrowableNativeBuffer&& other) noexcept { *this = std::move(other); }
  GrowableNativeBuffer& operator=(GrowableNativeBuffer&& other) noexcept {
    if (this != &other) {
      Dispose();
      data_ = std::exchange(other.data_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
      length_ = std::exchange(other.length_, 0);
      owned_ = std::exchange(other.owned_, true);
    }
    return *this;
  }
  GrowableNativeBuffer(const GrowableNativeBuffer&) = delete;
  GrowableNativeBuffer& operator=(const GrowableNativeBuffer&) = delete;
  ~GrowableNativeBuffer() { Dispose(); }

  T* Data() noexcept { return data_; }
  const T* Data() const noexcept { return data_; }
  int32_t Length() const noexcept { return length_; }
  int32_t Capacity() const noexcept { return capacity_; }
  bool Borrowed() const noexcept { return !owned_; }
  T& Back() noexcept { return data_[length_ - 1]; }

  void Push(T value) {
    if (length_ == capacity_) Grow(int64_t{length_} + 1);
    data_[length_++] = value;
  }

  // Appends `count` copies of `value`.
  void PushRepeated(T value, int64_t count) {
    if (count <= 0) return;
    Reserve(count);
    std::fill_n(data_ + length_, count, value);
    length_ += static_cast<int32_t>(count);
  }

  void Append(std::span<const T> values) {
    if (values.empty()) return;
    Reserve(static_cast<int64_t>(values.size()));
    std::memcpy(data_ + length_, values.data(), values.size() * sizeof(T));
    length_ += static_cast<int32_t>(values.size());
  }

  // Room for `count` more elements.
  void Reserve(int64_t count) {
    if (int64_t{capacity_} - length_ < count) Grow(int64_t{length_} + count);
  }

  // Writes into `capacity` elements at `memory`, which the caller owns and
  // keeps alive for as long as this buffer borrows it. Only before the
  // first element; the contents move to an own block once they outgrow it.
  void Borrow(T* memory, int32_t capacity) noexcept {
    Dispose();
    data_ = memory;
    capacity_ = std::min(capacity, kMaxCapacity);
    owned_ = false;
  }

  // The capacity a growth to `needed` elements chooses, or
  // ArithmeticOverflowError when `needed` exceeds the cap.
  static int32_t NextCapacity(int32_t capacity, int64_t needed) {
    if (needed > kMaxCapacity) throw ArithmeticOverflowError();
    const int64_t doubled = std::max<int64_t>(int64_t{capacity} * 2, kMinCapacity);
    return static_cast<int32_t>(std::min<int64_t>(std::max(needed, doubled), kMaxCapacity));
  }

  // At least `needed` elements of capacity; on any failure the buffer is as
  // it was. Small owned blocks are reallocated; a large or borrowed one is
  // copied into a fresh huge-page friendly block, since realloc could not
  // keep its alignment.
  void Grow(int64_t needed) {
    const int32_t capacity = NextCapacity(capacity_, needed);
    const int64_t bytes = int64_t{capacity} * static_cast<int64_t>(sizeof(T));
    if (owned_ && bytes < TypedApi::kLargeBlockBytes) {
      void* p = std::realloc(data_, bytes == 0 ? 1 : static_cast<size_t>(bytes));
      if (p == nullptr) throw std::bad_alloc();
      data_ = static_cast<T*>(p);
      capacity_ = capacity;
      return;
    }
    int64_t usable = 0;
    T* p = static_cast<T*>(TypedApi::AllocBlock(bytes, usable));
    if (length_ > 0) std::memcpy(p, data_, static_cast<size_t>(length_) * sizeof(T));
    if (owned_) std::free(data_);
    data_ = p;
    owned_ = true;
    capacity_ = static_cast<int32_t>(
        std::min<int64_t>(usable / static_cast<int64_t>(sizeof(T)), kMaxCapacity));
  }

  // Gives up the block (now the caller's, to free) and empties the buffer.
  // Borrowed contents are first copied into an exact block of their own.
  T* Release() {
    if (!owned_) {
      T* p = static_cast<T*>(
          TypedApi::AllocResult(int64_t{length_} * static_cast<int64_t>(sizeof(T))));
      if (length_ > 0) std::memcpy(p, data_, static_cast<size_t>(length_) * sizeof(T));
      Reset();
      return p;
    }
    T* p = data_;
    Reset();
    return p;
  }

  void Dispose() noexcept {
    if (owned_) std::free(data_);
    Reset();
  }

  // Forgets the block without freeing it; only after a hand-over.
  void Reset() noexcept {
    data_ = nullptr;
    capacity_ = 0;
    length_ = 0;
    owned_ = true;
  }

  // Pretends a capacity and length over the current block so tests can meet
  // the cap without allocating gigabytes; call it again with the real sizes.
  void FakeSizesForTesting(int32_t capacity, int32_t length) noexcept {
    capacity_ = capacity;
    length_ = length;
  }

 private:
  T* data_ = nullptr;
  int32_t capacity_ = 0;
  int32_t length_ = 0;
  bool owned_ = true;
};

}  // namespace tabulo::native
