#include "core/writer/write_offload_stream.h"

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/io/errors.h"
#include "core/parallel/bounded_queue.h"
#include "core/parallel/failure_slot.h"
#include "core/writer/writer_guards.h"

namespace tabulo {

namespace {

struct Item {
  PooledBytes array;
  int32_t count = 0;
};

}  // namespace

struct WriteOffloadStream::Shared : std::enable_shared_from_this<Shared> {
  Shared(StreamPtr in, WorkerPool& p) : inner(std::move(in)), pool(p) {}

  StreamPtr inner;
  WorkerPool& pool;
  BoundedQueue<Item> queue{kQueueCapacity};
  FailureSlot fault;

  std::mutex mutex;
  std::condition_variable idle;  // signalled when the claim is released
  int pending = 0;       // posted tasks not yet started
  bool writing = false;  // the claim: someone writes to the inner stream
  bool wanted = false;   // an item arrived while the claim was held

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

  // Ends a claim; true when an item arrived meanwhile and the holder must
  // drain again.
  bool ReleaseClaim() {
    std::lock_guard<std::mutex> lock(mutex);
    if (wanted) {
      wanted = false;
      return true;
    }
    writing = false;
    idle.notify_all();
    return false;
  }

  void RunTask() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      --pending;
      if (writing) {
        wanted = true;
        return;
      }
      writing = true;
    }
    do {
      DrainQueued();
    } while (ReleaseClaim());
  }

  // Producer side, after a push: makes sure someone will write it.
  void Schedule() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (writing) {
        wanted = true;
        return;
      }
      if (pending > 0) return;
      ++pending;
    }
    try {
      pool.Post([self = shared_from_this()] { self->RunTask(); });
    } catch (...) {
      // No task: the producer writes when the queue fills and at the end.
      std::lock_guard<std::mutex> lock(mutex);
      --pending;
    }
  }

  // Producer side, on a full queue: writes the oldest item itself when no
  // consumer is running. False when one is running (the caller may wait).
  bool TryWriteOldest() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (writing) return false;
      writing = true;
    }
    Item item;
    if (queue.TryPop(item)) WriteItem(item);
    // A task that started meanwhile left the rest to the holder.
    while (ReleaseClaim()) DrainQueued();
    return true;
  }

  // Waits for a running consumer, then writes whatever is still queued.
  void DrainAll() {
    {
      std::unique_lock<std::mutex> lock(mutex);
      idle.wait(lock, [&] { return !writing; });
      writing = true;
    }
    do {
      DrainQueued();
    } while (ReleaseClaim());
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
  if (closed_ || shared_ == nullptr) return;
  // Abandon: nothing more is written; a write in progress ends first, since
  // the inner stream is disposed after it.
  shared_->queue.Complete();
  shared_->queue.TakeAll();
  {
    std::unique_lock<std::mutex> lock(shared_->mutex);
    shared_->idle.wait(lock, [&] { return !shared_->writing; });
    shared_->writing = true;  // no later task touches the inner stream
  }
  FailureCleanup::Dispose(shared_->inner.get());
}

size_t WriteOffloadStream::Read(std::span<uint8_t>) {
  throw UnsupportedError("The stream does not support reading.");
}

size_t WriteOffloadStream::QueuedBuffers() const { return shared_->queue.Size(); }

void WriteOffloadStream::Write(std::span<const uint8_t> src) {
  shared_->fault.RethrowIfFailed();
  if (src.empty()) return;
  if (src.size() > size_t{INT32_MAX}) throw ArithmeticOverflowError();
  PooledBytes copy(src.size());
  std::memcpy(copy.data(), src.data(), src.size());
  Enqueue(std::move(copy), static_cast<int32_t>(src.size()));
}

void WriteOffloadStream::EnqueueOwned(PooledBytes array, int32_t count) {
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
      s.Schedule();
      break;
    }
    if (s.queue.IsCompleted()) break;
    if (s.TryWriteOldest()) continue;
    // A consumer is running: it drains the queue before it ends.
    if (s.queue.Push(std::move(item))) {
      s.Schedule();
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
  Shared& s = *shared_;
  s.queue.Complete();
  s.DrainAll();
  s.fault.RethrowIfFailed();
  if (!closed_) s.inner->Flush();
}

void WriteOffloadStream::Close() {
  if (closed_) return;
  closed_ = true;
  Shared& s = *shared_;
  s.queue.Complete();
  s.DrainAll();
  {
    // Later tasks find the claim taken and leave the inner stream alone.
    std::lock_guard<std::mutex> lock(s.mutex);
    s.writing = true;
  }
  if (s.fault.HasFailure()) {
    FailureCleanup::Dispose(s.inner.get());
    s.fault.RethrowIfFailed();
  }
  s.inner->Dispose();
}

}  // namespace tabulo
