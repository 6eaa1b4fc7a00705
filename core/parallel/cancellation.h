// Cooperative cancellation. A CancellationSource is cancelled once; its
// tokens are cheap to copy and to test (one atomic load), and waiters that
// must wake on cancellation register a callback. A default token is never
// cancelled.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace tabulo {

namespace detail {
struct CancellationState;
}

class CancellationRegistration;

class CancellationToken {
 public:
  CancellationToken() = default;

  bool IsCancellationRequested() const noexcept;
  bool CanBeCancelled() const noexcept { return state_ != nullptr; }
  // Throws OperationCancelledError when cancellation was requested.
  void ThrowIfCancellationRequested() const;

  // Runs `callback` once when cancellation is requested: on the cancelling
  // thread, or at once on this thread when it already was. Callbacks must
  // not throw and must not cancel the same source. The registration removes
  // the callback when destroyed and waits for it if it is running on another
  // thread, so whatever the callback touches may be destroyed right after.
  [[nodiscard]] CancellationRegistration Register(std::function<void()> callback) const;

 private:
  friend class CancellationSource;
  explicit CancellationToken(std::shared_ptr<detail::CancellationState> state)
      : state_(std::move(state)) {}
  std::shared_ptr<detail::CancellationState> state_;
};

class CancellationRegistration {
 public:
  CancellationRegistration() = default;
  CancellationRegistration(CancellationRegistration&& other) noexcept;
  CancellationRegistration& operator=(CancellationRegistration&& other) noexcept;
  CancellationRegistration(const CancellationRegistration&) = delete;
  CancellationRegistration& operator=(const CancellationRegistration&) = delete;
  ~CancellationRegistration() { Unregister(); }

  // Removes the callback (idempotent); see CancellationToken::Register.
  void Unregister() noexcept;

 private:
  friend class CancellationToken;
  CancellationRegistration(std::shared_ptr<detail::CancellationState> state, uint64_t id)
      : state_(std::move(state)), id_(id) {}
  std::shared_ptr<detail::CancellationState> state_;
  uint64_t id_ = 0;
};

class CancellationSource {
 public:
  CancellationSource();
  CancellationToken Token() const { return CancellationToken(state_); }
  bool IsCancellationRequested() const noexcept;
  // Requests cancellation (once; later calls do nothing) and runs the
  // registered callbacks on this thread.
  void Cancel() noexcept;

 private:
  std::shared_ptr<detail::CancellationState> state_;
};

}  // namespace tabulo
