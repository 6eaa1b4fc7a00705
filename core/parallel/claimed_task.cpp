#include "core/parallel/claimed_task.h"

namespace tabulo {

void ClaimedTask::Schedule() {
  if (Inherited()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_ || finished_) return;
    if (held_) {
      wanted_ = true;
      return;
    }
    if (posted_) return;
    posted_ = true;
  }
  try {
    pool_.Post([self = shared_from_this()] { self->RunTask(); });
  } catch (...) {
    // No task: the owner's caller does the work when it takes the claim.
    std::lock_guard<std::mutex> lock(mutex_);
    posted_ = false;
  }
}

void ClaimedTask::RunTask() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    posted_ = false;
    if (closed_ || finished_) return;
    if (held_) {
      // The holder is letting go or about to; it sees this and goes on.
      wanted_ = true;
      return;
    }
    TakeLocked();
  }
  while (ReleaseOrContinue(round_())) {
  }
}

bool ClaimedTask::TryClaim(bool unless_posted) {
  if (Inherited()) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || finished_ || held_ || (unless_posted && posted_)) return false;
  TakeLocked();
  return true;
}

bool ClaimedTask::WaitAndClaim() {
  if (Inherited()) return false;
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [&] { return !held_; });
  if (closed_) return false;
  TakeLocked();
  return true;
}

bool ClaimedTask::ReleaseOrContinue(bool finished) {
  if (Inherited()) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished) finished_ = true;
    if (wanted_ && !closed_ && !finished_) {
      wanted_ = false;
      return true;
    }
    wanted_ = false;
    LetGoLocked();
  }
  idle_.notify_all();
  return false;
}

void ClaimedTask::Release(bool finished) {
  if (Inherited()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished) finished_ = true;
    wanted_ = false;
    LetGoLocked();
  }
  idle_.notify_all();
}

void ClaimedTask::Close() {
  if (Inherited()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  closed_ = true;
  if (!WorkOwner::ThisThreadOwnsWork()) {
    idle_.wait(lock, [&] { return !held_; });
    return;
  }
  // Stopping cannot fail: a ring this wait closes is broken at a wait of it
  // on a gate this thread runs, or by the next wait of it that can fail.
  WaitRecord record;
  while (held_) {
    LookForRing(record, WaitRecord::OnRing::kReleaseOrStay);
    idle_.wait_for(lock, kRunWaitSlice);
  }
}

}  // namespace tabulo
