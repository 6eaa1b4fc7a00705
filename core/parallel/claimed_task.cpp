#include "core/parallel/claimed_task.h"

namespace tabulo {

thread_local LeftoverScope* LeftoverScope::current_ = nullptr;

std::shared_ptr<LeftoverScope::Leftovers> LeftoverScope::Adopt() noexcept {
  if (current_ == nullptr) return nullptr;
  try {
    if (current_->leftovers_ == nullptr) current_->leftovers_ = std::make_shared<Leftovers>();
  } catch (...) {
    return nullptr;
  }
  return current_->leftovers_;
}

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
  std::vector<std::shared_ptr<LeftoverScope::Leftovers>> leftovers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished) finished_ = true;
    if (wanted_ && !closed_ && !finished_) {
      wanted_ = false;
      return true;
    }
    wanted_ = false;
    leftovers = LetGoLocked();
  }
  idle_.notify_all();
  // Last: what a stop left to this round may be the owner's whole state,
  // and with it the owner's reference to this object (the task holds one).
  leftovers.clear();
  return false;
}

void ClaimedTask::Release(bool finished) {
  if (Inherited()) return;
  std::vector<std::shared_ptr<LeftoverScope::Leftovers>> leftovers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished) finished_ = true;
    wanted_ = false;
    leftovers = LetGoLocked();
  }
  idle_.notify_all();
  leftovers.clear();
}

bool ClaimedTask::CloseOrLeave(bool may_leave) {
  if (Inherited()) return true;
  std::unique_lock<std::mutex> lock(mutex_);
  closed_ = true;
  if (!WorkOwner::ThisThreadOwnsWork()) {
    idle_.wait(lock, [&] { return !held_; });
    return true;
  }
  // Stopping cannot fail: a ring this wait closes is broken at a wait of it
  // on a gate this thread runs, or by the next wait of it that can fail, or,
  // where the caller can leave the round running, by not waiting.
  WaitRecord record;
  while (held_) {
    if (LookForRing(record, WaitRecord::OnRing::kReleaseOrStay) && may_leave) {
      if (std::shared_ptr<LeftoverScope::Leftovers> leftovers = LeftoverScope::Adopt()) {
        try {
          leftovers_.push_back(std::move(leftovers));
          return false;
        } catch (...) {
          // No room to hand them over: wait, as without a scope.
        }
      }
    }
    idle_.wait_for(lock, kRunWaitSlice);
  }
  return true;
}

}  // namespace tabulo
