#include "core/zip/prefetch_stream.h"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/io/errors.h"
#include "core/parallel/bounded_queue.h"
#include "core/parallel/cancellation.h"
#include "core/parallel/failure_slot.h"
#include "core/zip/crc32.h"

namespace tabulo {

// State shared by the stream and its producer tasks. A task may start after
// the stream is gone (it was queued behind other work); it then sees
// `closed` and returns without touching the inner stream.
struct PrefetchStream::Shared : std::enable_shared_from_this<Shared> {
  enum class Outcome { kMore, kParked, kFinished };

  Shared(StreamPtr in, int64_t declared, std::optional<uint32_t> crc, WorkerPool& p)
      : inner(std::move(in)), declared_size(declared), expected_crc(crc), pool(p) {}

  StreamPtr inner;
  const int64_t declared_size;
  const std::optional<uint32_t> expected_crc;
  WorkerPool& pool;
  BoundedQueue<Chunk> queue{kQueueCapacity};
  CancellationSource cancel;
  FailureSlot fault;

  // Touched only by the holder of the producing claim.
  uint32_t running_crc = 0;
  int64_t total = 0;

  std::mutex mutex;
  std::condition_variable idle;  // signalled when the claim is released
  int pending = 0;         // posted tasks not yet started
  bool producing = false;  // the claim: someone is making chunks
  bool wanted = false;     // a resume arrived while the claim was held
  bool finished = false;   // the queue is complete
  bool closed = false;     // the stream is disposed

  // Makes up to `max_chunks` chunks. Requires the claim.
  Outcome Produce(size_t max_chunks) {
    CancellationToken token = cancel.Token();
    PooledBytes chunk;
    try {
      for (size_t made = 0;; ++made) {
        if (made == max_chunks) return Outcome::kMore;
        if (token.IsCancellationRequested()) break;
        // Checked before making the chunk: the queue has one producer, so
        // the push below always finds the slot free.
        if (!queue.HasRoomOrPark()) return Outcome::kParked;
        chunk = PooledBytes(kChunkSize);
        size_t n = inner->Read(chunk.span().first(kChunkSize));
        if (n == 0) break;
        if (expected_crc.has_value()) {
          running_crc = Crc32::Update(running_crc, chunk.span().first(n));
          total += static_cast<int64_t>(n);
          // A total that passes the declared size without meeting it is
          // the limited stream's to report (it sees the surplus).
          if (total == declared_size && running_crc != *expected_crc) {
            throw InvalidDataError("The ZIP entry's data does not match its CRC-32.");
          }
        }
        Chunk item{std::move(chunk), n};
        if (!queue.TryPush(std::move(item))) {
          throw InternalError("The prefetch queue refused a chunk it had room for.");
        }
      }
    } catch (...) {
      fault.CaptureCurrent(token);
    }
    chunk.Return();
    queue.Complete();
    return Outcome::kFinished;
  }

  void RunTask() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      --pending;
      if (closed || finished) return;
      if (producing) {
        // The holder is parking or about to; it sees this and goes on.
        wanted = true;
        return;
      }
      producing = true;
    }
    for (;;) {
      Outcome outcome = Produce(SIZE_MAX);
      std::lock_guard<std::mutex> lock(mutex);
      if (outcome == Outcome::kFinished) finished = true;
      if (outcome == Outcome::kParked && wanted && !closed) {
        wanted = false;
        continue;
      }
      wanted = false;
      producing = false;
      idle.notify_all();
      return;
    }
  }

  // Reader side: a slot was freed for a parked producer, or the reader made
  // a chunk itself and the background should carry on.
  void Schedule() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed || finished) return;
      if (producing) {
        wanted = true;
        return;
      }
      if (pending > 0) return;
      ++pending;
    }
    try {
      pool.Post([self = shared_from_this()] { self->RunTask(); });
    } catch (...) {
      // No task: the reader makes the chunks itself when the queue runs dry
      // (StealOne sees no pending task).
      std::lock_guard<std::mutex> lock(mutex);
      --pending;
    }
  }

  // Reader side, on an empty queue: makes one chunk itself, unless someone
  // is producing or the data has ended, when waiting could be forever:
  //  - the reader runs on one of the pool's own workers, and the producer
  //    task may be queued behind it (every worker a waiting reader);
  //  - no task is pending at all (posting one failed).
  // Readers on other threads otherwise wait: taking the work over would
  // stall the background producer that is about to start. True when it made
  // a chunk (or ended the data).
  bool StealOne() {
    bool on_worker = pool.OnWorkerThread();
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (closed || finished || producing) return false;
      if (!on_worker && pending > 0) return false;
      producing = true;
    }
    Outcome outcome = Produce(1);
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (outcome == Outcome::kFinished) finished = true;
      producing = false;
      wanted = false;
      idle.notify_all();
    }
    if (outcome != Outcome::kFinished) Schedule();
    return true;
  }
};

PrefetchStream::PrefetchStream(StreamPtr inner, int64_t declared_size,
                               std::optional<uint32_t> expected_crc, WorkerPool* pool) {
  if (inner == nullptr) throw ArgumentNullError("inner");
  try {
    if (declared_size < 0) {
      throw ArgumentOutOfRangeError(
          "declared_size",
          "The declared size must not be negative; got " + DecimalText(declared_size) + ".");
    }
    shared_ = std::make_shared<Shared>(inner, declared_size, expected_crc,
                                       pool != nullptr ? *pool : WorkerPool::Shared());
  } catch (...) {
    inner->Dispose();
    throw;
  }
  shared_->Schedule();
}

PrefetchStream::~PrefetchStream() {
  try {
    Dispose();
  } catch (...) {
    // A destructor abandons quietly; Dispose() reports.
  }
}

size_t PrefetchStream::QueuedChunks() const { return shared_->queue.Size(); }

bool PrefetchStream::TakeChunk() {
  Chunk next;
  bool resume = false;
  for (;;) {
    if (shared_->queue.TryPop(next, &resume)) break;
    if (shared_->StealOne()) continue;
    if (shared_->queue.Pop(next, {}, &resume) == BoundedQueue<Chunk>::PopStatus::kItem) break;
    return false;  // complete and drained
  }
  if (resume) shared_->Schedule();
  current_ = std::move(next);
  current_pos_ = 0;
  return true;
}

size_t PrefetchStream::Read(std::span<uint8_t> dest) {
  if (disposed_.load(std::memory_order_relaxed)) throw ObjectDisposedError("PrefetchStream");
  if (dest.empty()) return 0;
  size_t copied = 0;
  while (copied < dest.size()) {
    if (current_pos_ == current_.length) {
      if (copied == 0) {
        if (!TakeChunk()) break;
      } else {
        // Only chunks already queued: never wait once there is something.
        bool resume = false;
        Chunk next;
        if (!shared_->queue.TryPop(next, &resume)) break;
        if (resume) shared_->Schedule();
        current_ = std::move(next);
        current_pos_ = 0;
      }
    }
    size_t k = std::min(current_.length - current_pos_, dest.size() - copied);
    std::memcpy(dest.data() + copied, current_.bytes.data() + current_pos_, k);
    copied += k;
    current_pos_ += k;
    if (current_pos_ == current_.length) {
      current_.bytes.Return();
      current_.length = 0;
      current_pos_ = 0;
    }
  }
  if (copied == 0) {
    if (std::exception_ptr failure = shared_->fault.Get()) std::rethrow_exception(failure);
  }
  return copied;
}

void PrefetchStream::Dispose() {
  if (disposed_.exchange(true, std::memory_order_acq_rel)) return;
  Shared& s = *shared_;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.closed = true;
  }
  s.cancel.Cancel();
  {
    // At most one inner read (up to 64 KiB of inflating) is under way; it
    // cannot be interrupted.
    std::unique_lock<std::mutex> lock(s.mutex);
    s.idle.wait(lock, [&] { return !s.producing; });
  }
  for (Chunk& c : s.queue.TakeAll()) c.bytes.Return();
  current_.bytes.Return();
  current_.length = 0;
  current_pos_ = 0;
  s.fault.Take();  // released here, not on whichever worker drops the state last
  StreamPtr inner = std::move(s.inner);
  inner->Dispose();
}

}  // namespace tabulo
