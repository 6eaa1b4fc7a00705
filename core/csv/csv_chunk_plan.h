// How the parallel CSV processor splits data into byte ranges, and how it
// guesses where a record starts after a cut.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

namespace tabulo {

struct CsvChunkRange {
  int64_t Start = 0;
  int64_t End = 0;  // exclusive
  int32_t Index = 0;

  bool operator==(const CsvChunkRange&) const = default;
};

// Ranges of equal size over [data start, data start + data length).
class CsvChunkPlan {
 public:
  static constexpr int64_t kFallbackChunkSize = 65536;

  // Fails for "dataStart", "dataLength" or "degreeOfParallelism" (which is
  // only checked). A chunk size below 1 means kFallbackChunkSize.
  CsvChunkPlan(int64_t data_start, int64_t data_length, int32_t degree, int64_t chunk_size);
  CsvChunkPlan(const CsvChunkPlan&) = delete;
  CsvChunkPlan& operator=(const CsvChunkPlan&) = delete;

  int64_t DataStart() const noexcept { return data_start_; }
  int64_t DataEnd() const noexcept { return data_end_; }
  int64_t ChunkSize() const noexcept { return chunk_size_; }
  // At least 1: empty data has one empty range.
  int32_t ChunkCount() const noexcept { return chunk_count_; }

  CsvChunkRange GetRange(int32_t index) const noexcept;
  // The next range not yet handed out (safe for concurrent callers); false,
  // with an all-zero range, once every range is taken.
  bool TryTake(CsvChunkRange& range) noexcept;

 private:
  int64_t data_start_;
  int64_t data_end_;
  int64_t chunk_size_;
  int32_t chunk_count_;
  std::atomic<int32_t> next_index_{-1};
};

struct CsvRecordBoundary {
  // b0 ends a line: LF, or CR not followed by LF.
  static bool EndsLine(uint8_t b0, uint8_t b1) noexcept {
    return b0 == '\n' || (b0 == '\r' && b1 != '\n');
  }
  // Index of the first byte after the first line end outside quotes, when
  // that byte lies inside `bytes`; -1 otherwise (a line end finishing the
  // bytes does not count: a CR there may be the first half of CR LF).
  static int64_t NextRecordStart(std::span<const uint8_t> bytes, uint8_t quote,
                                 bool inside_quotes) noexcept;
};

}  // namespace tabulo
