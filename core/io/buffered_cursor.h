// A window over the unread part of a parser's input, scanned in place.
//
// Stream mode: a pooled byte array holds [Start, End) unread bytes; the
// parser advances Start as it consumes and asks for more when a token or
// record is incomplete. One read fills the whole free tail, unread bytes move
// to the front only when the tail is empty or under a quarter of the window
// (bounding the bytes moved per byte read), and the window doubles only when
// it is full of unread bytes, never beyond its limit ("MaxCellBytes" for the
// readers), so a hostile file cannot make a reader hold an unbounded token.
//
// Memory mode: the caller's own bytes are the window (no copy, no pool, no
// padding past their end), EndOfData is set from the start and no stream is
// ever read. Kernels scanning the window must therefore stay within End.
//
// Positions are 32-bit indexes into the window; Consumed() = BaseOffset() +
// Start() is the 64-bit input offset of the next unread byte. A parser that
// must resume a search after a refill keeps its scan position relative to
// Start() (say `scanned = pos - Start()`), since a refill may move the bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/io/array_pool.h"
#include "core/io/stream.h"

namespace tabulo {

class BufferedStreamCursor {
 public:
  static constexpr int32_t kDefaultInitialSize = 65536;

  // An empty cursor at the end of data (as after Dispose).
  BufferedStreamCursor() noexcept = default;
  // Stream mode: rents at least `initial_size` (> 0) bytes whatever the
  // limit; the limit (<= 0: none) is compared only when the window grows.
  BufferedStreamCursor(int32_t initial_size, int32_t limit, std::string_view limit_name);
  // Memory mode over bytes the caller keeps alive and unchanged while the
  // cursor is used. At most 2,147,483,591 bytes ("ArrayMaxLength").
  static BufferedStreamCursor OverMemory(std::span<const uint8_t> bytes, int32_t limit,
                                         std::string_view limit_name);

  BufferedStreamCursor(BufferedStreamCursor&& other) noexcept { *this = std::move(other); }
  BufferedStreamCursor& operator=(BufferedStreamCursor&& other) noexcept;
  BufferedStreamCursor(const BufferedStreamCursor&) = delete;
  BufferedStreamCursor& operator=(const BufferedStreamCursor&) = delete;
  ~BufferedStreamCursor() = default;

  // The window; valid until the next Compact, fill or Dispose.
  const uint8_t* Data() const noexcept { return data_; }
  int32_t Capacity() const noexcept { return capacity_; }
  int32_t Start() const noexcept { return start_; }
  int32_t End() const noexcept { return end_; }
  int32_t Available() const noexcept { return end_ - start_; }
  std::span<const uint8_t> Unread() const noexcept {
    return {data_ + start_, static_cast<size_t>(end_ - start_)};
  }
  bool EndOfData() const noexcept { return end_of_data_; }
  int64_t BaseOffset() const noexcept { return base_offset_; }
  int64_t Consumed() const noexcept { return base_offset_ + start_; }
  bool IsPooled() const noexcept { return pooled_; }
  int32_t Limit() const noexcept { return limit_; }

  // Consumes n bytes (0 <= n <= Available()).
  void Advance(int32_t n) noexcept { start_ += n; }
  // Start() <= start <= End().
  void SetStart(int32_t start) noexcept { start_ = start; }

  // Makes room after End: nothing while the free tail is non-empty and
  // either nothing was consumed or at least a quarter of the window is free;
  // else moves the unread bytes to the front; a window full of unread bytes
  // doubles (failing under the limit name with the doubled size, the cursor
  // unchanged). A no-op in memory mode.
  void Compact();

  // Unless the data has ended: Compact, then one read into the free tail.
  // A read of 0 sets EndOfData and no read is attempted after it. Returns
  // the count read. Stream failures pass through; the window keeps its bytes.
  size_t FillFrom(Stream& stream);

  // Reads until at least n bytes are unread or the data ends; parsers test
  // Available() inline and call this only when short.
  void Ensure(Stream& stream, int64_t n) {
    if (Available() >= n || end_of_data_) return;
    EnsureSlow(stream, n);
  }
  void EnsureSlow(Stream& stream, int64_t n);

  // Compacts once (growing only a window full of unread bytes), then reads
  // until at least `target` bytes are unread, the free tail is used up or the
  // data ends. A parser that found no complete token asks for twice what it
  // holds, then rescans from where its search stopped.
  void Refill(Stream& stream, int64_t target);

  // Unless the data has ended (always so in memory mode): drops the unread
  // bytes and reads the rest of the stream through the window, unparsed,
  // until the data ends, so that the stream's end-of-data checks (sizes,
  // CRC-32) run. The window is reused and never grows. Returns the count
  // read; afterwards the cursor is empty and ended, Consumed() at the end of
  // the input. Stream failures pass through.
  int64_t Drain(Stream& stream);

  // Returns a pooled window; the cursor becomes empty and ended.
  void Dispose() noexcept;

 private:
  void ReadOnce(Stream& stream);

  std::string limit_name_;
  PooledBytes lease_;  // stream mode only
  const uint8_t* data_ = nullptr;
  int64_t base_offset_ = 0;
  int32_t capacity_ = 0;
  int32_t limit_ = 0;
  int32_t start_ = 0;
  int32_t end_ = 0;
  bool pooled_ = false;
  bool end_of_data_ = true;
};

}  // namespace tabulo
