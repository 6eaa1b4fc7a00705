#include "core/reader/row_enumerator_base.h"

#include <utility>

#include "core/io/errors.h"
#include "core/parallel/claimed_task.h"

namespace tabulo {

PooledStreamRowEnumerator::PooledStreamRowEnumerator(StreamPtr stream, bool owns_stream,
                                                     BufferedStreamCursor cursor,
                                                     CellAccumulator accumulator,
                                                     ReaderLifetime::Reference lifetime)
    : stream_(std::move(stream)),
      cursor_(std::move(cursor)),
      accumulator_(std::move(accumulator)),
      lifetime_(std::move(lifetime)),
      owns_stream_(owns_stream),
      deferred_(false) {}

PooledStreamRowEnumerator::PooledStreamRowEnumerator(Deferred, bool owns_stream,
                                                     BufferedStreamCursor cursor,
                                                     CellAccumulator accumulator,
                                                     ReaderLifetime::Reference lifetime)
    : cursor_(std::move(cursor)),
      accumulator_(std::move(accumulator)),
      lifetime_(std::move(lifetime)),
      owns_stream_(owns_stream),
      deferred_(true) {}

PooledStreamRowEnumerator::~PooledStreamRowEnumerator() { Dispose(); }

StreamPtr PooledStreamRowEnumerator::OpenSource() {
  throw InternalError("This row enumerator has no deferred source to open.");
}

void PooledStreamRowEnumerator::ReleaseBuffers() noexcept {
  cursor_.Dispose();
  accumulator_.Reset();
}

void PooledStreamRowEnumerator::OpenDeferred() {
  StreamPtr stream = OpenSource();
  if (!stream) throw InternalError("A row enumerator's source opened as no stream.");
  stream_ = std::move(stream);
  deferred_ = false;
}

void PooledStreamRowEnumerator::Fill() {
  if (deferred_) OpenDeferred();
  // No stream: a memory-mode cursor (already ended) or a disposed enumerator.
  if (stream_) cursor_.FillFrom(*stream_);
}

void PooledStreamRowEnumerator::EnsureSlow(int64_t n) {
  if (deferred_) OpenDeferred();
  if (stream_) cursor_.EnsureSlow(*stream_, n);
}

void PooledStreamRowEnumerator::DrainSource() {
  if (stream_) cursor_.Drain(*stream_);
}

void PooledStreamRowEnumerator::Dispose() {
  disposed_ = true;
  StreamPtr stream = std::exchange(stream_, nullptr);
  deferred_ = false;
  // The buffers and the workbook reference go back even when disposing the
  // stream fails; that failure still reaches the caller. A stream whose
  // background decompression was left running (LeftoverScope) still reads
  // the workbook's source, which the reference keeps open until it ends.
  struct Finish {
    PooledStreamRowEnumerator* self;
    ~Finish() {
      self->ReleaseBuffers();
      // Released at once unless kept: an atomic exchange, once, whatever the callers.
      LeftoverScope::Keep(std::move(self->lifetime_));
    }
  } finish{this};
  if (owns_stream_ && stream) stream->Dispose();
}

}  // namespace tabulo
