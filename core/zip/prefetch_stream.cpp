#include "core/zip/prefetch_stream.h"

#include <cstring>

#include "core/io/errors.h"
#include "core/parallel/background_producer.h"
#include "core/parallel/claimed_task.h"
#include "core/zip/crc32.h"

namespace tabulo {

// What the producer reads from, touched only under its claim.
struct PrefetchStream::Shared {
  Shared(StreamPtr in, int64_t declared, std::optional<uint32_t> crc, WorkerPool& pool)
      : inner(std::move(in)),
        declared_size(declared),
        expected_crc(crc),
        producer(
            pool, kQueueCapacity, [this](Chunk& chunk, const CancellationToken&) { return MakeChunk(chunk); }, {},
            "The background decompression") {}

  StreamPtr inner;
  const int64_t declared_size;
  const std::optional<uint32_t> expected_crc;
  uint32_t running_crc = 0;
  int64_t total = 0;
  // Last: stopped before the members it reads are gone.
  BackgroundProducer<Chunk> producer;

  bool MakeChunk(Chunk& chunk) {
    chunk.bytes = PooledBytes(kChunkSize);
    const size_t n = inner->Read(chunk.bytes.span().first(kChunkSize));
    if (n == 0) return false;
    if (expected_crc.has_value()) {
      running_crc = Crc32::Update(running_crc, chunk.bytes.span().first(n));
      total += static_cast<int64_t>(n);
      // A total that passes the declared size without meeting it is the
      // limited stream's to report (it sees the surplus).
      if (total == declared_size && running_crc != *expected_crc) {
        throw InvalidDataError("The ZIP entry's data does not match its CRC-32.");
      }
    }
    chunk.length = n;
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
  shared_->producer.Start();
}

PrefetchStream::~PrefetchStream() {
  try {
    Dispose();
  } catch (...) {
    // A destructor abandons quietly; Dispose() reports.
  }
}

size_t PrefetchStream::QueuedChunks() const {
  return shared_ == nullptr ? 0 : shared_->producer.Queued();
}

void PrefetchStream::FailIfInherited() const {
  const BackgroundProducer<Chunk>& producer = shared_->producer;
  if (!producer.Inherited()) return;
  throw InvalidOperationError(producer.Owner().InheritedMessage(
      "The row reader's background decompression (prefetch_decompression)", "opened it",
      "cannot read on from it", "Open the workbook again in the child."));
}

bool PrefetchStream::TakeChunk(bool wait) {
  Chunk next;
  // A reader on another thread waits for a posted producer rather than
  // taking the work over: that would stall the background producer that is
  // about to start.
  if (wait ? !shared_->producer.Take(next, BackgroundProducer<Chunk>::WhenDry::kAwaitPostedTask)
           : !shared_->producer.TryTake(next)) {
    return false;
  }
  current_ = std::move(next);
  current_pos_ = 0;
  return true;
}

size_t PrefetchStream::Read(std::span<uint8_t> dest) {
  if (disposed_.load(std::memory_order_relaxed)) throw ObjectDisposedError("PrefetchStream");
  // Before anything, also the current chunk: a child fails at its first
  // read, however much of the entry the parent had read ahead.
  FailIfInherited();
  if (dest.empty()) return 0;
  size_t copied = 0;
  while (copied < dest.size()) {
    if (current_pos_ == current_.length) {
      // Only chunks already queued once there is something: never wait then.
      if (!TakeChunk(copied == 0)) break;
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
    if (std::exception_ptr failure = shared_->producer.Failure()) std::rethrow_exception(failure);
  }
  return copied;
}

void PrefetchStream::Dispose() {
  if (disposed_.exchange(true, std::memory_order_acq_rel)) return;
  current_.bytes.Return();
  current_.length = 0;
  current_pos_ = 0;
  if (shared_->producer.Inherited()) {
    ForkOwner::Abandon(std::move(shared_));
    return;
  }
  // At most one inner read (up to 64 KiB of inflating) is under way; it
  // cannot be interrupted. A read callback's disposal inside a round of
  // other work, whose wait for it would close a ring, leaves it to end by
  // itself: what it reads goes once it has.
  if (!shared_->producer.StopOrLeave()) {
    LeftoverScope::Keep(Stopped{std::move(shared_)});
    return;
  }
  Stopped{std::move(shared_)}.Dispose();
}

void PrefetchStream::Stopped::Dispose() {
  if (shared == nullptr) return;
  const std::shared_ptr<Shared> s = std::move(shared);
  s->producer.Clear();
  StreamPtr inner = std::move(s->inner);
  inner->Dispose();
}

PrefetchStream::Stopped::~Stopped() {
  try {
    Dispose();
  } catch (...) {
    // Left behind by a disposal that has returned: nobody to report to.
  }
}

}  // namespace tabulo
