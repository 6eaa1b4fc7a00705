#include "core/io/reader_lifetime.h"

#include <cassert>
#include <utility>

#include "core/io/errors.h"

namespace tabulo {

ReaderLifetime::ReaderLifetime(std::function<void()> close_action)
    : close_action_(std::move(close_action)) {}

void ReaderLifetime::AddRef(std::string_view owner) {
  int32_t count = count_.load(std::memory_order_acquire);
  for (;;) {
    // A count of 0 means the close action has run or is running; closed
    // means the workbook is gone, so no new enumerator may start on it.
    if (count == 0 || closed_.load(std::memory_order_acquire) != 0) {
      throw ObjectDisposedError(owner);
    }
    if (count_.compare_exchange_weak(count, count + 1, std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      return;
    }
  }
}

void ReaderLifetime::Release() noexcept {
  int32_t before = count_.fetch_sub(1, std::memory_order_acq_rel);
  assert(before > 0 && "ReaderLifetime released more often than referenced");
  if (before == 1) {
    // Only this thread gets here; the action object goes with its run.
    std::function<void()> action = std::move(close_action_);
    if (action) action();
  }
}

void ReaderLifetime::Close() noexcept {
  if (closed_.exchange(1, std::memory_order_acq_rel) == 0) Release();
}

ReaderLifetime::Reference ReaderLifetime::Reference::Take(std::shared_ptr<ReaderLifetime> lifetime,
                                                          std::string_view owner) {
  lifetime->AddRef(owner);
  Reference ref;
  ref.lifetime_ = std::move(lifetime);
  ref.held_.store(true, std::memory_order_release);
  return ref;
}

ReaderLifetime::Reference& ReaderLifetime::Reference::operator=(Reference&& other) noexcept {
  if (this != &other) {
    Release();
    lifetime_ = std::move(other.lifetime_);
    held_.store(other.held_.exchange(false, std::memory_order_acq_rel), std::memory_order_release);
  }
  return *this;
}

void ReaderLifetime::Reference::Release() noexcept {
  if (held_.exchange(false, std::memory_order_acq_rel)) lifetime_->Release();
}

}  // namespace tabulo
