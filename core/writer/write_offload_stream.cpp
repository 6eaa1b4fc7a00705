#include "core/writer/write_offload_stream.h"

#include <cstring>
#include <utility>

#include "core/io/errors.h"
#include "core/parallel/bounded_queue.h"
#include "core/parallel/claimed_task.h"
#include "core/parallel/failure_slot.h"
#include "core/writer/writer_guards.h"

namespace tabulo {

namespace {

struct Item {
  PooledBytes array;
  int32_t count = 0;
};

}  // namespace

// Unlike a producer's task, this one consumes: the claim is the right to
// write to the inner stream, and the caller's side takes it over only when
// the queue is full (TryWriteOldest) or at the end (DrainAll).
struct WriteOffloadStream::Shared {
  Shared(StreamPtr in, WorkerPool& pool)
      : inner(std::move(in)), writer(std::make_shared<ClaimedTask>(pool, [this] {
          DrainQueued();
          return false;
        })) {}
  ~Shared() { writer->Close(); }

  StreamPtr inner;
  BoundedQueue<Item> queue{kQueueCapacity};
  FailureSlot fault;
  const std::shared_ptr<ClaimedTask> writer;

  // Writes one item. Requires the claim. The first failure is kept, the
  // queue closed and emptied (each array going back to its pool).
  void WriteItem(Item& item) noexcept {
    if (!fault.HasFailure()) {
      try {
        inner->Write(item.array.span().first(static_cast<size_t>(item.count)));
      } catch (...) {
        fault.Store(std::current_exception());
        queue.Complete();
        queue.TakeAll();
      }
    }
    item.array.Return();
  }

  // Writes queued items until the queue is empty. Requires the claim.
  void DrainQueued() noexcept {
    Item item;
    while (queue.TryPop(item)) WriteItem(item);
  }

  // Producer side, on a full queue: writes the oldest item itself when no
  // consumer is running. False when one is running (the caller may wait).
  bool TryWriteOldest() {
    if (!writer->TryClaim()) return false;
    Item item;
    if (queue.TryPop(item)) WriteItem(item);
    // A task that started meanwhile left the rest to the holder.
    while (writer->ReleaseOrContinue()) DrainQueued();
    return true;
  }

  // Waits for a running consumer, then writes whatever is still queued.
  void DrainAll() {
    if (!writer->WaitAndClaim()) return;  // closed: nothing is queued
    do {
      DrainQueued();
    } while (writer->ReleaseOrContinue());
  }
};

WriteOffloadStream::WriteOffloadStream(StreamPtr inner, WorkerPool* pool) {
  if (inner == nullptr) throw ArgumentNullError("inner");
  try {
    shared_ = std::make_shared<Shared>(inner, pool != nullptr ? *pool : WorkerPool::Shared());
  } catch (...) {
    FailureCleanup::Dispose(inner.get());
    throw;
  }
}

WriteOffloadStream::~WriteOffloadStream() {
  if (shared_ == nullptr) return;
  if (shared_->writer->Inherited()) {
    ForkOwner::Abandon(std::move(shared_));
    return;
  }
  if (closed_) return;
  // Abandon: nothing more is written; a write in progress ends first, since
  // the inner stream is disposed after it, and no later task touches it.
  shared_->queue.Complete();
  shared_->queue.TakeAll();
  shared_->writer->Close();
  FailureCleanup::Dispose(shared_->inner.get());
}

size_t WriteOffloadStream::Read(std::span<uint8_t>) {
  throw UnsupportedError("The stream does not support reading.");
}

size_t WriteOffloadStream::QueuedBuffers() const {
  return shared_->writer->Inherited() ? 0 : shared_->queue.Size();
}

void WriteOffloadStream::FailIfInherited() const {
  const ClaimedTask& writer = *shared_->writer;
  if (!writer.Inherited()) return;
  throw InvalidOperationError(writer.Owner().InheritedMessage(
      "The writer's write-behind queue", "opened it", "cannot write through it",
      "Open the writer again in the child."));
}

void WriteOffloadStream::Write(std::span<const uint8_t> src) {
  FailIfInherited();
  shared_->fault.RethrowIfFailed();
  if (src.empty()) return;
  if (src.size() > size_t{INT32_MAX}) throw ArithmeticOverflowError();
  PooledBytes copy(src.size());
  std::memcpy(copy.data(), src.data(), src.size());
  Enqueue(std::move(copy), static_cast<int32_t>(src.size()));
}

void WriteOffloadStream::EnqueueOwned(PooledBytes array, int32_t count) {
  if (shared_->writer->Inherited()) {
    array.Return();  // the caller's array, not the queue's
    FailIfInherited();
  }
  if (count <= 0 || shared_->fault.HasFailure()) {
    array.Return();
    shared_->fault.RethrowIfFailed();
    return;
  }
  if (static_cast<size_t>(count) > array.size()) {
    array.Return();
    throw ArgumentOutOfRangeError("count");
  }
  Enqueue(std::move(array), count);
}

void WriteOffloadStream::Enqueue(PooledBytes array, int32_t count) {
  Shared& s = *shared_;
  Item item{std::move(array), count};
  for (;;) {
    if (s.queue.TryPush(std::move(item))) {
      s.writer->Schedule();
      break;
    }
    if (s.queue.IsCompleted()) break;
    if (s.TryWriteOldest()) continue;
    // A consumer is running: it drains the queue before it ends.
    if (s.queue.Push(std::move(item))) {
      s.writer->Schedule();
      break;
    }
    break;
  }
  if (item.array.data() != nullptr) {
    // Not queued: the queue was closed (a failure, a flush or a close).
    item.array.Return();
    s.fault.RethrowIfFailed();
    throw InvalidOperationError("The channel has been closed.");
  }
  s.fault.RethrowIfFailed();
}

void WriteOffloadStream::Flush() {
  FailIfInherited();
  Shared& s = *shared_;
  s.queue.Complete();
  s.DrainAll();
  s.fault.RethrowIfFailed();
  if (!closed_) s.inner->Flush();
}

void WriteOffloadStream::Close() {
  if (closed_) return;
  FailIfInherited();
  closed_ = true;
  Shared& s = *shared_;
  s.queue.Complete();
  s.DrainAll();
  // Later tasks find the writing closed and leave the inner stream alone.
  s.writer->Close();
  if (s.fault.HasFailure()) {
    FailureCleanup::Dispose(s.inner.get());
    s.fault.RethrowIfFailed();
  }
  s.inner->Dispose();
}

}  // namespace tabulo
