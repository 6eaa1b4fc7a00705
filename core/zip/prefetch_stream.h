// Decompresses a ZIP entry ahead of its reader on the worker pool, so that
// inflating and parsing overlap.
//
// A producer reads the inner stream in 64 KiB chunks (pooled arrays) into a
// bounded queue of 4 and, when an expected CRC-32 is given, checks it as the
// declared size is reached. The reader copies out of the current chunk and
// any further chunks already queued, waiting only for the first byte.
//
// The producer never blocks a worker. It asks the queue for room before
// making each chunk; on a full queue it parks (its task ends) and the pop
// that frees a slot re-posts it. Otherwise a few prefetching cursors read in
// turn from one thread would hold every worker waiting and starve the pool.
// A reader running on one of the pool's workers never waits for a producer
// task queued behind it: on an empty queue with no producer running it makes
// the next chunk itself (as does any reader when no task could be posted).
// Producing is exclusive (one claim under the stream's lock), so the inner
// stream and the running CRC are only ever touched by one thread at a time.
//
// Failures of the inner stream or the CRC check are stored and raised on
// the reader after every chunk queued before them, and again on every later
// read. Disposal cancels, waits for a running producer, returns every chunk
// to the pool and disposes the inner stream; it never raises the producer's
// failure. A disposal by a read callback whose wait would close a ring
// (ClaimedTask) leaves the running producer to end by itself, and the rest
// to it.
//
// A forked child inherits the stream but not the producer: the chunk being
// made at the fork, the inner stream in the middle of that read and the
// queue's lock are the parent's. So in a child every read fails with an
// InvalidOperationError saying so (reading on would need the inner stream's
// state, which a producer caught mid-read leaves undefined), and disposal
// returns at once: it gives back the reader's own chunk and leaves the rest,
// inner stream included, behind untouched.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/io/array_pool.h"
#include "core/io/stream.h"
#include "core/parallel/worker_pool.h"

namespace tabulo {

class PrefetchStream final : public Stream {
 public:
  static constexpr size_t kChunkSize = 65536;
  static constexpr size_t kQueueCapacity = 4;

  // Takes over `inner` (disposed with this stream, also when construction
  // fails) and starts the producer on `pool` (null: the shared pool).
  // `expected_crc`, when present, is checked against the CRC-32 of the
  // first `declared_size` bytes when exactly that many have been produced.
  PrefetchStream(StreamPtr inner, int64_t declared_size, std::optional<uint32_t> expected_crc,
                 WorkerPool* pool = nullptr);
  ~PrefetchStream() override;

  bool CanRead() const override { return true; }
  bool CanSeek() const override { return false; }
  // Length, Position, SetPosition, Seek, SetLength and Write throw
  // UnsupportedError (inherited); Flush does nothing.

  // 0 only for an empty destination or at the end of the data; rethrows the
  // producer's failure once the chunks before it have been read.
  size_t Read(std::span<uint8_t> dest) override;
  // Idempotent; see above.
  void Dispose() override;

  // Chunks waiting in the queue (tests).
  size_t QueuedChunks() const;

 private:
  struct Chunk {
    PooledBytes bytes;
    size_t length = 0;
  };
  struct Shared;
  // The producer's state once it has stopped: disposes the inner stream.
  struct Stopped {
    std::shared_ptr<Shared> shared;
    Stopped(std::shared_ptr<Shared> s) noexcept : shared(std::move(s)) {}
    Stopped(Stopped&&) noexcept = default;
    Stopped& operator=(Stopped&&) = delete;
    ~Stopped();
    void Dispose();
  };

  // The next chunk into current_; with `wait` false, only one already queued.
  bool TakeChunk(bool wait);
  // In a forked child: the failure every read raises.
  void FailIfInherited() const;

  // Shared with nothing, but a shared_ptr so that a forked child can leave
  // it behind (ForkOwner::Abandon).
  std::shared_ptr<Shared> shared_;
  Chunk current_;
  size_t current_pos_ = 0;
  std::atomic<bool> disposed_{false};
};

}  // namespace tabulo
