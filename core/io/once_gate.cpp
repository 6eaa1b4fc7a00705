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
class WaitingScope {
 public:
  explicit WaitingScope(const OnceGate* gate) noexcept : word_(reinterpret_cast<uintptr_t>(gate)) {
    detail::t_thread_wait.gate_wait.store(word_, std::memory_order_seq_cst);
  }
  ~WaitingScope() {
    if (!ended_) End();
  }
  WaitingScope(const WaitingScope&) = delete;
  WaitingScope& operator=(const WaitingScope&) = delete;

  // Ends the wait; true when the runner released it. Taken in one exchange,
  // so that no release can land after it.
  bool End() noexcept {
    ended_ = true;
    return detail::t_thread_wait.gate_wait.exchange(0, std::memory_order_acq_rel) != word_;
  }

 private:
  const uintptr_t word_;
  bool ended_ = false;
};

constinit std::atomic<OnceGate::BeforeSleepHook> g_before_sleep{nullptr};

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
  uintptr_t word = slot.gate_wait.load(std::memory_order_acquire);
  OnceGate* gate = reinterpret_cast<OnceGate*>(word & ~WaitSlot::kReleased);
  // Found on this thread's stack of runs, the gate is alive, and its state
  // word is this thread's to change until the run ends.
  if (gate == nullptr || !RunsOnThisThread(gate)) return false;
  if ((word & WaitSlot::kReleased) != 0) return true;  // told already
  // Fails only when the waiter has left that wait meanwhile, or left and
  // waits on this gate again: then that new wait is released.
  while (!slot.gate_wait.compare_exchange_weak(word, word | WaitSlot::kReleased, std::memory_order_seq_cst)) {
    if ((word & ~WaitSlot::kReleased) != reinterpret_cast<uintptr_t>(gate)) return false;
    if ((word & WaitSlot::kReleased) != 0) return true;
  }
  gate->WakeWaiters();
  return true;
}

void OnceGate::SetBeforeSleepForTesting(BeforeSleepHook hook) noexcept {
  g_before_sleep.store(hook, std::memory_order_release);
}

void OnceGate::WakeWaiters() noexcept {
  // After the release above: a waiter that read the word before showing its
  // wait sleeps on an older count, and so returns at once.
  state_.fetch_add(kChange, std::memory_order_seq_cst);
  state_.notify_all();
}

void OnceGate::RunSlow(void* context, void (*initialise)(void*), void (*on_cancellation)(void*)) {
  const uint32_t mine = RunningIn(ForkOwner::CurrentGeneration());
  uint64_t state = state_.load(std::memory_order_acquire);
  for (;;) {
    if (state == kDone) return;  // finished while we waited
    if (state == kFailed) std::rethrow_exception(failure_);
    if (Phase(state) == kIdle) {
      // A new count too: a waiter of an earlier run that read its word must
      // not sleep through this one's start.
      const uint64_t started = (Count(state) + kChange) | mine;
      if (state_.compare_exchange_weak(state, started, std::memory_order_acquire, std::memory_order_acquire)) {
        break;
      }
      continue;
    }
    if (Phase(state) != mine) {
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
    bool released = false;
    {
      // Shown after `state` was read, so that a release, which needs the
      // shown wait, comes after that read and changes the word.
      WaitingScope waiting(this);
      // Only a thread that owns work can be waited on, and so close a ring.
      WaitRecord record;
      if (WorkOwner::ThisThreadOwnsWork() && record.Enter(running_thread_, WaitRecord::OnRing::kRefuse)) {
        throw InvalidOperationError(WaitRecord::RingMessage(work_));
      }
      if (const BeforeSleepHook hook = g_before_sleep.load(std::memory_order_acquire)) [[unlikely]] {
        hook(*this);
      }
      state_.wait(state, std::memory_order_acquire);
      released = waiting.End();
    }
    state = state_.load(std::memory_order_acquire);
    // A run that ended before the waiter woke leaves nothing to give up.
    if (released && Phase(state) == mine) throw InvalidOperationError(WaitRecord::RingMessage(work_));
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

void OnceGate::Publish(uint32_t phase) noexcept {
  // An idle word keeps its count (see kChange). Sequentially consistent, so
  // the notify's look for waiters cannot be ordered before the store a
  // waiter is about to sleep on.
  const uint64_t word = phase == kIdle ? Count(state_.load(std::memory_order_relaxed)) : phase;
  state_.store(word, std::memory_order_seq_cst);
  state_.notify_all();
}

}  // namespace tabulo
