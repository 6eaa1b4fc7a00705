#include "core/reader/pipeline/chunk_producer.h"

#include <algorithm>
#include <cstring>

#include "core/io/errors.h"
#include "core/io/limits.h"

namespace tabulo {

ChunkProducer::ChunkProducer(StreamPtr stream, std::unique_ptr<RowCutter> cutter,
                             int32_t chunk_size, int32_t max_cell_bytes)
    : stream_(std::move(stream)),
      cutter_(std::move(cutter)),
      capacity_(std::max(chunk_size, 1)),
      chunk_size_(std::max(chunk_size, 1)),
      max_cell_bytes_(max_cell_bytes) {
  if (stream_ == nullptr) throw ArgumentNullError("stream");
  if (cutter_ == nullptr) throw ArgumentNullError("cutter");
}

ChunkProducer::~ChunkProducer() { Close(); }

void ChunkProducer::Close() noexcept {
  done_ = true;
  buffer_.Return();
  filled_ = 0;
  if (stream_ != nullptr) {
    StreamPtr stream = std::move(stream_);
    try {
      stream->Dispose();
    } catch (...) {
      // Closing a part stream is best effort; its failures were seen by reads.
    }
  }
}

void ChunkProducer::DrainStream(const CancellationToken& token) {
  PooledBytes scratch(kDrainBufferSize);
  do {
    token.ThrowIfCancellationRequested();
  } while (stream_->Read(scratch.span()) != 0);
}

bool ChunkProducer::Next(SheetChunk& chunk, const CancellationToken& token) {
  if (done_) return false;
  try {
    if (buffer_.empty()) buffer_ = PooledBytes(static_cast<size_t>(capacity_));
    for (;;) {
      // A chunk is cut only from a full buffer or at the end of the stream.
      bool end_of_stream = false;
      while (filled_ < capacity_) {
        token.ThrowIfCancellationRequested();
        const size_t n = stream_->Read(
            buffer_.span().subspan(static_cast<size_t>(filled_),
                                   static_cast<size_t>(capacity_ - filled_)));
        if (n == 0) {
          end_of_stream = true;
          break;
        }
        filled_ += static_cast<int64_t>(n);
      }
      bool ended = false;
      int64_t cut = cutter_->FindCut(
          std::span<const uint8_t>(buffer_.data(), static_cast<size_t>(filled_)), ended);
      if (ended || end_of_stream) {
        // Bytes after the cut are never parsed. The rest of the part is read
        // all the same, before the last chunk goes out: the entry's size and
        // CRC-32 are tested only at its last byte, and a failure here drops
        // that chunk, so the caller, who stops at the chunk ending the sheet
        // data, meets the failure instead.
        if (!ended) cut = filled_;
        if (!end_of_stream) DrainStream(token);
        done_ = true;
        if (cut < 1) {
          buffer_.Return();
          return false;
        }
        chunk.Buffer = std::move(buffer_);
        chunk.Length = static_cast<int32_t>(cut);
        filled_ = 0;
        return true;
      }
      if (cut < 0) {
        // Less than one whole row: grow as the cursor does, under the cell limit.
        const int64_t grown =
            ReaderLimits::GrowSize(max_cell_bytes_, "MaxCellBytes", capacity_, capacity_ + 1, 1);
        if (buffer_.size() < static_cast<size_t>(grown)) {
          buffer_.Grow(static_cast<size_t>(grown), static_cast<size_t>(filled_));
        }
        capacity_ = grown;
        continue;
      }
      const int64_t tail = filled_ - cut;
      const int64_t next_capacity = std::max<int64_t>(chunk_size_, tail);
      PooledBytes next(static_cast<size_t>(next_capacity));
      if (tail > 0) std::memcpy(next.data(), buffer_.data() + cut, static_cast<size_t>(tail));
      chunk.Buffer = std::move(buffer_);
      chunk.Length = static_cast<int32_t>(cut);
      buffer_ = std::move(next);
      filled_ = tail;
      capacity_ = next_capacity;
      cutter_->Consumed(cut);
      return true;
    }
  } catch (...) {
    done_ = true;
    buffer_.Return();
    throw;
  }
}

}  // namespace tabulo
