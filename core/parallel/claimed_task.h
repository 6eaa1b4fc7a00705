// Background work that one thread at a time does, under an exclusive claim:
// a worker-pool task posted on demand, or a caller that takes the claim and
// does a share itself.
//
// No pool task ever waits here. A task that finds the claim held asks the
// holder for another round and ends; a task that finds the work closed or
// finished ends at once. A round ends when the work runs out (an empty
// queue, a full one the producer parked on), and the holder lets go unless
// a round was asked for meanwhile. At most one task is posted and not yet
// started, so a burst of requests costs one post.
//
// The task holds only this object, never its owner's state: after Close
// returns, no round runs and nothing calls `round` again, so the owner's
// state may be destroyed while late tasks still sit in the pool's queue.
//
// When no task can be posted, nothing runs in the background until the
// owner's caller takes the claim; owners keep a caller-side road for that.
//
// A caller that owns work itself (runs a gate, as a read callback inside a
// block load does, or holds another claim) and waits here for the holder
// may close a ring of waits: the holder, or a thread it waits for in turn,
// may be waiting for the caller's work. Such a caller waits in short slices
// and looks for the ring before each (WaitRecord): a holder waiting on a
// gate the caller runs is made to give up that wait with a failure, which
// the round reports like any other; another ring fails the caller's wait
// where it can fail (RingMessage with this work's name). A thread that owns
// nothing waits plainly: nobody can be waiting for it.
//
// A stop that would close a ring cannot fail, and where no other wait of
// the ring can be made to fail (two read callbacks, each inside a round of
// its own work, each closing the other's) it would wait for ever. Inside a
// LeftoverScope such a stop (CloseOrLeave) returns at once instead, the
// round still running: no round starts after it, and the running one ends
// by itself once the call it is in returns. Whatever that round still uses
// the stopping code hands to the scope (LeftoverScope::Keep) rather than
// freeing it, and the round's holder frees it, on its own thread, as it lets
// go of the claim.
//
// In a forked child the claim is inherited (ForkOwner): its holder and its
// posted task may be parent threads that do not exist there, and its lock
// may be held for ever. There it is never claimed, posted, waited for or
// closed: every call returns at once without taking the lock (TryClaim and
// WaitAndClaim fail), and the owner must leave the object behind rather
// than destroy it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/io/fork_owner.h"
#include "core/io/wait_ring.h"
#include "core/parallel/worker_pool.h"

namespace tabulo {

// What the closes of one disposal leave to rounds they did not wait for;
// see above. A scope is the calling thread's until it ends, and the
// innermost one is the one in force. Kept things are freed in the order
// they were kept, once every round left by a stop under the scope has ended
// (by whichever holder lets go last), or as the scope ends when none was
// left running by then.
class LeftoverScope {
 public:
  LeftoverScope() noexcept : outer_(current_) { current_ = this; }
  ~LeftoverScope() { current_ = outer_; }
  LeftoverScope(const LeftoverScope&) = delete;
  LeftoverScope& operator=(const LeftoverScope&) = delete;

  // True when a stop under the innermost scope has left its round running.
  static bool Detached() noexcept { return current_ != nullptr && current_->leftovers_ != nullptr; }
  // Under such a scope, frees `thing` (destroys it) once those rounds have
  // ended; elsewhere, and when there is no memory to keep it, at once, as
  // if the scope were not there.
  template <typename T>
  static void Keep(T thing) noexcept {
    if (!Detached()) return;
    try {
      current_->leftovers_->kept.push_back(std::make_unique<Kept<T>>(std::move(thing)));
    } catch (...) {
      // `thing` goes now, as it would have without the scope.
    }
  }

 private:
  friend class ClaimedTask;
  struct Leftover {
    virtual ~Leftover() = default;
  };
  template <typename T>
  struct Kept final : Leftover {
    explicit Kept(T&& t) : thing(std::move(t)) {}
    T thing;
  };
  struct Leftovers {
    std::vector<std::unique_ptr<Leftover>> kept;
    ~Leftovers() {
      for (auto& k : kept) k.reset();
    }
  };
  // For a stop about to leave its round: what the round's holder drops as
  // it lets go; null outside a scope, or without memory (the stop waits).
  static std::shared_ptr<Leftovers> Adopt() noexcept;

  std::shared_ptr<Leftovers> leftovers_;
  LeftoverScope* const outer_;
  static thread_local LeftoverScope* current_;
};

class ClaimedTask : public std::enable_shared_from_this<ClaimedTask> {
 public:
  // Runs with the claim held; returns true when the work is finished for
  // good (no round runs after that). Must not throw.
  using Round = std::function<bool()>;

  // Owned through a shared_ptr (std::make_shared): posted tasks hold it.
  // `work` names the work in the failure of a refused wait, e.g. "The
  // background decompression"; a string that outlives this.
  ClaimedTask(WorkerPool& pool, Round round, const char* work = "The background work")
      : pool_(pool), round_(std::move(round)), work_(work) {}
  ClaimedTask(const ClaimedTask&) = delete;
  ClaimedTask& operator=(const ClaimedTask&) = delete;

  WorkerPool& Pool() const noexcept { return pool_; }
  // True in a process forked since this was made; see above.
  bool Inherited() const noexcept { return owner_.Inherited(); }
  const ForkOwner& Owner() const noexcept { return owner_; }

  // Makes sure a round runs after this call: posts a task unless one is
  // posted and not yet started; when the claim is held, the holder runs
  // another round before letting go. Does nothing once closed or finished.
  void Schedule();

  // Takes the claim when it is free and the work is neither closed nor
  // finished. With `unless_posted`, also leaves it when a posted task has not
  // started yet (it will do the work).
  bool TryClaim(bool unless_posted = false);
  // Waits until the claim is free, then takes it; false once closed.
  bool WaitAndClaim();
  // Ends a claim. True when a round was asked for meanwhile and the work
  // is neither finished nor closed: the holder keeps the claim and runs
  // again. `finished` marks the work as done for good.
  bool ReleaseOrContinue(bool finished = false);
  // Ends a claim and forgets any request for another round.
  void Release(bool finished = false);

  // No round starts after this, and it returns once a running one has
  // ended. Idempotent.
  void Close() { CloseOrLeave(false); }
  // As Close, except that inside a LeftoverScope, with `may_leave`, a wait
  // that would close a ring returns false at once, the round still running
  // (see above). True when no round runs any more.
  bool CloseOrLeave(bool may_leave = true);

  // For a caller that owns work and is about to wait (again) for the
  // holder: records the wait unless it would close a ring, see above (and
  // WaitRecord::Enter, which it returns).
  bool LookForRing(WaitRecord& record, WaitRecord::OnRing on_ring) const {
    return record.Enter(holder_, on_ring);
  }
  // The same for a wait that ends at the holder's next step (Progressed),
  // `seen` being Progress() from before the caller last looked for it.
  bool LookForRing(WaitRecord& record, WaitRecord::OnRing on_ring, uint64_t seen) const {
    return record.Enter(holder_, on_ring, &progress_, seen);
  }
  uint64_t Progress() const noexcept { return progress_.load(std::memory_order_acquire); }
  // By the holder, after each step a waiter may be waiting for.
  void Progressed() noexcept { progress_.fetch_add(1, std::memory_order_release); }
  const char* Work() const noexcept { return work_; }
  // How long such a caller waits between two looks.
  static constexpr std::chrono::milliseconds kRunWaitSlice{2};

 private:
  void RunTask();
  // Requires mutex_.
  // Both on the holder's thread.
  void TakeLocked() noexcept {
    held_ = true;
    holder_.Begin();
  }
  // Also hands over what stops left to the round, to be dropped once the
  // lock is let go.
  [[nodiscard]] std::vector<std::shared_ptr<LeftoverScope::Leftovers>> LetGoLocked() noexcept {
    held_ = false;
    holder_.End();
    return std::exchange(leftovers_, {});
  }

  WorkerPool& pool_;
  const Round round_;
  const char* const work_;
  const ForkOwner owner_;
  std::mutex mutex_;
  std::condition_variable idle_;  // signalled when the claim is released
  bool posted_ = false;           // a task is posted and has not started
  bool held_ = false;             // the claim
  // The holder's thread, while held.
  WorkOwner holder_;
  std::atomic<uint64_t> progress_{0};
  bool wanted_ = false;           // a round was asked for while it was held
  // What the stops that left the running round hand to its holder.
  std::vector<std::shared_ptr<LeftoverScope::Leftovers>> leftovers_;
  bool finished_ = false;
  bool closed_ = false;
};

}  // namespace tabulo
