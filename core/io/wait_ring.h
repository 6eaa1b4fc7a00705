// Refuses a wait that would close a ring of waits across threads.
//
// A host's read callback runs inside a block load (or the shared-string
// load) and may call back into the library, which may wait there for work
// of another thread: another block's load, a background producer's item.
// That thread may itself be inside a callback, waiting for a third, and so
// on; when the last of them waits for the first, none ever returns. The
// gate's own checks see only the rings of one or two threads, so each wait
// that could close a longer one looks along the chain before it sleeps:
// whose work it waits for (WorkOwner), what that thread waits for in turn,
// and so on. Coming back to itself, it would close the ring, and the wait is
// refused instead (or, where a wait cannot fail, another wait of the ring is
// made to fail; see the callers).
//
// Only a thread that owns work (runs a gate or holds a producer's claim)
// can be waited on, so only its waits can close a ring: a thread that owns
// nothing waits as before, without any of this. Owning is one store of the
// thread's record into the work's WorkOwner, and one store to end it; the
// looking and recording happen only on the way to a wait, under one
// process-wide lock, so that of two waits closing the same ring the second
// sees the first's record. Ownership changes only on running threads, so a
// ring can only be closed by a wait beginning, where it is looked for.
//
// Lifetimes: a record is read under the lock only. A waiter clears its
// record under the lock before it stops waiting, so the work it names is
// alive while the record shows it. A thread clears what it owns before it
// ends, and a thread that ever owned work takes the lock once at its exit,
// so a record found through a WorkOwner is alive while the lock is held.
//
// Fork: the lock is held across fork() by a fork handler and released on
// both sides. A record of another thread of an ancestor process (an older
// fork generation) ends the chain: that thread does not exist here.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace tabulo {

class OnceGate;
class WorkOwner;

namespace detail {

// What a thread waits on, for whoever waits on that thread in turn; one per
// thread, alive as long as its thread (see the lifetimes above).
struct ThreadWait {
  // The gate whose run this thread waits for, 0 while it waits on none;
  // with kReleased added once that gate's runner has told it to give up the
  // wait. The runner adds it only to the very word the waiter stored, and
  // the waiter takes the word back to 0 as its wait ends, so a release
  // never outlives the wait it was meant for.
  static constexpr uintptr_t kReleased = 1;
  std::atomic<uintptr_t> gate_wait{0};
  OnceGate* WaitingOn() const noexcept {
    return reinterpret_cast<OnceGate*>(gate_wait.load(std::memory_order_acquire) & ~kReleased);
  }
  bool Released() const noexcept { return (gate_wait.load(std::memory_order_acquire) & kReleased) != 0; }
  // Under the lock: whose work this thread waits for, while it owns work
  // itself; and the fork generation it was recorded in.
  const WorkOwner* waits_for = nullptr;
  uint64_t generation = 0;
  // Under the lock, for a wait that ends as soon as the work moves on (an
  // item made): the work's count of steps, and its value when the wait
  // began. Once it has moved, the wait is as good as over.
  const std::atomic<uint64_t>* progress = nullptr;
  uint64_t progress_seen = 0;
  // This thread only: how many pieces of work it owns, and whether its exit
  // takes the lock.
  int32_t owned = 0;
  bool exit_guarded = false;
};
extern constinit thread_local ThreadWait t_thread_wait;

void GuardThreadExit() noexcept;

}  // namespace detail

// The thread whose work a waiter waits for: the runner of a gate's run, the
// holder of a claim. Changed only by that thread.
class WorkOwner {
 public:
  WorkOwner() = default;
  WorkOwner(const WorkOwner&) = delete;
  WorkOwner& operator=(const WorkOwner&) = delete;

  // The calling thread owns the work until End, which it calls itself.
  void Begin() noexcept {
    detail::ThreadWait& me = detail::t_thread_wait;
    if (!me.exit_guarded) [[unlikely]] detail::GuardThreadExit();
    ++me.owned;
    thread_.store(&me, std::memory_order_release);
  }
  void End() noexcept {
    thread_.store(nullptr, std::memory_order_release);
    --detail::t_thread_wait.owned;
  }

  // True when the calling thread owns some work, so that its waits could
  // close a ring.
  static bool ThisThreadOwnsWork() noexcept { return detail::t_thread_wait.owned > 0; }

 private:
  friend class WaitRecord;
  std::atomic<detail::ThreadWait*> thread_{nullptr};
};

// A wait of the calling thread for a WorkOwner's work, while the thread owns
// work: recorded by Enter, cleared by Leave or the destructor.
class WaitRecord {
 public:
  // What a wait does when it would close a ring.
  enum class OnRing {
    // Fails: a gate's wait.
    kRefuse,
    // Fails, unless the owner's thread itself waits on a gate this thread
    // runs: that wait is ended instead (its work fails, and so does what
    // this thread waits for): a consumer's wait for its producer.
    kRefuseOrReleaseOwner,
    // Cannot fail: ends a wait of the ring on a gate this thread runs, if
    // there is one, and stays recorded, so that the next wait of the ring
    // to look finds the ring: a wait that stops background work.
    kReleaseOrStay,
  };
  WaitRecord() = default;
  ~WaitRecord() { Leave(); }
  WaitRecord(const WaitRecord&) = delete;
  WaitRecord& operator=(const WaitRecord&) = delete;

  // Looks along the chain from `owner` and records the wait, as above; true
  // when the wait would close a ring that ending another wait of it did not
  // break (recorded then only under kReleaseOrStay). Again at each slice of
  // a sliced wait: the owner may have changed. With `progress`, the wait
  // ends once that count has moved past `seen` (read before the caller last
  // looked for what it waits for).
  bool Enter(const WorkOwner& owner, OnRing on_ring, const std::atomic<uint64_t>* progress = nullptr,
                uint64_t seen = 0);
  void Leave() noexcept;

  // "<work> is under way on another thread that is waiting for this
  // thread's work, ...": the failure of a wait that would close a ring.
  static std::string RingMessage(const char* work);

  // True while `thread` has a wait recorded; for tests that wait for a
  // thread to be waiting before they let the next one wait.
  static bool RecordedForTesting(const detail::ThreadWait& thread);

 private:
  bool recorded_ = false;
};

}  // namespace tabulo
