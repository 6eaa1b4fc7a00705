// What every streaming row parser (XLSX, XLSB, CSV) owns besides its format
// logic: the entry stream, the buffered cursor over it, the accumulator of
// the current row and the workbook's lifetime reference. It refills the
// cursor on request (opening a deferred stream first) and, on disposal,
// returns the pooled buffers and releases the workbook reference exactly
// once, so the package closes when its last user is gone.
//
// Derived enumerators that rent buffers of their own override
// ReleaseBuffers (calling the base) and call Dispose() in their destructor:
// the base destructor can only reach the base's ReleaseBuffers.
#pragma once

#include <cstdint>
#include <memory>

#include "core/io/buffered_cursor.h"
#include "core/io/cell_accumulator.h"
#include "core/io/reader_lifetime.h"
#include "core/io/stream.h"
#include "core/reader/row_model.h"

namespace tabulo {

class PooledStreamRowEnumerator : public IExcelRowEnumerator {
 public:
  ~PooledStreamRowEnumerator() override;
  PooledStreamRowEnumerator(const PooledStreamRowEnumerator&) = delete;
  PooledStreamRowEnumerator& operator=(const PooledStreamRowEnumerator&) = delete;

  // Disposes an owned stream, returns the buffers, releases the workbook
  // reference. Idempotent; after it the cursor is empty and ended.
  void Dispose() final;
  bool IsDisposed() const noexcept { return disposed_; }

  // The cursor's read position and end of buffered data.
  int32_t ReadPosition() const noexcept { return cursor_.Start(); }
  int32_t BufferedEnd() const noexcept { return cursor_.End(); }

 protected:
  // Over an entry stream already open (owns_stream: disposing the enumerator
  // disposes the stream), or over a memory-mode cursor with a null stream.
  PooledStreamRowEnumerator(StreamPtr stream, bool owns_stream, BufferedStreamCursor cursor,
                            CellAccumulator accumulator, ReaderLifetime::Reference lifetime);
  // With the stream not yet open: the first Fill or Ensure that needs bytes
  // calls OpenSource.
  struct Deferred {};
  PooledStreamRowEnumerator(Deferred, bool owns_stream, BufferedStreamCursor cursor,
                            CellAccumulator accumulator, ReaderLifetime::Reference lifetime);

  // Opens the entry stream of a deferred enumerator. Enumerators that are
  // never deferred leave it: reaching it is an InternalError.
  virtual StreamPtr OpenSource();
  // Returns the pooled buffers; overrides call the base.
  virtual void ReleaseBuffers() noexcept;

  // One read into the cursor's free tail (or the end-of-data mark).
  void Fill();
  // At least n unread bytes unless the data ends first.
  void Ensure(int64_t n) {
    if (cursor_.Available() >= n || cursor_.EndOfData()) return;
    EnsureSlow(n);
  }
  void EnsureSlow(int64_t n);
  void OpenDeferred();
  // For the Advance that finds the rows ended before the part does: reads
  // the rest of the entry stream unparsed (counted, CRC'd, dropped), so that
  // its size and CRC-32 checks run whatever follows the sheet data, and a
  // failure reaches the caller in place of the end of data. A stream never
  // opened, or already at its end, costs nothing; a consumer that stops
  // early never calls it.
  void DrainSource();

  StreamPtr stream_;
  BufferedStreamCursor cursor_;
  CellAccumulator accumulator_;
  ReaderLifetime::Reference lifetime_;
  bool owns_stream_;
  bool deferred_;
  bool disposed_ = false;
};

}  // namespace tabulo
