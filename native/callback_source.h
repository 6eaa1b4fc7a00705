// The caller's C callbacks as engine objects: tb_source as a ByteSource,
// tb_stream as a forward-only Stream, with every callback result checked and
// turned into a failure with an exact message.
//
// Close runs the caller's close callback exactly once (an atomic exchange
// decides which of the workbook, the cache above the source or the open
// export's failure path gets it) and never while a read callback of the same
// object is running: reads count themselves in flight, the close that wins
// the exchange waits for them to leave, and a read that starts after the
// exchange fails as disposed without calling back. Without that, a worker
// that passed the closed check could still call read_at after close had
// released the caller's state.
//
// A forked child inherits the count of reads its parent's threads had in
// flight, but not the threads: those reads never leave there. So the count
// carries the fork generation of the process that counted it; a child's
// first read starts it afresh, and a child's close waits only for its own
// reads, then runs the close callback at once (nothing of the child's is
// inside a callback then).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/io/byte_source.h"
#include "core/io/errors.h"
#include "core/io/stream.h"
#include "tabulo/tabulo.h"

namespace tabulo::native {

namespace detail {
// Counts the reads under way of one callback object and runs its close once.
class CloseGate {
 public:
  // True and counted when the object is still open; the caller then calls
  // Leave. False (not counted) once closing has begun.
  bool Enter() noexcept;
  void Leave() noexcept;
  // True for the one caller that must run the close callback, after every
  // read in flight has left.
  bool BeginClose() noexcept;
  bool IsClosed() const noexcept { return closed_.load(); }

 private:
  // The fork generation of the counting process (its low 32 bits) above the
  // count of its reads in flight.
  static constexpr uint64_t kCountMask = 0xFFFFFFFFu;
  static uint64_t Tag() noexcept;

  std::atomic<bool> closed_{false};
  std::atomic<uint64_t> in_flight_{0};
};
}  // namespace detail

class CallbackByteSource final : public ByteSource {
 public:
  static constexpr std::string_view kInvalidMessage =
      "tb_open_source needs a non-NULL source whose struct_size is sizeof(tb_source), whose "
      "read_at is set and whose length is 0 or more, and a non-NULL out_handle.";

  // Copies the caller's fields; throws ArgumentCheckError with kInvalidMessage
  // when the structure (or out_handle) is unusable. Nothing is owned then.
  static std::shared_ptr<CallbackByteSource> TryCreate(const tb_source* source,
                                                       const uint64_t* out_handle);

  explicit CallbackByteSource(const tb_source& source) noexcept;
  ~CallbackByteSource() override { Close(); }

  int64_t Length() const override { return length_; }
  // One read_at call of at most min(length - offset, dest.size()) bytes.
  size_t ReadAt(int64_t offset, std::span<uint8_t> dest) override;
  void Dispose() override { Close(); }
  // Runs the close callback once, after the reads in flight; idempotent.
  void Close() noexcept;

 private:
  void* user_;
  int64_t length_;
  int64_t (*read_at_)(void*, int64_t, uint8_t*, int64_t);
  void (*close_)(void*);
  detail::CloseGate gate_;
};

class CallbackReadStream final : public Stream {
 public:
  static constexpr std::string_view kInvalidMessage =
      "tb_open_stream needs a non-NULL stream whose struct_size is sizeof(tb_stream) and whose "
      "read is set, and a non-NULL out_handle.";

  static std::shared_ptr<CallbackReadStream> TryCreate(const tb_stream* stream,
                                                       const uint64_t* out_handle);

  explicit CallbackReadStream(const tb_stream& stream) noexcept;
  ~CallbackReadStream() override { Close(); }

  bool CanRead() const override { return !gate_.IsClosed(); }
  bool CanSeek() const override { return false; }
  // Length, Position, seeking and writing throw UnsupportedError (inherited).
  size_t Read(std::span<uint8_t> dest) override;
  void Dispose() override { Close(); }
  void Close() noexcept;

  // Reads up to n bytes ahead (fewer only at the end of the stream) and keeps
  // them for replay: the next reads return them first, exactly once. The view
  // lives until those bytes have been read back.
  std::span<const uint8_t> Prefill(size_t n);

 private:
  // One read callback into dest, checked.
  size_t ReadCallback(std::span<uint8_t> dest);

  void* user_;
  int64_t (*read_)(void*, uint8_t*, int64_t);
  void (*close_)(void*);
  detail::CloseGate gate_;
  std::vector<uint8_t> replay_;
  size_t replay_position_ = 0;
};

namespace SourceErrors {

// The failure of a callback result r for a request of `requested` bytes:
// for -1 the thread's source error (taken and cleared) or "<prefix>
// failed."; for any other value "<prefix> returned r for a request of N
// bytes, which is not a valid result." (a source error is discarded then).
IoError CreateReadFailure(std::string_view prefix, int64_t r, int64_t requested);

// Reads the whole stream: chunks doubling from 1 MiB to 64 MiB, one final
// buffer of exactly the total. A total above min(limit, 2147483591) fails
// with ExcelLimitExceededException "MaxBufferedBytes".
std::vector<uint8_t> ReadAllWithLimit(Stream& stream, int64_t limit);

}  // namespace SourceErrors

}  // namespace tabulo::native
