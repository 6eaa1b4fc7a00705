#include "core/io/once_gate.h"

#include <string>

#include "core/io/errors.h"

namespace tabulo {

namespace detail {

// The gates whose initialise the thread is inside, innermost first; frames
// live on the running threads' stacks.
struct OnceGateFrame {
  const OnceGate* gate;
  const OnceGateFrame* outer;
};
constinit thread_local const OnceGateFrame* t_running_gates = nullptr;

}  // namespace detail

namespace {

using detail::OnceGateFrame;
using detail::t_running_gates;

struct RunningScope {
  OnceGateFrame frame;
  WorkOwner& owner;
  RunningScope(const OnceGate* gate, WorkOwner& thread) noexcept : frame{gate, t_running_gates}, owner(thread) {
    t_running_gates = &frame;
    owner.Begin();
  }
  ~RunningScope() {
    owner.End();
    t_running_gates = frame.outer;
  }
  RunningScope(const RunningScope&) = delete;
  RunningScope& operator=(const RunningScope&) = delete;
};

// Shows the gate in the thread's wait slot while the thread waits on it.
struct WaitingScope {
  explicit WaitingScope(OnceGate* gate) noexcept { detail::t_thread_wait.waiting.store(gate, std::memory_order_release); }
  ~WaitingScope() { detail::t_thread_wait.waiting.store(nullptr, std::memory_order_release); }
  WaitingScope(const WaitingScope&) = delete;
  WaitingScope& operator=(const WaitingScope&) = delete;
};

// Compares addresses only: `gate` may be gone unless it is found.
bool RunsOnThisThread(const OnceGate* gate) noexcept {
  for (const OnceGateFrame* f = t_running_gates; f != nullptr; f = f->outer) {
    if (f->gate == gate) return true;
  }
  return false;
}

}  // namespace

bool OnceGate::RunningOnThisThread() const noexcept { return RunsOnThisThread(this); }

bool OnceGate::ReleaseFromOwnRun(WaitSlot& slot) noexcept {
  OnceGate* gate = slot.waiting.load(std::memory_order_acquire);
  // Found on this thread's stack of runs, the gate is alive, and its state
  // word is this thread's to change until the run ends.
  if (gate == nullptr || !RunsOnThisThread(gate)) return false;
  // Told already, and not yet woken: a second flip would put the word back
  // to the value the waiter sleeps on.
  if (slot.released.load(std::memory_order_acquire) == gate) return true;
  slot.released.store(gate, std::memory_order_seq_cst);
  gate->WakeWaiters();
  return true;
}

void OnceGate::WakeWaiters() noexcept {
  // After the release above: a waiter that sees the flipped word sees it.
  state_.fetch_xor(kReleaseBit, std::memory_order_seq_cst);
  state_.notify_all();
}

void OnceGate::RunSlow(void* context, void (*initialise)(void*), void (*on_cancellation)(void*)) {
  const uint32_t mine = RunningIn(ForkOwner::CurrentGeneration());
  uint32_t state = state_.load(std::memory_order_acquire);
  for (;;) {
    if (state == kDone || state == kFailed || state == kIdle) {
      // A release that came just before the run ended was never seen: it
      // must not end a later wait on a gate at this address.
      detail::ThreadWait& slot = detail::t_thread_wait;
      if (slot.released.load(std::memory_order_relaxed) == this) slot.released.store(nullptr, std::memory_order_relaxed);
    }
    if (state == kDone) return;  // finished while we waited
    if (state == kFailed) std::rethrow_exception(failure_);
    if (state == kIdle) {
      if (state_.compare_exchange_weak(state, mine, std::memory_order_acquire, std::memory_order_acquire)) {
        break;
      }
      continue;
    }
    if ((state & ~kReleaseBit) != mine) {
      // A run of an ancestor's thread, caught by the fork: it never ends here.
      throw InvalidOperationError(
          runner_.InheritedMessage(work_, "started it", "cannot wait for it", "Open the workbook again in the child."));
    }
    if (RunningOnThisThread()) {
      throw InvalidOperationError(std::string(work_) +
                                  " is under way on this thread and called back into the library, which needs"
                                  " it; the callback cannot wait for its own load. A row cursor, typed reader or"
                                  " Arrow stream that made this read has ended: open a new one after the callback"
                                  " returns.");
    }
    {
      const WaitingScope waiting(this);
      detail::ThreadWait& slot = detail::t_thread_wait;
      if (slot.released.load(std::memory_order_acquire) == this) {
        slot.released.store(nullptr, std::memory_order_relaxed);
        throw InvalidOperationError(WaitRecord::RingMessage(work_));
      }
      // Only a thread that owns work can be waited on, and so close a ring.
      WaitRecord record;
      if (WorkOwner::ThisThreadOwnsWork() &&
          record.Enter(running_thread_, WaitRecord::OnRing::kRefuse)) {
        throw InvalidOperationError(WaitRecord::RingMessage(work_));
      }
      state_.wait(state, std::memory_order_acquire);
    }
    state = state_.load(std::memory_order_acquire);
  }
  runner_ = ForkOwner();
  // One of the few places the engine catches: the failure is kept to be
  // raised again, unchanged, to every later caller.
  try {
    const RunningScope running(this, running_thread_);
    initialise(context);
  } catch (const OperationCancelledError&) {
    on_cancellation(context);
    Publish(kIdle);
    throw;
  } catch (...) {
    failure_ = std::current_exception();
    Publish(kFailed);
    throw;
  }
  // Publishes the initialisation's results to callers that skip the wait.
  Publish(kDone);
}

void OnceGate::Publish(uint32_t state) noexcept {
  // Sequentially consistent, so the notify's look for waiters cannot be
  // ordered before the store a waiter is about to sleep on.
  state_.store(state, std::memory_order_seq_cst);
  state_.notify_all();
}

}  // namespace tabulo
