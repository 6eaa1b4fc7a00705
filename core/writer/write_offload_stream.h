// Write-behind: a write-only stream that puts a queue of four buffers and a
// consumer between a sheet writer and the stream it writes to, so that rows
// are formatted while earlier buffers are compressed and written.
//
// The consumer is a worker-pool task that writes queued buffers until the
// queue is empty and then ends; the next enqueue posts it again. No pool task
// ever waits: writing to the inner stream is one exclusive claim, and
// whoever holds it writes. A producer that finds the queue full while no
// consumer is running (its task queued behind busy workers, the producer
// itself on the only worker, or no task could be posted) takes the claim and
// writes the oldest buffer itself. Only while a consumer is running does the
// producer wait for room, and that wait ends because the running consumer
// drains the queue before it lets go of the claim.
//
// The first failure of the inner stream is kept and raised on the
// producer's next call, and on every call after. Every array returns to the
// pool it came from exactly once: copied writes rent from the shared pool,
// owned buffers come from BiffBuffer's pool, and the lease remembers which.
//
// Close() (also Stream::Dispose) closes the queue, writes what is queued,
// then disposes the inner stream; it raises the kept failure. Flush() is
// final too: it writes everything and flushes the inner stream, and later
// writes fail. A destructor reached without Close() drops what is queued
// and disposes the inner stream quietly.
//
// A forked child inherits the stream but not its consumer, which may be in
// the middle of a write to the inner stream, holding the claim or the
// queue's lock. The inner stream is the parent's output besides. So in a
// child every call fails with an InvalidOperationError saying so (Close
// too, since what was queued is not written), the inner stream is neither
// written nor disposed, and the queue and the claim are left behind
// untouched (ForkOwner).
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/io/array_pool.h"
#include "core/io/stream.h"
#include "core/parallel/worker_pool.h"

namespace tabulo {

class WriteOffloadStream final : public Stream {
 public:
  static constexpr size_t kQueueCapacity = 4;

  // Takes over `inner`; the consumer runs on `pool` (null: the shared pool).
  explicit WriteOffloadStream(StreamPtr inner, WorkerPool* pool = nullptr);
  ~WriteOffloadStream() override;
  WriteOffloadStream(const WriteOffloadStream&) = delete;
  WriteOffloadStream& operator=(const WriteOffloadStream&) = delete;

  bool CanRead() const override { return false; }
  bool CanSeek() const override { return false; }
  bool CanWrite() const override { return true; }
  size_t Read(std::span<uint8_t> dest) override;

  // Copies the bytes into a shared-pool array and queues it.
  void Write(std::span<const uint8_t> src) override;
  // Queues `array` (count bytes of it) without copying; the stream owns the
  // array whatever happens.
  void EnqueueOwned(PooledBytes array, int32_t count);
  void Flush() override;
  void Dispose() override { Close(); }
  // Idempotent; raises the kept failure (after disposing the inner stream).
  void Close();

  // Buffers waiting in the queue (tests).
  size_t QueuedBuffers() const;

 private:
  struct Shared;
  void Enqueue(PooledBytes array, int32_t count);
  // In a forked child: leaves the shared state behind and fails.
  void FailIfInherited() const;

  // A shared_ptr so that a forked child can leave it behind.
  std::shared_ptr<Shared> shared_;
  bool closed_ = false;
};

}  // namespace tabulo
