// Runs an expensive initialisation once (the XLSX shared strings), lets
// concurrent callers wait for it and remembers a failure: every later caller
// gets the very same failure object rather than a retry. A cancelled
// initialisation is not remembered: its undo step runs and the next caller
// starts again. std::call_once retries after any exception, which would turn
// one corrupt part into repeated parses, so the gate is built by hand from a
// mutex, an acquire/release flag and a stored exception_ptr.
#pragma once

#include <atomic>
#include <exception>
#include <mutex>

namespace tabulo {

class OnceGate {
 public:
  OnceGate() = default;
  OnceGate(const OnceGate&) = delete;
  OnceGate& operator=(const OnceGate&) = delete;

  // initialise(state) runs at most once successfully. A failure other than
  // OperationCancelledError is stored and raised to this and every later
  // caller; a cancellation calls on_cancellation(state), reaches this caller
  // only and leaves the gate as it was. Once done, a call costs one acquire load.
  template <typename State, typename Init, typename OnCancel>
  void Run(State& state, Init&& initialise, OnCancel&& on_cancellation) {
    if (done_.load(std::memory_order_acquire)) return;
    struct Context {
      State& state;
      Init& initialise;
      OnCancel& on_cancellation;
    } ctx{state, initialise, on_cancellation};
    RunSlow(
        &ctx, [](void* c) { auto* x = static_cast<Context*>(c); x->initialise(x->state); },
        [](void* c) { auto* x = static_cast<Context*>(c); x->on_cancellation(x->state); });
  }

  bool IsDone() const noexcept { return done_.load(std::memory_order_acquire); }

 private:
  void RunSlow(void* context, void (*initialise)(void*), void (*on_cancellation)(void*));

  std::mutex mutex_;
  std::exception_ptr failure_;  // written and read under mutex_ only
  std::atomic<bool> done_{false};
};

}  // namespace tabulo
