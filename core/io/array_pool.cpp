#include "core/io/array_pool.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <new>

namespace tabulo {

namespace {

int ClassFor(size_t bytes) {
  int shift = RawArrayPool::kMinShift;
  while (shift < RawArrayPool::kMaxShift && (size_t{1} << shift) < bytes) ++shift;
  return shift - RawArrayPool::kMinShift;
}

void ForkPrepare();
void ForkParent();
void ForkChild();

}  // namespace

struct RawArrayPool::Bucket {
  std::mutex mutex;
  void* blocks[kMaxRetainedPerClass];
  int count = 0;
};

// Every live pool, so that the fork handlers reach pools other than the
// shared one. The registry's own lock is taken first and released last.
struct PoolRegistry {
  static PoolRegistry& Get() {
    // Never destroyed, like the shared pool: pools may outlive static
    // destruction order.
    static PoolRegistry* registry = [] {
      auto* r = new PoolRegistry();
      pthread_atfork(ForkPrepare, ForkParent, ForkChild);
      return r;
    }();
    return *registry;
  }

  void Add(RawArrayPool* pool) {
    std::lock_guard<std::mutex> lock(mutex);
    pool->next_ = head;
    if (head != nullptr) head->prev_ = pool;
    head = pool;
  }

  void Remove(RawArrayPool* pool) {
    std::lock_guard<std::mutex> lock(mutex);
    if (pool->prev_ != nullptr) pool->prev_->next_ = pool->next_;
    if (pool->next_ != nullptr) pool->next_->prev_ = pool->prev_;
    if (head == pool) head = pool->next_;
    pool->prev_ = pool->next_ = nullptr;
  }

  void LockAll() noexcept {
    mutex.lock();
    for (RawArrayPool* p = head; p != nullptr; p = p->next_) p->LockAll();
  }

  void UnlockAll() noexcept {
    for (RawArrayPool* p = head; p != nullptr; p = p->next_) p->UnlockAll();
    mutex.unlock();
  }

  std::mutex mutex;
  RawArrayPool* head = nullptr;
};

namespace {

void ForkPrepare() { PoolRegistry::Get().LockAll(); }
void ForkParent() { PoolRegistry::Get().UnlockAll(); }
void ForkChild() { PoolRegistry::Get().UnlockAll(); }

}  // namespace

RawArrayPool::RawArrayPool() : buckets_(new Bucket[kClasses]), tiered_(true) {
  PoolRegistry::Get().Add(this);
}

RawArrayPool::RawArrayPool(Policy policy)
    : buckets_(new Bucket[kClasses]), tiered_(false), policy_(policy) {
  policy_.max_per_class = std::clamp(policy_.max_per_class, 0, kMaxRetainedPerClass);
  PoolRegistry::Get().Add(this);
}

RawArrayPool::~RawArrayPool() {
  PoolRegistry::Get().Remove(this);
  Trim();
  delete[] buckets_;
}

RawArrayPool& RawArrayPool::Shared() {
  // Never destroyed: leases may be returned from static destructors or from
  // threads still running at exit.
  static RawArrayPool* pool = new RawArrayPool();
  return *pool;
}

int RawArrayPool::RetainedFor(int cls) const noexcept {
  const int shift = cls + kMinShift;
  if (!tiered_) {
    return (size_t{1} << shift) <= policy_.max_retained_bytes ? policy_.max_per_class : 0;
  }
  // Small classes keep more arrays than large ones: a 1 GiB array kept idle
  // would be a leak in all but name.
  if (shift <= 16) return 32;
  if (shift <= 20) return 16;
  if (shift <= 24) return 4;
  return 1;
}

int RawArrayPool::RetainedCount(size_t capacity) const noexcept {
  Bucket& b = buckets_[ClassFor(capacity)];
  std::lock_guard<std::mutex> lock(b.mutex);
  return b.count;
}

void* RawArrayPool::Rent(size_t bytes, size_t& capacity) {
  size_t prev = largest_request_.load(std::memory_order_relaxed);
  while (bytes > prev && !largest_request_.compare_exchange_weak(prev, bytes, std::memory_order_relaxed)) {
  }
  if (bytes > (size_t{1} << kMaxShift)) throw std::bad_alloc();
  int cls = ClassFor(bytes);
  size_t size = size_t{1} << (cls + kMinShift);
  Bucket& b = buckets_[cls];
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    if (b.count > 0) {
      capacity = size;
      outstanding_.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
      return b.blocks[--b.count];
    }
  }
  // aligned_alloc wants a size that is a multiple of the alignment; the 16-
  // and 32-byte classes get a 64-byte block.
  void* p = std::aligned_alloc(64, size < 64 ? 64 : size);
  if (p == nullptr) throw std::bad_alloc();
  capacity = size;
  outstanding_.fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
  return p;
}

void RawArrayPool::Return(void* block, size_t capacity) noexcept {
  if (block == nullptr) return;
  outstanding_.fetch_sub(static_cast<int64_t>(capacity), std::memory_order_relaxed);
  int cls = ClassFor(capacity);
  Bucket& b = buckets_[cls];
  {
    std::lock_guard<std::mutex> lock(b.mutex);
    if (b.count < RetainedFor(cls)) {
      b.blocks[b.count++] = block;
      return;
    }
  }
  std::free(block);
}

void RawArrayPool::Trim() noexcept {
  for (int i = 0; i < kClasses; ++i) {
    std::lock_guard<std::mutex> lock(buckets_[i].mutex);
    while (buckets_[i].count > 0) std::free(buckets_[i].blocks[--buckets_[i].count]);
  }
}

void RawArrayPool::LockAll() noexcept {
  for (int i = 0; i < kClasses; ++i) buckets_[i].mutex.lock();
}

void RawArrayPool::UnlockAll() noexcept {
  for (int i = kClasses - 1; i >= 0; --i) buckets_[i].mutex.unlock();
}

}  // namespace tabulo
