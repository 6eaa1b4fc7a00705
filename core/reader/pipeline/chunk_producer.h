// Cuts a sheet part's decompressed bytes into chunks of whole rows.
//
// The producer fills a pooled buffer up to its capacity, asks the row
// cutter where the last row of the buffer starts, hands everything before
// that point on as one chunk and carries the unfinished row over into a new
// buffer. A buffer holding less than one whole row doubles (within
// MaxCellBytes). It never parses cells.
//
// Not thread-safe: one claimant at a time (the pipeline's producer claim).
#pragma once

#include <cstdint>
#include <memory>

#include "core/io/array_pool.h"
#include "core/io/stream.h"
#include "core/parallel/cancellation.h"
#include "core/reader/pipeline/row_cutter.h"

namespace tabulo {

struct SheetChunk {
  PooledBytes Buffer;  // the chunk is its first Length bytes
  int32_t Length = 0;  // at least 1
};

class ChunkProducer {
 public:
  // Takes the stream (disposed by Close) and the cutter. `chunk_size` is
  // the buffer's starting capacity; `max_cell_bytes` (0: none) bounds its
  // growth under the name "MaxCellBytes".
  ChunkProducer(StreamPtr stream, std::unique_ptr<RowCutter> cutter, int32_t chunk_size,
                int32_t max_cell_bytes);
  ~ChunkProducer();
  ChunkProducer(const ChunkProducer&) = delete;
  ChunkProducer& operator=(const ChunkProducer&) = delete;

  // The next chunk, or false when nothing is left (the sheet data ended or
  // the stream did). The stream is read to its end, unparsed, before the
  // last chunk is returned, so the entry's checks fail that call rather than
  // going unseen. Read and growth failures pass on; after a failure or the
  // end, Next returns false.
  bool Next(SheetChunk& chunk, const CancellationToken& token = {});
  // Disposes the stream and returns the buffer; idempotent.
  void Close() noexcept;

 private:
  static constexpr size_t kDrainBufferSize = 65536;

  // Reads the stream to its end, dropping the bytes.
  void DrainStream(const CancellationToken& token);

  StreamPtr stream_;
  std::unique_ptr<RowCutter> cutter_;
  PooledBytes buffer_;
  int64_t capacity_;
  int64_t filled_ = 0;
  const int32_t chunk_size_;
  const int32_t max_cell_bytes_;
  bool done_ = false;
};

}  // namespace tabulo
