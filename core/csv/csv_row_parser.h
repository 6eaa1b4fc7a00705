// The CSV row parser: UTF-8 CSV bytes to rows of text cells.
//
// Grammar (D delimiter, Q quote): records end at LF, CR LF, a lone CR or the
// end of the data; an empty line is one Empty cell; a field starting with Q
// runs to the first Q not doubled, QQ inside standing for Q, and any text
// after its closing Q up to the next D/CR/LF is appended as it is; a Q inside
// an unquoted field is text; an unclosed quote takes the rest of the data.
//
// Two paths accept the same language. The batch path classifies the window
// 64 bytes at a time (CsvStructuralScanner) and cuts up to 128 records
// straight from the positions of the structural bits; the scalar path walks
// one record field by field with byte searches and takes over (keeping the
// cells the batch already made and their column numbers) where the batch
// meets a quote off the well-formed pattern, a record too wide for a batch,
// or an open quote at the end of the data. Cells point into the window
// unless a field has doubled quotes or text after its closing quote; those
// are copied, unescaped, into the accumulator.
//
// Hazards:
// - A CR that is the last buffered byte may be the first half of CR LF: the
//   record waits for the next byte (or the end of the data).
// - A record that is not complete in the window is not re-parsed from its
//   start after every read: its end is searched for by a resumable scan that
//   keeps its place relative to the window start while the window is refilled
//   until the unread bytes have at least doubled (or the window is full, when
//   it grows under "MaxCellBytes"), so a long record arriving in short reads
//   costs time linear in its length. Then it is parsed once.
// - RecordOffset counts a stripped UTF-8 byte-order mark.
// - "MaxCellBytes" bounds each cell's text (after the quotes are undone) as
//   well as the buffers: the window starts larger than a small limit and a
//   block in memory never grows, so the buffer budgets alone let any cell
//   shorter than the window through. The batch path measures only records
//   longer than the limit; one that holds a cell that may be too long is
//   left to the scalar path, which fails at that cell in input order.
// - A batch never grows the accumulator's text for a record after its first:
//   such a record starts the next batch, so the text budget applies to one
//   record's copied text, as on the scalar path, not to a batch's.
#pragma once

#include <climits>
#include <cstdint>
#include <memory>
#include <span>

#include "core/csv/csv_options.h"
#include "core/csv/csv_scanner.h"
#include "core/io/array_pool.h"
#include "core/io/reader_lifetime.h"
#include "core/io/string_cache.h"
#include "core/reader/row_enumerator_base.h"

namespace tabulo {

// Knobs for tests and fuzzing; the defaults are the reader's.
struct CsvParserTuning {
  int32_t initial_window = 65536;
  bool allow_batch = true;
  CsvKernel kernel = BestCsvKernel();
};

class CsvRowEnumerator final : public PooledStreamRowEnumerator {
 public:
  static constexpr int32_t kBatchRows = 128;
  static constexpr int32_t kBatchCells = 256;
  // Records in the batch's own cell array: a batch stops at about
  // kBatchCells, and a block adds at most 64 more.
  static constexpr int32_t kBatchCellRoom = 512;

  // Over a UTF-8 stream (owns_stream: disposing the enumerator disposes it).
  CsvRowEnumerator(StreamPtr stream, const CsvReaderOptions& options, bool owns_stream,
                   ReaderLifetime::Reference lifetime, const CsvParserTuning& tuning = {});
  // Over UTF-8 bytes the caller keeps alive and unchanged (parsed in place).
  CsvRowEnumerator(std::span<const uint8_t> memory, const CsvReaderOptions& options,
                   ReaderLifetime::Reference lifetime, const CsvParserTuning& tuning = {});
  ~CsvRowEnumerator() override;

  // Valid after Advance returned true, until the next Advance or Dispose:
  // Text0 is the window, Text1 the accumulator's unescaped text.
  const Row& Current() const override { return row_; }
  bool Advance() override;
  // Byte offset of the current record's first byte from the start of the data.
  int64_t RecordOffset() const noexcept { return record_offset_; }

 protected:
  void ReleaseBuffers() noexcept override;

 private:
  enum class FieldEnd { kField, kRecord, kMore };

  void Init(const CsvReaderOptions& options, const CsvParserTuning& tuning);
  void ResetBatch();
  void ServeBatchRow();
  [[gnu::noinline]] bool AdvanceSlow();
  void EnsureBomStripped();
  bool ParseNext();
  int ParseBatchFast();
  // kDelimiter/kQuote: the byte as a constant, or -1 for the option's value.
  template <int kDelimiter, int kQuote>
  int32_t ScanBatch();
  using ScanBatchFn = int32_t (CsvRowEnumerator::*)();
  void AddBufferCell(int32_t column, int32_t offset, int32_t length);
  int32_t UnescapeText(int32_t offset, int32_t length);
  void FinishRowScalar(int32_t s, int32_t n, bool escaped, int32_t column);
  void CheckCellBytes(int32_t length) const {
    if (cell_limit_ > 0 && length > cell_limit_) [[unlikely]] ThrowCellBytes(length);
  }
  [[noreturn]] void ThrowCellBytes(int32_t length) const;
  // Whether a cell of batch record `row` may pass the cell-byte limit (the
  // length of a cell with doubled quotes still counts them here).
  bool MayHoldLongCell(int32_t row) const;
  bool ParseRowScalar(int32_t s);
  FieldEnd ParseQuoted(int32_t& s);
  FieldEnd ParseUnquoted(int32_t& s);
  void AppendText(int32_t start, int32_t count);
  void Spill();
  void CommitCell();
  bool FindRecordEnd();
  void RefillForRecord();
  void PublishRow();

  // Options.
  int32_t cell_limit_ = 0;  // <= 0: no limit on one cell's text
  uint8_t delimiter_;
  uint8_t quote_;
  bool detect_bom_;
  bool batch_enabled_;
  ScanBatchFn scan_batch_ = nullptr;

  // Batch. Its cells go to batch_cells_ through a local pointer, not through
  // the accumulator's per-cell bookkeeping; a record the scalar path finishes
  // has its batch cells moved into the accumulator first.
  PooledArray<CellDesc> batch_cells_;
  // The cells of batch_cells_ with doubled quotes, in order.
  PooledArray<CellDesc*> escaped_cells_;
  bool serve_batch_cells_ = false;
  PooledArray<int32_t> row_cell_ends_;
  PooledArray<int32_t> row_starts_;
  int32_t batch_rows_ = 0;
  int32_t next_row_ = 0;
  int32_t row_first_cell_ = 0;
  int32_t row_cell_count_ = 0;
  int32_t pending_column_ = 0;
  int32_t resume_ = 0;
  int64_t record_offset_ = 0;
  bool bom_handled_ = false;

  // Scanner state over the window; positions are window indexes, so any
  // refill marks it not ready.
  CsvStructuralScanner scanner_;
  bool scanner_ready_ = false;
  // Blocks classified ahead in bulk (the kernel keeps its carries in
  // registers across them), flattened to the window positions of their
  // structural bits and escaped quotes; the cell loop walks the positions.
  // positions_[position_index_ .. position_count_) are still to be cut;
  // escape_positions_ from escape_index_ on are the escaped quotes not yet
  // passed, ended by kNoPosition.
  static constexpr int32_t kBulkBlocks = 16;
  static constexpr int32_t kNoPosition = INT32_MAX;
  CsvStructuralScanner::BlockBits blocks_[kBulkBlocks];
  PooledArray<int32_t> positions_;
  PooledArray<int32_t> escape_positions_;
  int32_t position_index_ = 0;
  int32_t position_count_ = 0;
  int32_t escape_index_ = 0;
  bool carried_escaped_ = false;  // the unfinished field has an escaped quote

  // Scalar field state.
  int32_t span_start_ = 0;
  int32_t span_length_ = 0;
  bool has_span_ = false;
  bool spilled_ = false;
  int32_t spill_start_ = 0;

  // Resumable end-of-record search, relative to the window start.
  enum class FindMode : uint8_t { kFieldStart, kUnquoted, kQuoted };
  FindMode find_mode_ = FindMode::kFieldStart;
  int32_t find_offset_ = 0;

  std::unique_ptr<Utf8StringCache> string_cache_;
  Row row_;
};

}  // namespace tabulo
