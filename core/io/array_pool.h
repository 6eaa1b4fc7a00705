// Pools of reusable working arrays. Arrays come in power-of-two size
// classes; a lease returns its array exactly once, to the pool it came from
// (it is move-only and gives the array back in its destructor or Return()).
// Memory is not zeroed.
//
// Each class keeps a few arrays; beyond that, returned arrays are freed, so
// an idle process holds a bounded amount. How many a pool keeps is its own
// policy: the shared pool keeps more small arrays than large ones, a pool
// built with a Policy keeps up to a fixed count per class up to a size.
// Locks are per class; a fork() handler takes and releases the locks of every
// live pool so a child never inherits a held one.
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
  // No policy keeps more arrays per class than this.
  static constexpr int kMaxRetainedPerClass = 32;

  struct Policy {
    // Classes of at most this many bytes keep returned arrays; larger ones
    // free them.
    size_t max_retained_bytes;
    // Arrays kept per class (clamped to kMaxRetainedPerClass).
    int max_per_class;
  };

  // Process-wide pool shared by every element type.
  static RawArrayPool& Shared();

  // Returns a block of at least `bytes` bytes (64-byte aligned) and its
  // capacity. Throws std::bad_alloc.
  void* Rent(size_t bytes, size_t& capacity);
  void Return(void* block, size_t capacity) noexcept;

  // Figures for tests: the largest single request seen, bytes currently
  // rented out, arrays kept for the class of `capacity`, and a reset.
  size_t LargestRequest() const noexcept { return largest_request_.load(std::memory_order_relaxed); }
  int64_t OutstandingBytes() const noexcept { return outstanding_.load(std::memory_order_relaxed); }
  int RetainedCount(size_t capacity) const noexcept;
  void ResetStats() noexcept { largest_request_.store(0, std::memory_order_relaxed); }
  // Frees every retained array (tests that measure memory).
  void Trim() noexcept;
  // Held across fork() so the child never inherits a lock taken mid-update.
  void LockAll() noexcept;
  void UnlockAll() noexcept;

  // The shared pool's tiered retention.
  RawArrayPool();
  explicit RawArrayPool(Policy policy);
  ~RawArrayPool();
  RawArrayPool(const RawArrayPool&) = delete;
  RawArrayPool& operator=(const RawArrayPool&) = delete;

 private:
  struct Bucket;
  int RetainedFor(int cls) const noexcept;

  Bucket* buckets_;
  bool tiered_;
  Policy policy_{};
  std::atomic<size_t> largest_request_{0};
  std::atomic<int64_t> outstanding_{0};
  // Intrusive list of live pools, for the fork handlers.
  RawArrayPool* prev_ = nullptr;
  RawArrayPool* next_ = nullptr;
  friend struct PoolRegistry;
};

// A move-only lease on a pooled array of T (trivially copyable T only). The
// lease keeps the pool it rented from and returns the array there.
template <typename T>
class PooledArray {
 public:
  PooledArray() = default;
  // Rents at least `count` elements from `pool`. count 0 gives an empty lease.
  explicit PooledArray(size_t count, RawArrayPool& pool = RawArrayPool::Shared()) { Rent(count, pool); }
  PooledArray(PooledArray&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), capacity_(std::exchange(other.capacity_, 0)),
        bytes_(std::exchange(other.bytes_, 0)), pool_(std::exchange(other.pool_, nullptr)) {}
  PooledArray& operator=(PooledArray&& other) noexcept {
    if (this != &other) {
      Return();
      data_ = std::exchange(other.data_, nullptr);
      capacity_ = std::exchange(other.capacity_, 0);
      bytes_ = std::exchange(other.bytes_, 0);
      pool_ = std::exchange(other.pool_, nullptr);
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
  // The pool the array goes back to (null for an empty lease).
  RawArrayPool* pool() const noexcept { return pool_; }

  // Gives the array back (once); the lease becomes empty.
  void Return() noexcept {
    if (data_ != nullptr) {
      // The block's own size: capacity_ * sizeof(T) falls short of it when
      // sizeof(T) does not divide the size class.
      pool_->Return(data_, bytes_);
      data_ = nullptr;
      capacity_ = 0;
      bytes_ = 0;
      pool_ = nullptr;
    }
  }

  // Replaces the array with one of at least `count` elements from the same
  // pool (the shared pool for an empty lease), copying the first `keep`
  // elements. On failure (bad_alloc) the lease is unchanged.
  void Grow(size_t count, size_t keep) {
    PooledArray next(count, pool_ != nullptr ? *pool_ : RawArrayPool::Shared());
    if (keep > 0) std::memcpy(next.data_, data_, keep * sizeof(T));
    *this = std::move(next);
  }

 private:
  void Rent(size_t count, RawArrayPool& pool) {
    if (count == 0) return;
    size_t bytes_cap = 0;
    data_ = static_cast<T*>(pool.Rent(count * sizeof(T), bytes_cap));
    capacity_ = bytes_cap / sizeof(T);
    bytes_ = bytes_cap;
    pool_ = &pool;
  }

  T* data_ = nullptr;
  size_t capacity_ = 0;
  size_t bytes_ = 0;
  RawArrayPool* pool_ = nullptr;
};

using PooledBytes = PooledArray<uint8_t>;

}  // namespace tabulo
