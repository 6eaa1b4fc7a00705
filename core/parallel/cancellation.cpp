#include "core/parallel/cancellation.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

#include "core/io/errors.h"

namespace tabulo {

namespace detail {

struct CancellationState {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::condition_variable callback_done;
  std::list<std::pair<uint64_t, std::function<void()>>> callbacks;
  uint64_t next_id = 1;
  // The callback Cancel is running right now (0: none) and on which thread,
  // so an unregistration from another thread can wait for it to finish.
  uint64_t running_id = 0;
  std::thread::id running_thread;
};

}  // namespace detail

bool CancellationToken::IsCancellationRequested() const noexcept {
  return state_ != nullptr && state_->cancelled.load(std::memory_order_acquire);
}

void CancellationToken::ThrowIfCancellationRequested() const {
  if (IsCancellationRequested()) throw OperationCancelledError();
}

CancellationRegistration CancellationToken::Register(std::function<void()> callback) const {
  if (state_ == nullptr) return {};
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->cancelled.load(std::memory_order_acquire)) {
      uint64_t id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(callback));
      return CancellationRegistration(state_, id);
    }
  }
  callback();
  return {};
}

CancellationRegistration::CancellationRegistration(CancellationRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancellationRegistration& CancellationRegistration::operator=(
    CancellationRegistration&& other) noexcept {
  if (this != &other) {
    Unregister();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void CancellationRegistration::Unregister() noexcept {
  if (state_ == nullptr) return;
  std::unique_lock<std::mutex> lock(state_->mutex);
  for (auto it = state_->callbacks.begin(); it != state_->callbacks.end(); ++it) {
    if (it->first == id_) {
      // Destroyed outside the lock: a callback's captures may be anything.
      auto doomed = std::move(it->second);
      state_->callbacks.erase(it);
      lock.unlock();
      state_.reset();
      return;
    }
  }
  if (state_->running_id == id_ && state_->running_thread != std::this_thread::get_id()) {
    state_->callback_done.wait(lock, [&] { return state_->running_id != id_; });
  }
  lock.unlock();
  state_.reset();
}

CancellationSource::CancellationSource() : state_(std::make_shared<detail::CancellationState>()) {}

bool CancellationSource::IsCancellationRequested() const noexcept {
  return state_->cancelled.load(std::memory_order_acquire);
}

void CancellationSource::Cancel() noexcept {
  auto& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.cancelled.exchange(true, std::memory_order_acq_rel)) return;
  // The lock is not held while a callback runs: callbacks take other locks
  // (a queue's), and a thread holding one of those may be unregistering.
  while (!s.callbacks.empty()) {
    auto [id, callback] = std::move(s.callbacks.front());
    s.callbacks.pop_front();
    s.running_id = id;
    s.running_thread = std::this_thread::get_id();
    lock.unlock();
    try {
      callback();
    } catch (...) {
      // A throwing callback is a bug of its owner; the others still run.
    }
    callback = nullptr;
    lock.lock();
    s.running_id = 0;
    s.callback_done.notify_all();
  }
}

}  // namespace tabulo
