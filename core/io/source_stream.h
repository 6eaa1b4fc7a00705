// Stream adapters over byte sources.
//
// SourceStream: a seekable read stream that owns a source; ByteSource::
// TryCreate can take the source back out (an atomic hand-over, so a
// concurrent take and dispose cannot both get it).
//
// ByteSourceStream: a forward-only read stream over one window of a source,
// optionally with a 64 KiB read-ahead rented from the shared pool. The
// read-ahead turns a decoder's many small reads into few large source reads;
// requests of 64 KiB or more bypass it so no byte is copied twice.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "core/io/array_pool.h"
#include "core/io/byte_source.h"
#include "core/io/stream.h"

namespace tabulo {

class SourceStream final : public Stream {
 public:
  // Takes ownership of `source` (disposed with the stream unless taken out).
  explicit SourceStream(ByteSourcePtr source);

  bool CanRead() const override { return true; }
  bool CanSeek() const override { return true; }
  int64_t Length() override { return source_->Length(); }
  int64_t Position() override { return position_; }
  // Any non-negative value is accepted, also past the end (reads there
  // return 0); negative values fail with ArgumentOutOfRangeError("value").
  void SetPosition(int64_t value) override;
  // An unknown origin fails for "origin", a negative result for "value".
  int64_t Seek(int64_t offset, SeekOrigin origin) override;
  size_t Read(std::span<uint8_t> dest) override;
  void SetLength(int64_t value) override;
  void Write(std::span<const uint8_t> src) override;
  // Disposes the source if the stream still owns it.
  void Dispose() override;
  StreamKind Kind() const override { return StreamKind::kSource; }

  // The source read from (whether or not still owned).
  const ByteSourcePtr& Source() const noexcept { return source_; }
  // Hands the owned source over to the caller, once: null when it was taken
  // or disposed already. The stream keeps reading from it afterwards.
  ByteSourcePtr TakeOwnedSource() noexcept;

 private:
  ByteSourcePtr source_;
  std::atomic<bool> owns_source_{true};
  int64_t position_ = 0;
};

class ByteSourceStream final : public Stream {
 public:
  static constexpr size_t kReadAheadSize = 65536;

  // The window [start, start + length) of `source`, which it does not own.
  // Negative start or length, or an end past INT64_MAX, fail with
  // ArgumentOutOfRangeError.
  ByteSourceStream(ByteSourcePtr source, int64_t start, int64_t length, bool buffered);
  ~ByteSourceStream() override { Dispose(); }

  bool CanRead() const override { return !disposed_.load(std::memory_order_relaxed); }
  bool CanSeek() const override { return false; }
  // Length, Position, SetPosition, Seek, SetLength and Write throw
  // UnsupportedError (inherited).
  size_t Read(std::span<uint8_t> dest) override;
  // Returns the read-ahead buffer to the pool, once; the source stays open.
  void Dispose() override;

 private:
  ByteSourcePtr source_;
  PooledBytes buffer_;
  int64_t end_;
  int64_t position_;
  uint32_t read_index_ = 0;
  uint32_t fill_count_ = 0;
  bool buffered_;
  std::atomic<bool> disposed_{false};
};

}  // namespace tabulo
