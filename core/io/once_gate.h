// Runs an expensive initialisation once (the XLSX shared strings), lets
// concurrent callers wait for it and remembers a failure: every later caller
// gets the very same failure object rather than a retry. A cancelled
// initialisation is not remembered: its undo step runs and the next caller
// starts again. std::call_once retries after any exception, which would turn
// one corrupt part into repeated parses, so the gate is built by hand.
//
// Its whole state is one atomic word, waited on directly, with no lock: a
// process forked while a thread of its parent runs the initialisation can
// tell that run from one of its own without taking anything the parent's
// thread might hold. The run records the fork generation of its process; in
// a forked child such a run never ends, so Run fails at once with an
// InvalidOperationError saying whose it is, instead of waiting for ever.
// What was done (or failed) before the fork stays done (or failed).
//
// A run that calls back into the host can meet itself: the host's read
// callback, inside the block load of a source cache or inside the
// shared-string load, reads another cursor of the same workbook, which needs
// that very block or those strings. Waiting there would wait for ever on the
// calling thread's own run, so Run fails at once with an InvalidOperationError
// instead; the outer run goes on untouched. Each thread keeps the gates it is
// running on a stack of its own, looked at only before a wait. That check
// cannot see a wait on another thread: work the callback hands to a worker
// that then needs the run waits for it while the run waits for the worker.
// So the C exports, called on a thread inside any run (AnyRunOnThisThread),
// keep their work on that thread (CallerOnlyScope).
//
// Work posted before the run began can meet it the same way: a worker that
// decompresses ahead for a cursor waits for the block the callback's thread
// is loading, while the callback reads that cursor and waits for the
// worker. So a thread also shows the gate it waits on (WaitSlot), and the
// thread running that gate, before it waits for such a worker, looks there
// (ReleaseFromOwnRun): a worker waiting on one of its runs is made to give
// up that wait with an InvalidOperationError, its work fails like any other
// and both go on. The release is marked in the waiter's slot, where only
// the wait it was meant for can see it (the waiter clears the slot as that
// wait ends), and the waiter is woken by a count in the high half of the
// state word, which only the runner changes while the run is under way.
// A count, not a flipped bit: the word a waiter sleeps on was read before
// it showed its wait, and any number of releases may come in between; a
// count never returns to that word, a bit flipped twice would.
//
// Rings of more threads (a callback on one thread waits for a block another
// loads, whose callback waits for the first's) are looked for by each wait
// of a thread that owns work itself (wait_ring.h): the run records its
// thread, and a wait that would close a ring fails at once with an
// InvalidOperationError (WaitRecord::RingMessage), as a released one does.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

#include "core/io/fork_owner.h"
#include "core/io/wait_ring.h"

namespace tabulo {

class OnceGate;

namespace detail {
// The innermost run of a gate on this thread (see once_gate.cpp).
struct OnceGateFrame;
extern constinit thread_local const OnceGateFrame* t_running_gates;
}  // namespace detail

class OnceGate {
 public:
  // `work` names the initialisation in the failure of a forked child, e.g.
  // "The shared-string load"; a string that outlives the gate.
  explicit OnceGate(const char* work = "The one-time load") noexcept : work_(work) {}
  OnceGate(const OnceGate&) = delete;
  OnceGate& operator=(const OnceGate&) = delete;

  // initialise(state) runs at most once successfully. A failure other than
  // OperationCancelledError is stored and raised to this and every later
  // caller; a cancellation calls on_cancellation(state), reaches this caller
  // only and leaves the gate as it was. Once done, a call costs one acquire load.
  template <typename State, typename Init, typename OnCancel>
  void Run(State& state, Init&& initialise, OnCancel&& on_cancellation) {
    // kDone is published bare, without a count.
    if (state_.load(std::memory_order_acquire) == kDone) return;
    struct Context {
      State& state;
      Init& initialise;
      OnCancel& on_cancellation;
    } ctx{state, initialise, on_cancellation};
    RunSlow(
        &ctx, [](void* c) { auto* x = static_cast<Context*>(c); x->initialise(x->state); },
        [](void* c) { auto* x = static_cast<Context*>(c); x->on_cancellation(x->state); });
  }

  bool IsDone() const noexcept { return state_.load(std::memory_order_acquire) == kDone; }
  // True while a run is under way, on any thread (or was at a fork).
  bool RunUnderWay() const noexcept { return (Phase(state_.load(std::memory_order_acquire)) & kRunningTag) == kRunningTag; }
  // True while the calling thread is inside a run of any gate, that is,
  // inside an initialise (and whatever host callback it made).
  static bool AnyRunOnThisThread() noexcept { return detail::t_running_gates != nullptr; }
  // True while the calling thread is inside a run of this gate.
  bool RunningOnThisThread() const noexcept;

  using WaitSlot = detail::ThreadWait;
  // The calling thread's slot, valid while the thread lives.
  static WaitSlot& ThisThreadWaitSlot() noexcept { return detail::t_thread_wait; }
  // For a thread about to wait for the thread that owns `slot`: when that
  // thread waits on a gate the calling thread is running, neither would
  // ever return, so that wait is ended with an InvalidOperationError on its
  // thread (unless the run ends first). True when it was, or had been
  // already. The caller must keep the slot's thread alive for the call (it
  // holds what that thread works on).
  static bool ReleaseFromOwnRun(WaitSlot& slot) noexcept;
  // For tests: called on a waiting thread after it has read the state word
  // and shown its wait, right before it sleeps on that word: a release
  // then must still wake it. Null (the default) calls nothing.
  using BeforeSleepHook = void (*)(const OnceGate& gate);
  static void SetBeforeSleepForTesting(BeforeSleepHook hook) noexcept;
  // True in a forked child when a thread of an ancestor process was running
  // the initialisation at the fork: it never ends here.
  bool RunByAncestor() const noexcept {
    const uint32_t phase = Phase(state_.load(std::memory_order_acquire));
    return (phase & kRunningTag) == kRunningTag && phase != RunningIn(ForkOwner::CurrentGeneration());
  }

 private:
  // The state word's low half, its phase: one of these, or a run in
  // progress, tagged with its process's fork generation (RunningIn). Its
  // high half counts the changes of a running or idle word (each run's
  // start, each release by a runner), so that no such word ever comes back;
  // kDone and kFailed, after which nobody sleeps, are stored bare.
  static constexpr uint32_t kIdle = 0;
  static constexpr uint32_t kDone = 1;
  static constexpr uint32_t kFailed = 2;
  static constexpr uint32_t kRunningTag = 3;
  static constexpr uint64_t kChange = uint64_t{1} << 32;
  static uint32_t Phase(uint64_t word) noexcept { return static_cast<uint32_t>(word); }
  static uint64_t Count(uint64_t word) noexcept { return word & ~uint64_t{0xFFFFFFFF}; }
  static uint32_t RunningIn(uint64_t generation) noexcept {
    // 29 bits of the generation: a word left by an ancestor 2^29 forks deep
    // would be needed to mistake its run for one of this process.
    return static_cast<uint32_t>(generation << 3) | kRunningTag;
  }

  void RunSlow(void* context, void (*initialise)(void*), void (*on_cancellation)(void*));
  void Publish(uint32_t phase) noexcept;
  // Wakes the waiters of a run on this thread, one of which it has
  // released (ReleaseFromOwnRun).
  void WakeWaiters() noexcept;

  std::atomic<uint64_t> state_{kIdle};
  // Written before kFailed is published, never after: read without a lock.
  std::exception_ptr failure_;
  // The process of the last run, written by that run as it starts: only a
  // forked child reads it, for the message, when the run can no longer write.
  ForkOwner runner_;
  // The thread of the run under way, for waits that look for rings.
  WorkOwner running_thread_;
  const char* const work_;
};

}  // namespace tabulo
