#include "core/io/wait_ring.h"

#include <pthread.h>

#include <mutex>

#include "core/io/fork_owner.h"
#include "core/io/once_gate.h"

namespace tabulo {

namespace detail {
constinit thread_local ThreadWait t_thread_wait;
}  // namespace detail

namespace {

using detail::ThreadWait;

// Never destroyed: threads of the pool may still end, and take it, while
// the process exits.
std::mutex& RingLock() {
  static std::mutex* const lock = [] {
    auto* m = new std::mutex;
    // Held across fork(), so that a child never inherits it held by a
    // thread it does not have.
    pthread_atfork([] { RingLock().lock(); }, [] { RingLock().unlock(); }, [] { RingLock().unlock(); });
    return m;
  }();
  return *lock;
}

// Takes the lock at the thread's exit: a record found through a WorkOwner
// under the lock then outlives the look (see the header).
struct ExitGuard {
  ~ExitGuard() { std::lock_guard<std::mutex> hold(RingLock()); }
};

// Longer chains are not followed: the records can hold a ring only where a
// wait that cannot fail stays on it, and a look must end even there.
constexpr int kMaxHops = 4096;

}  // namespace

void detail::GuardThreadExit() noexcept {
  // Made before the first ownership ends, so that its destructor runs after.
  static thread_local ExitGuard guard;
  (void)guard;
  RingLock();
  t_thread_wait.exit_guarded = true;
}

bool WaitRecord::Enter(const WorkOwner& owner, OnRing on_ring,
                                      const std::atomic<uint64_t>* progress, uint64_t seen) {
  ThreadWait& me = detail::t_thread_wait;
  const uint64_t generation = ForkOwner::CurrentGeneration();
  std::lock_guard<std::mutex> hold(RingLock());
  // The thread whose wait ends at `at`'s owner, as the chain is followed.
  ThreadWait* waiter = &me;
  const WorkOwner* at = &owner;
  ThreadWait* closing = nullptr;
  ThreadWait* first = nullptr;  // the owner's thread
  for (int hops = 0; at != nullptr && hops < kMaxHops; ++hops) {
    ThreadWait* runner = at->thread_.load(std::memory_order_acquire);
    if (runner == nullptr) break;
    if (hops == 0) first = runner;
    if (runner == &me) {
      closing = waiter;
      break;
    }
    if (runner->generation != generation) break;
    // Its wait is met already: it goes on as soon as it wakes.
    if (runner->progress != nullptr && runner->progress->load(std::memory_order_acquire) != runner->progress_seen) {
      break;
    }
    waiter = runner;
    at = runner->waits_for;
  }
  bool closes = false;
  if (closing != nullptr) {
    switch (on_ring) {
      case OnRing::kRefuse:
        closes = true;
        break;
      case OnRing::kRefuseOrReleaseOwner:
        closes = closing != first || !OnceGate::ReleaseFromOwnRun(*closing);
        break;
      case OnRing::kReleaseOrStay:
        closes = !OnceGate::ReleaseFromOwnRun(*closing);
        break;
    }
  }
  if (closes && on_ring != OnRing::kReleaseOrStay) {
    me.waits_for = nullptr;
    me.progress = nullptr;
    recorded_ = false;
    return true;
  }
  me.waits_for = &owner;
  me.generation = generation;
  me.progress = progress;
  me.progress_seen = seen;
  recorded_ = true;
  return closes;
}

void WaitRecord::Leave() noexcept {
  if (!recorded_) return;
  recorded_ = false;
  std::lock_guard<std::mutex> hold(RingLock());
  detail::t_thread_wait.waits_for = nullptr;
  detail::t_thread_wait.progress = nullptr;
}

bool WaitRecord::RecordedForTesting(const detail::ThreadWait& thread) {
  std::lock_guard<std::mutex> hold(RingLock());
  return thread.waits_for != nullptr;
}

std::string WaitRecord::RingMessage(const char* work) {
  return std::string(work) +
         " is under way on another thread that is waiting for this thread's work, so this thread cannot wait"
         " for it: a read callback called back into the library. A row cursor, typed reader or Arrow stream"
         " that made this read has ended: open a new one after the callback returns.";
}

}  // namespace tabulo
