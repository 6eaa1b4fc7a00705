// A bounded producer/consumer queue. Waiters wake on an item, on a free
// slot, on completion and on cancellation of the token they wait with.
//
// Besides the blocking Push, it supports producers that must never block a
// pool worker: such a producer asks HasRoomOrPark() before making an item;
// on false it ends its task, and the pop that drains the queue to half its
// capacity tells the consumer (through `resume_producer`) to post the
// producer again. The check and the parking happen under the queue's lock,
// so a wake-up cannot be lost between a producer deciding to stop and a
// consumer freeing a slot.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "core/parallel/cancellation.h"

namespace tabulo {

template <typename T>
class BoundedQueue {
 public:
  // kTimedOut only from PopFor.
  enum class PopStatus { kItem, kCompleted, kCancelled, kTimedOut };

  explicit BoundedQueue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

  size_t Capacity() const noexcept { return capacity_; }
  size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

  // Waits while full. Returns false, leaving `item` with the caller, when the
  // queue is completed or `token` is cancelled.
  bool Push(T&& item, const CancellationToken& token = {}) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      WaitLocked(lock, token, [&] { return items_.size() < capacity_ || completed_; });
      if (completed_ || token.IsCancellationRequested()) return false;
      if (items_.size() < capacity_) break;
    }
    items_.push_back(std::move(item));
    lock.unlock();
    changed_.notify_all();
    return true;
  }

  // Never waits: false (item left with the caller) when full or completed.
  bool TryPush(T&& item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (completed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    changed_.notify_all();
    return true;
  }

  // True when a slot is free; otherwise records that the producer parked.
  bool HasRoomOrPark() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.size() < capacity_) return true;
    parked_ = true;
    return false;
  }

  // Waits for an item. kCompleted once completed and drained; kCancelled when
  // `token` is cancelled first. `resume_producer` (may be null) is set when
  // this pop drained the queue far enough to resume a parked producer.
  PopStatus Pop(T& out, const CancellationToken& token = {}, bool* resume_producer = nullptr) {
    return PopUntil(out, token, resume_producer, nullptr);
  }

  // Pop waiting at most `timeout`: kTimedOut when neither an item, the
  // completion nor the cancellation came meanwhile.
  PopStatus PopFor(T& out, const CancellationToken& token, bool* resume_producer,
                   std::chrono::nanoseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    return PopUntil(out, token, resume_producer, &deadline);
  }

  // Never waits: false when empty.
  bool TryPop(T& out, bool* resume_producer = nullptr) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (items_.empty()) return false;
      TakeFrontLocked(out, resume_producer);
    }
    changed_.notify_all();
    return true;
  }

  // No more items will come; every waiter wakes. Queued items stay poppable.
  void Complete() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      completed_ = true;
    }
    changed_.notify_all();
  }

  bool IsCompleted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return completed_;
  }

  // Takes every queued item out (for disposal).
  std::vector<T> TakeAll() {
    std::vector<T> out;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      out.reserve(items_.size());
      for (auto& item : items_) out.push_back(std::move(item));
      items_.clear();
      parked_ = false;
    }
    changed_.notify_all();
    return out;
  }

 private:
  // Pop and PopFor: waits for an item, the completion or the cancellation,
  // and, given a `deadline`, no longer than it.
  PopStatus PopUntil(T& out, const CancellationToken& token, bool* resume_producer,
                     const std::chrono::steady_clock::time_point* deadline) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      WaitLocked(lock, token, [&] { return !items_.empty() || completed_; }, deadline);
      if (!items_.empty()) break;
      if (completed_) return PopStatus::kCompleted;
      if (token.IsCancellationRequested()) return PopStatus::kCancelled;
      if (deadline != nullptr && std::chrono::steady_clock::now() >= *deadline) return PopStatus::kTimedOut;
    }
    TakeFrontLocked(out, resume_producer);
    lock.unlock();
    changed_.notify_all();
    return PopStatus::kItem;
  }

  // Waits until `ready` holds or `token` is cancelled (or `deadline`, when
  // given, passes). The cancellation callback takes the queue lock, so the
  // registration is made and removed with the lock released (removal may
  // wait for a running callback).
  template <typename Ready>
  void WaitLocked(std::unique_lock<std::mutex>& lock, const CancellationToken& token, Ready ready,
                  const std::chrono::steady_clock::time_point* deadline = nullptr) {
    if (ready()) return;
    if (!token.CanBeCancelled()) {
      if (deadline == nullptr) {
        changed_.wait(lock, ready);
      } else {
        changed_.wait_until(lock, *deadline, ready);
      }
      return;
    }
    lock.unlock();
    CancellationRegistration reg = token.Register([this] { WakeAll(); });
    lock.lock();
    const auto woken = [&] { return ready() || token.IsCancellationRequested(); };
    if (deadline == nullptr) {
      changed_.wait(lock, woken);
    } else {
      changed_.wait_until(lock, *deadline, woken);
    }
    lock.unlock();
    reg.Unregister();
    lock.lock();
  }

  void WakeAll() {
    // Taking the lock orders the wake after a waiter's predicate check.
    { std::lock_guard<std::mutex> lock(mutex_); }
    changed_.notify_all();
  }

  void TakeFrontLocked(T& out, bool* resume_producer) {
    out = std::move(items_.front());
    items_.pop_front();
    // A parked producer is resumed once the queue has drained to half, not
    // at the first free slot: each resume then makes several items, so the
    // cost of posting and waking it is paid once per batch, while the items
    // still queued cover the wake-up.
    if (parked_ && items_.size() <= capacity_ / 2) {
      parked_ = false;
      if (resume_producer != nullptr) *resume_producer = true;
    }
  }

  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> items_;
  bool completed_ = false;
  bool parked_ = false;
};

}  // namespace tabulo
