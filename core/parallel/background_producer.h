// Items made ahead of their consumer on the worker pool, into a bounded
// queue: the loop a prefetching reader and a parallel sheet read share.
//
// The producer never blocks a worker. It asks the queue for room before
// making each item; on a full queue it parks (its task ends), and the pop
// that drains the queue to half re-posts it. A consumer finding the queue
// empty while nobody produces may make the next item itself (see WhenDry).
// Producing is one exclusive claim (ClaimedTask), so whatever `make`
// touches is only ever touched by one thread at a time.
//
// The first failure of `make` is kept (a cancellation while the production
// is cancelled is not a failure) and the queue completed: the consumer
// takes every item queued before it, then sees the end and asks for the
// failure. Stop cancels, waits for a running producer, and afterwards
// nothing calls `make` or `end` again (StopOrLeave may leave that producer
// running instead, see ClaimedTask); Clear then drops what is queued and
// the failure on the calling thread.
//
// One made under a CallerOnlyScope never posts its producer: its consumer
// makes every item itself, whatever it asks for when dry.
//
// One made earlier may be read by a thread that owns work itself (a read
// callback inside a block load, or a producer's holder): its producer, on a
// worker, may be waiting for that work, directly or through other threads.
// Such a consumer waits in slices and looks for that ring before each (see
// ClaimedTask): a producer waiting on a gate the consumer runs fails that
// wait, the production ends with that failure and the consumer sees the end
// and the failure as after any other; any other ring fails the consumer's
// Take with an InvalidOperationError. A posted task that has not started
// within a slice it no longer waits for (every worker may be waiting on the
// consumer's work) but makes the item itself. A Stop there waits alike, and
// breaks a ring where it can (it cannot fail).
//
// In a forked child the producer is inherited (ForkOwner): the thread making
// an item at the fork, and the task posted to make the next, are the
// parent's and gone, and the queue's lock may be held for ever. There Take
// and TryTake fail with an InvalidOperationError saying so, Start, Cancel,
// Stop and Clear do nothing, and the destructor leaves the queue, the
// failure and the claim behind untouched. The owner's own state that `make`
// uses may be mid-change too; the owner leaves it behind as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "core/io/errors.h"
#include "core/io/wait_ring.h"
#include "core/parallel/bounded_queue.h"
#include "core/parallel/caller_only.h"
#include "core/parallel/cancellation.h"
#include "core/parallel/claimed_task.h"
#include "core/parallel/failure_slot.h"
#include "core/io/fork_owner.h"
#include "core/parallel/worker_pool.h"

namespace tabulo {

template <typename T>
class BackgroundProducer {
 public:
  // Makes the next item into `item` (default-made, dropped when not queued);
  // false at the end of the data. Failures escape.
  using Make = std::function<bool(T& item, const CancellationToken& token)>;
  // Runs once, under the claim, when production ends (the data ended, a
  // failure, a cancellation seen by the producer); may be empty. Must not
  // throw.
  using End = std::function<void()>;

  // What a consumer does on an empty queue while nobody is producing.
  enum class WhenDry {
    // Makes one item itself: waiting for a task that has not started could
    // be forever when every worker waits the same way.
    kMakeOne,
    // Waits for a posted task that has not started yet, unless the consumer
    // runs on one of the pool's workers (the task may be queued behind it).
    kAwaitPostedTask,
  };

  // `work` names the production in the failure of a refused wait (see
  // ClaimedTask).
  BackgroundProducer(WorkerPool& pool, size_t capacity, Make make, End end = {},
                     const char* work = "The background work")
      : make_(std::move(make)),
        end_(std::move(end)),
        shared_(std::make_shared<Shared>(capacity)),
        claim_(std::make_shared<ClaimedTask>(
            pool, [this] { return Produce(SIZE_MAX) == Outcome::kFinished; }, work)),
        queue_(shared_->queue),
        cancel_(shared_->cancel),
        failure_(shared_->failure) {}
  ~BackgroundProducer() {
    if (Inherited()) {
      ForkOwner::Abandon(shared_);
      ForkOwner::Abandon(claim_);
      return;
    }
    Stop();
  }
  BackgroundProducer(const BackgroundProducer&) = delete;
  BackgroundProducer& operator=(const BackgroundProducer&) = delete;

  // True in a process forked since this was made; see above.
  bool Inherited() const noexcept { return claim_->Inherited(); }
  const ForkOwner& Owner() const noexcept { return claim_->Owner(); }

  // Posts the producer (again): at the start, or after a consumer made an
  // item itself.
  void Start() { Schedule(); }

  // An item already queued, never waiting.
  bool TryTake(T& out) {
    FailIfInherited();
    bool resume = false;
    if (!queue_.TryPop(out, &resume)) return false;
    if (resume) Schedule();
    return true;
  }

  // The next item; false when production has ended and every item was taken
  // (see Failure), or when `wait` is cancelled.
  bool Take(T& out, WhenDry dry, const CancellationToken& wait = {}) {
    FailIfInherited();
    bool resume = false;
    // Kept from slice to slice, so that a sliced wait shows without a gap
    // while it lasts; an item made since `seen` ends it for whoever looks.
    WaitRecord record;
    for (;;) {
      if (wait.IsCancellationRequested()) return false;
      const uint64_t seen = claim_->Progress();
      if (queue_.TryPop(out, &resume)) break;
      if (MakeOne(dry, record)) continue;
      // Someone is producing right now, or production ended.
      if (WorkOwner::ThisThreadOwnsWork()) [[unlikely]] {
        if (claim_->LookForRing(record, WaitRecord::OnRing::kRefuseOrReleaseOwner, seen)) {
          throw InvalidOperationError(WaitRecord::RingMessage(claim_->Work()));
        }
        const auto status = queue_.PopFor(out, wait, &resume, ClaimedTask::kRunWaitSlice);
        if (status == BoundedQueue<T>::PopStatus::kItem) break;
        if (status != BoundedQueue<T>::PopStatus::kTimedOut) return false;
        dry = WhenDry::kMakeOne;
        continue;
      }
      if (queue_.Pop(out, wait, &resume) == BoundedQueue<T>::PopStatus::kItem) break;
      return false;
    }
    if (resume) Schedule();
    return true;
  }

  // The token `make` is given: cancelled by Cancel and Stop.
  CancellationToken Token() const { return cancel_.Token(); }
  void Cancel() noexcept {
    if (!Inherited()) cancel_.Cancel();
  }

  // The kept failure (null while there is none, and in a forked child).
  std::exception_ptr Failure() const noexcept { return Inherited() ? nullptr : failure_.Get(); }
  // Moves the failure out; later failures are still dropped.
  std::exception_ptr TakeFailure() noexcept { return Inherited() ? nullptr : failure_.Take(); }

  size_t Queued() const { return Inherited() ? 0 : queue_.Size(); }

  // Cancels and waits for a running producer (at most one `make` call,
  // which cannot be interrupted). Idempotent.
  void Stop() noexcept {
    if (Inherited()) return;
    cancel_.Cancel();
    claim_->Close();
  }
  // As Stop, except that inside a LeftoverScope a wait that would close a
  // ring returns false at once (ClaimedTask::CloseOrLeave): the running
  // `make` goes on, and this object with what `make` and `end` use must
  // outlive it (LeftoverScope::Keep). True when stopped.
  bool StopOrLeave() noexcept {
    if (Inherited()) return true;
    cancel_.Cancel();
    return claim_->CloseOrLeave();
  }
  // After Stop: drops the queued items and the failure here, not on
  // whichever thread would otherwise let go of them last.
  void Clear() noexcept {
    if (Inherited()) return;
    queue_.TakeAll();
    failure_.Take();
  }

 private:
  enum class Outcome { kMore, kParked, kFinished };

  // What a forked child leaves behind: whatever the parent's threads lock.
  struct Shared {
    explicit Shared(size_t capacity) : queue(capacity) {}
    BoundedQueue<T> queue;
    CancellationSource cancel;
    FailureSlot failure;
  };

  void FailIfInherited() const {
    if (!Inherited()) return;
    throw InvalidOperationError(Owner().InheritedMessage(
        "The background producer", "started it", "cannot take its items", "Start the work again in the child."));
  }

  // Makes up to `max_items` items. Requires the claim.
  Outcome Produce(size_t max_items) {
    const CancellationToken token = cancel_.Token();
    try {
      for (size_t made = 0;; ++made) {
        if (made == max_items) return Outcome::kMore;
        if (token.IsCancellationRequested()) break;
        // Checked before making the item: the queue has one producer, so the
        // push below always finds the slot free.
        if (!queue_.HasRoomOrPark()) return Outcome::kParked;
        T item{};
        if (!make_(item, token)) break;
        if (!queue_.TryPush(std::move(item))) {
          throw InternalError("The producer's queue refused an item it had room for.");
        }
        claim_->Progressed();
      }
    } catch (...) {
      failure_.CaptureCurrent(token);
    }
    if (end_) end_();
    queue_.Complete();
    claim_->Progressed();
    return Outcome::kFinished;
  }

  // Consumer side, on an empty queue: makes one item under the claim unless
  // someone is producing, production has ended, or `dry` says to wait. True
  // when it made an item (or ended the data).
  bool MakeOne(WhenDry dry, WaitRecord& record) {
    const bool unless_posted =
        !caller_only_ && dry == WhenDry::kAwaitPostedTask && !claim_->Pool().OnWorkerThread();
    if (!claim_->TryClaim(unless_posted)) return false;
    // Not waiting while it makes the item.
    record.Leave();
    const bool finished = Produce(1) == Outcome::kFinished;
    claim_->Release(finished);
    // The background carries on from here.
    if (!finished) Schedule();
    return true;
  }

  void Schedule() {
    if (!caller_only_) claim_->Schedule();
  }

  const Make make_;
  const End end_;
  const std::shared_ptr<Shared> shared_;
  const std::shared_ptr<ClaimedTask> claim_;
  BoundedQueue<T>& queue_;
  CancellationSource& cancel_;
  FailureSlot& failure_;
  // Made under a CallerOnlyScope: nothing is posted, ever.
  const bool caller_only_ = CallerOnlyScope::Active();
};

}  // namespace tabulo
