// Where a worker leaves its failure for the consumer: the first failure
// stored wins, and the consumer rethrows it unchanged on its own thread.
// Cancellation is never stored as a result: a cancellation failure raised
// while the work's token is cancelled only ends the work.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

#include "core/parallel/cancellation.h"

namespace tabulo {

class FailureSlot {
 public:
  // Keeps `failure` if the slot is empty; returns whether it was kept.
  bool Store(std::exception_ptr failure) noexcept;
  // For catch blocks: stores the exception being handled unless it is an
  // OperationCancelledError while `token` is cancelled. Returns whether it
  // was stored.
  bool CaptureCurrent(const CancellationToken& token) noexcept;

  bool HasFailure() const noexcept { return has_failure_.load(std::memory_order_acquire); }
  std::exception_ptr Get() const noexcept;
  // Rethrows the stored failure, if any.
  void RethrowIfFailed() const;
  // Moves the failure out (null if none); the slot stays marked as failed,
  // so later stores are still dropped. Consumers take the failure before the
  // shared state may be released on a worker: the exception's reference
  // count lives in the uninstrumented C++ runtime, and freeing it on the
  // thread that used it last keeps ThreadSanitizer's view exact.
  std::exception_ptr Take() noexcept;

  // True when `failure` is an OperationCancelledError.
  static bool IsCancellation(const std::exception_ptr& failure) noexcept;

 private:
  mutable std::mutex mutex_;
  std::exception_ptr failure_;
  std::atomic<bool> has_failure_{false};
};

}  // namespace tabulo
