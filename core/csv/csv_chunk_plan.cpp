/*
 * Splits a stretch of CSV bytes into fixed-size ranges that threads claim one at a time, and finds
 * the first record start after a cut. The cuts ignore record boundaries, so NextRecordStart must
 * be told whether its bytes begin inside a quoted field.
 */
#include "core/csv/csv_chunk_plan.h"

#include <algorithm>

#include "core/io/byte_scan.h"
#include "core/io/errors.h"

namespace tabulo {

CsvChunkPlan::CsvChunkPlan(int64_t data_start, int64_t data_length, int32_t degree,
                           int64_t chunk_size) {
  if (data_start < 0) {
    throw ArgumentOutOfRangeError("dataStart", "The data start must not be negative; got " +
                                                   DecimalText(data_start) + ".");
  }
  // Subtracting on the right side tests the sum without overflowing; `data_start` is already known
  // not to be negative.
  if (data_length < 0 || data_length > INT64_MAX - data_start) {
    throw ArgumentOutOfRangeError("dataLength", "The data length must not be negative; got " +
                                                    DecimalText(data_length) + ".");
  }
  if (degree < 1) {
    throw ArgumentOutOfRangeError(
        "degreeOfParallelism",
        "The degree of parallelism must be at least 1; got " + DecimalText(degree) + ".");
  }
  data_start_ = data_start;
  data_end_ = data_start + data_length;
  chunk_size_ = chunk_size > 0 ? chunk_size : kFallbackChunkSize;
  // Rounds up without an addition that could overflow: 10 bytes in chunks of 4 give 2 + 1 = 3
  // ranges. Empty data still gets one empty range from the max below.
  const int64_t count = data_length / chunk_size_ + (data_length % chunk_size_ != 0 ? 1 : 0);
  if (count > INT32_MAX) {
    throw ArgumentOutOfRangeError(
        "chunkSize", "The chunk size " + DecimalText(chunk_size_) + " makes more than " +
                         DecimalText(INT32_MAX) + " ranges.");
  }
  chunk_count_ = static_cast<int32_t>(std::max<int64_t>(1, count));
}

CsvChunkRange CsvChunkPlan::GetRange(int32_t index) const noexcept {
  CsvChunkRange r;
  r.Start = data_start_ + static_cast<int64_t>(index) * chunk_size_;
  r.End = std::min(data_end_, r.Start + chunk_size_);
  r.Index = index;
  return r;
}

bool CsvChunkPlan::TryTake(CsvChunkRange& range) noexcept {
  // Stops at the last index instead of counting on: the counter never wraps.
  int32_t k = next_index_.load(std::memory_order_relaxed);
  for (;;) {
    if (k + 1 >= chunk_count_) {
      range = CsvChunkRange{};
      return false;
    }
    // `next_index_` holds the last index handed out. A failed exchange reloads `k`, and the loop
    // tests the limit again before retrying.
    if (next_index_.compare_exchange_weak(k, k + 1, std::memory_order_relaxed)) break;
  }
  range = GetRange(k + 1);
  return true;
}

int64_t CsvRecordBoundary::NextRecordStart(std::span<const uint8_t> bytes, uint8_t quote,
                                           bool inside_quotes) noexcept {
  // Jumps from one quote or line-end byte to the next: a cut inside a quoted
  // field may have to look through a whole range.
  const ByteSet stops{quote, '\r', '\n'};
  const ByteSet quote_only{quote};
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    i += FindAny(bytes.data() + i, n - i, inside_quotes ? quote_only : stops);
    if (i >= n) break;
    const uint8_t b = bytes[i];
    if (b == quote) {
      // A doubled quote flips the state twice and so leaves it unchanged.
      inside_quotes = !inside_quotes;
      ++i;
      continue;
    }
    size_t p = i + 1;
    if (b == '\r' && p < n && bytes[p] == '\n') p = i + 2;
    // The offset is relative to `bytes`: x, CR, LF, y gives 3. A line end that closes the span
    // gives -1, as no record starts within it.
    return p < n ? static_cast<int64_t>(p) : -1;
  }
  return -1;
}

}  // namespace tabulo
