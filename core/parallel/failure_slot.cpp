/*
 * Holds the first exception of a group of threads: the mutex guards the pointer, and the atomic
 * flag is set only after the pointer, so a check for no failure takes no lock.
 */
#include "core/parallel/failure_slot.h"

#include <utility>

#include "core/io/errors.h"

namespace tabulo {

bool FailureSlot::Store(std::exception_ptr failure) noexcept {
  if (failure == nullptr) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (failure_ != nullptr) return false;
  failure_ = std::move(failure);
  has_failure_.store(true, std::memory_order_release);
  return true;
}

bool FailureSlot::CaptureCurrent(const CancellationToken& token) noexcept {
  std::exception_ptr failure = std::current_exception();
  // Both tests must hold: an OperationCancelledError raised while this token is not cancelled is
  // kept as a real failure.
  if (token.IsCancellationRequested() && IsCancellation(failure)) return false;
  return Store(std::move(failure));
}

std::exception_ptr FailureSlot::Get() const noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

std::exception_ptr FailureSlot::Take() noexcept {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::exchange(failure_, nullptr);
}

void FailureSlot::RethrowIfFailed() const {
  if (!HasFailure()) return;
  if (std::exception_ptr failure = Get()) std::rethrow_exception(failure);
}

bool FailureSlot::IsCancellation(const std::exception_ptr& failure) noexcept {
  if (failure == nullptr) return false;
  try {
    // An exception_ptr does not show its type, so the exception is rethrown and sorted by the
    // catch clauses.
    std::rethrow_exception(failure);
  } catch (const OperationCancelledError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace tabulo
