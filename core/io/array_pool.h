// Shared pools of reusable working arrays. Arrays come in power-of-two size
// classes; a lease returns its array exactly once (it is move-only and gives
// the array back in its destructor or Return()). Memory is not zeroed.
//
// Each class keeps a few arrays; beyond that, returned arrays are freed, so
// an idle process holds a bounded amount. Locks are per class; a fork()
// handler takes and releases them so a child never inherits a held lock.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

namespace tabulo {

class RawArrayPool {
 public:
  static constexpr int kMinShift = 4;    // 16 bytes
  static constexpr int kMaxShift = 31;   // 2 GiB
  static constexpr int kClasses = kMaxShift - kMinShift + 1;

  // Process-wide pool shared by every element type.
  static RawArrayPool& Shared();

  // Returns a block of at least `bytes` bytes (64-byte aligned) and its
  // capacity. Throws std::bad_alloc.
  void* Rent(size_t bytes, size_t& capacity);
  void Return(void* block, size_t capacity) noexcept;

  // Figures for tests: the largest single request seen, bytes currently
  // rented out, and a reset of both.
  size_t LargestRequest() const noexcept { return largest_request_.load(std::memory_order_relaxed); }
  int64_t OutstandingBytes() const noexcept { return outstanding_.load(std::memory_order_relaxed); }
  void ResetStats() noexcept { largest_request_.store(0, std::memory_order_relaxed); }
  // Frees every retained array (tests that measure memory).
  void Trim() noexcept;
  // Held across fork() so the child never inherits a lock taken mid-update.
  void LockAll() noexcept;
  void UnlockAll() noexcept;

  RawArrayPool();
  ~RawArrayPool();
  RawArrayPool(const RawArrayPool&) = delete;
  RawArrayPool& operator=(const RawArrayPool&) = delete;

 private:
  struct Bucket;
  Bucket* buckets_;
  std::atomic<size_t> largest_request_{0};
  std::atomic<int64_t> outstanding_{0};
};

// A move-only lease on a pooled array of T (trivially copyable T only).
template <typename T>
class PooledArray {
 public:
  PooledArray() = default;
  // Rents at least `count` elements. count 0 gives an empty lease.
  explicit PooledArray(size_t count) { Rent(count); }
  PooledArray(PooledArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)),
        bytes_(std::exchange(other.bytes_, 0)) {}
  PooledArray& operator=(PooledArray&& other) noexcept {
    if (this != &other) {
      Return();
      data_ = std::exchange(other.data_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  PooledArray(const PooledArray&) = delete;
  PooledArray& operator=(const PooledArray&) = delete;
  ~PooledArray() { Return(); }

  T* data() const noexcept { return data_; }
  // Element capacity (at least what was asked for).
  size_t size() const noexcept { return capacity_; }
  bool empty() const noexcept { return capacity_ == 0; }
  T& operator[](size_t i) const noexcept { return data_[i]; }
  std::span<T> span() const noexcept { return {data_, capacity_}; }

  // Gives the array back (once); the lease becomes empty.
  void Return() noexcept {
    if (data_ != nullptr) {
      // The block's own size: capacity_ * sizeof(T) falls short of it when
      // sizeof(T) does not divide the size class.
      RawArrayPool::Shared().Return(data_, bytes_);
      data_ = nullptr;
      capacity_ = 0;
      bytes_ = 0;
    }
  }

  // Replaces the array with one of at least `count` elements, copying the
  // first `keep` elements. On failure (bad_alloc) the lease is unchanged.
  void Grow(size_t count, size_t keep) {
    PooledArray next(count);
    if (keep > 0) std::memcpy(next.data_, data_, keep * sizeof(T));
    *this = std::move(next);
  }

 private:
  void Rent(size_t count) {
    if (count == 0) return;
    size_t bytes_cap = 0;
    data_ = static_cast<T*>(RawArrayPool::Shared().Rent(count * sizeof(T), bytes_cap));
    capacity_ = bytes_cap / sizeof(T);
    bytes_ = bytes_cap;
  }

  T* data_ = nullptr;
  size_t capacity_ = 0;
  size_t bytes_ = 0;
};

using PooledBytes = PooledArray<uint8_t>;

}  // namespace tabulo
