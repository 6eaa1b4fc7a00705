// The per-thread last-error store behind tb_last_error and tb_last_error_ptr.
//
// Each thread owns one UTF-8 buffer that only grows (to max(256, n) bytes for
// a message of n bytes, never doubled), so the pointer tb_last_error_ptr hands
// out stays valid until a longer message arrives on that thread. The state is
// a trivially destructible thread_local: nothing here runs at static or
// thread_local destruction, so an export called from a host's atexit handler
// or from another library's thread_local destructor still works. The buffers
// are freed when the thread ends by a separate thread_local releaser.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tabulo::native {

class LastError {
 public:
  // Messages longer than this are cut at a UTF-8 boundary: every thread keeps
  // its largest buffer for life, so an unbounded message (a failure quoting a
  // caller's huge sheet name) would pin that much memory per thread.
  static constexpr int32_t kMaxMessageBytes = 1 << 20;
  static constexpr int32_t kMinBufferBytes = 256;

  // Makes `message` the thread's last error. Invalid UTF-8 is replaced by
  // U+FFFD so the caller always receives valid UTF-8. Never throws: when no
  // buffer can be had, a fixed out-of-memory sentence is stored instead.
  static void Set(std::string_view message) noexcept;
  static void Clear() noexcept;

  // The message bytes currently stored (empty when none). Valid until the
  // next Set on this thread.
  static std::string_view View() noexcept;

  // Bodies of tb_last_error and tb_last_error_ptr.
  static int32_t CopyTo(char* buf, int32_t cap, int32_t* out_len) noexcept;
  static const char* GetPointer(int32_t* out_len) noexcept;

  // The thread's source error: left by a caller's failing read callback
  // through tb_set_source_error, consumed by the read that called it.
  static void SetSourceError(std::string_view message) noexcept;
  static void ClearSourceError() noexcept;
  // Returns and clears the source error ("" when none).
  static std::string TakeSourceError();

  // The UTF-8 buffer's capacity (0 before the first message); for tests of
  // the growth rule.
  static int32_t CapacityForTesting() noexcept;
};

}  // namespace tabulo::native
