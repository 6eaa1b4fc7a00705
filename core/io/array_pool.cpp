#include "core/io/array_pool.h"

#include <pthread.h>

#include <cstdlib>
#include <mutex>
#include <new>

namespace tabulo {

namespace {

// Small classes keep more arrays than large ones: a 1 GiB array kept idle
// would be a leak in all but name.
int RetainedFor(int shift) {
  if (shift <= 16) return 32;
  if (shift <= 20) return 16;
  if (shift <= 24) return 4;
  return 1;
}

int ClassFor(size_t bytes) {
  int shift = RawArrayPool::kMinShift;
  while (shift < RawArrayPool::kMaxShift && (size_t{1} << shift) < bytes) ++shift;
  return shift - RawArrayPool::kMinShift;
}

}  // namespace

struct RawArrayPool::Bucket {
  std::mutex mutex;
  void* blocks[32];
  int count = 0;
};

namespace {

RawArrayPool* g_shared = nullptr;

void ForkPrepare();
void ForkParent();
void ForkChild();

}  // namespace

RawArrayPool::RawArrayPool() : buckets_(new Bucket[kClasses]) {}

RawArrayPool::~RawArrayPool() {
  Trim();
  delete[] buckets_;
}

RawArrayPool& RawArrayPool::Shared() {
  // Never destroyed: leases may be returned from static destructors or from
  // threads still running at exit.
  static RawArrayPool* pool = [] {
    auto* p = new RawArrayPool();
    g_shared = p;
    pthread_atfork(ForkPrepare, ForkParent, ForkChild);
    return p;
  }();
  return *pool;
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
    if (b.count < RetainedFor(cls + kMinShift)) {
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

namespace {

void ForkPrepare() { g_shared->LockAll(); }
void ForkParent() { g_shared->UnlockAll(); }
void ForkChild() { g_shared->UnlockAll(); }

}  // namespace

}  // namespace tabulo
