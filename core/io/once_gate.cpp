#include "core/io/once_gate.h"

#include "core/io/errors.h"

namespace tabulo {

void OnceGate::RunSlow(void* context, void (*initialise)(void*), void (*on_cancellation)(void*)) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (done_.load(std::memory_order_relaxed)) return;  // finished while we waited
  if (failure_) std::rethrow_exception(failure_);
  // One of the few places the engine catches: the failure is kept to be
  // raised again, unchanged, to every later caller.
  try {
    initialise(context);
  } catch (const OperationCancelledError&) {
    on_cancellation(context);
    throw;
  } catch (...) {
    failure_ = std::current_exception();
    throw;
  }
  // Publishes the initialisation's results to callers that skip the lock.
  done_.store(true, std::memory_order_release);
}

}  // namespace tabulo
