// Keeps a workbook's package alive while row enumerators opened on it are
// still reading, even after the caller disposed the workbook. The workbook
// holds one reference, each open enumerator one more; whoever drops the last
// runs the close action, exactly once, on its own thread. Only atomic
// compare-and-swap, decrement and exchange are used, so any thread may open
// and dispose enumerators concurrently.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace tabulo {

class ReaderLifetime {
 public:
  // The action releases the reader's package; it must not throw.
  explicit ReaderLifetime(std::function<void()> close_action);
  ReaderLifetime(const ReaderLifetime&) = delete;
  ReaderLifetime& operator=(const ReaderLifetime&) = delete;

  // Takes a reference for a new enumerator; fails with ObjectDisposedError
  // naming `owner` once the workbook is closed or fully released.
  void AddRef(std::string_view owner);
  // Drops one reference; the drop from 1 to 0 runs the close action.
  void Release() noexcept;
  // The workbook's dispose: releases its own reference the first time only.
  void Close() noexcept;

  int32_t Count() const noexcept { return count_.load(std::memory_order_acquire); }
  bool IsClosed() const noexcept { return closed_.load(std::memory_order_acquire) != 0; }

  // One enumerator's reference: move-only, released at most once however
  // often Release() is called or from how many threads.
  class Reference {
   public:
    Reference() noexcept = default;
    // AddRef on `lifetime` for `owner`; failures of AddRef pass through.
    static Reference Take(std::shared_ptr<ReaderLifetime> lifetime, std::string_view owner);
    Reference(Reference&& other) noexcept
        : lifetime_(std::move(other.lifetime_)),
          held_(other.held_.exchange(false, std::memory_order_acq_rel)) {}
    Reference& operator=(Reference&& other) noexcept;
    Reference(const Reference&) = delete;
    Reference& operator=(const Reference&) = delete;
    ~Reference() { Release(); }

    // Releases the reference if still held; later calls do nothing.
    void Release() noexcept;
    bool Held() const noexcept { return held_.load(std::memory_order_acquire); }

   private:
    // Kept until destruction: a concurrent Release reads it after winning
    // the exchange, so it is never reset while the reference may be used.
    std::shared_ptr<ReaderLifetime> lifetime_;
    std::atomic<bool> held_{false};
  };

 private:
  std::function<void()> close_action_;
  std::atomic<int32_t> count_{1};
  std::atomic<int32_t> closed_{0};
};

}  // namespace tabulo
