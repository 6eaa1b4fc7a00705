#include "core/csv/csv_row_parser.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

#include "core/io/byte_scan.h"
#include "core/io/errors.h"
#include "core/io/limits.h"

namespace tabulo {

namespace {

constexpr uint8_t kCr = 13;
constexpr uint8_t kLf = 10;
constexpr std::string_view kLimitName = "MaxCellBytes";

// A whole record, stored at once: field-by-field byte stores would make the
// compiler reload every member it cannot prove they miss.
inline CellDesc TextCell(int32_t column, int32_t offset, int32_t length, uint8_t source) {
  CellDesc c;
  c.Number = 0;
  c.Column = column;
  c.TextOffset = offset;
  c.TextLength = length;
  c.Style = 0;
  c.SharedStringIndex = -1;
  c.Kind = static_cast<uint8_t>(length > 0 ? CellKind::kString : CellKind::kEmpty);
  c.TextSource = source;
  c.HasNumber = false;
  return c;
}

// The batch's record array is filled once with the fields every batch cell
// shares (Number 0, Style 0, no shared string, no number), so a batch cell
// takes three stores: column and offset as one word, length, kind and source.
// Store ports, not arithmetic, bound the per-cell loop.
inline void StoreBatchCell(CellDesc* c, uint64_t column, int32_t offset, int32_t length) {
  const uint8_t kind = static_cast<uint8_t>(length > 0 ? CellKind::kString : CellKind::kEmpty);
  if constexpr (std::endian::native == std::endian::little) {
    static_assert(offsetof(CellDesc, TextOffset) == offsetof(CellDesc, Column) + 4);
    static_assert(offsetof(CellDesc, TextSource) == offsetof(CellDesc, Kind) + 1);
    auto* bytes = reinterpret_cast<unsigned char*>(c);
    const uint64_t column_offset = column + (static_cast<uint64_t>(offset) << 32);
    const uint16_t kind_source = kind;  // TextSource 0
    std::memcpy(bytes + offsetof(CellDesc, Column), &column_offset, sizeof column_offset);
    c->TextLength = static_cast<int32_t>(length);
    std::memcpy(bytes + offsetof(CellDesc, Kind), &kind_source, sizeof kind_source);
  } else {
    c->Column = static_cast<int32_t>(column);
    c->TextOffset = static_cast<int32_t>(offset);
    c->TextLength = static_cast<int32_t>(length);
    c->Kind = kind;
    c->TextSource = 0;
  }
}

}  // namespace

CsvRowEnumerator::CsvRowEnumerator(StreamPtr stream, const CsvReaderOptions& options,
                                   bool owns_stream, ReaderLifetime::Reference lifetime,
                                   const CsvParserTuning& tuning)
    : PooledStreamRowEnumerator(
          std::move(stream), owns_stream,
          BufferedStreamCursor(tuning.initial_window, options.MaxCellBytes(), kLimitName),
          CellAccumulator(options.MaxCellBytes(), kLimitName), std::move(lifetime)),
      scanner_(options.Delimiter(), options.Quote(), tuning.kernel) {
  if (!stream_) throw ArgumentNullError("stream");
  Init(options, tuning);
}

CsvRowEnumerator::CsvRowEnumerator(std::span<const uint8_t> memory,
                                   const CsvReaderOptions& options,
                                   ReaderLifetime::Reference lifetime,
                                   const CsvParserTuning& tuning)
    : PooledStreamRowEnumerator(
          nullptr, false, BufferedStreamCursor::OverMemory(memory, options.MaxCellBytes(), kLimitName),
          CellAccumulator(options.MaxCellBytes(), kLimitName), std::move(lifetime)),
      scanner_(options.Delimiter(), options.Quote(), tuning.kernel) {
  Init(options, tuning);
}

void CsvRowEnumerator::Init(const CsvReaderOptions& options, const CsvParserTuning& tuning) {
  cell_limit_ = options.MaxCellBytes();
  delimiter_ = options.Delimiter();
  quote_ = options.Quote();
  detect_bom_ = options.DetectEncodingFromByteOrderMark();
  batch_enabled_ = tuning.allow_batch && delimiter_ != quote_ && delimiter_ != kCr &&
                   delimiter_ != kLf && quote_ != kCr && quote_ != kLf;
  if (quote_ == '"' && delimiter_ == ',') {
    scan_batch_ = &CsvRowEnumerator::ScanBatch<',', '"'>;
  } else if (quote_ == '"' && delimiter_ == ';') {
    scan_batch_ = &CsvRowEnumerator::ScanBatch<';', '"'>;
  } else if (quote_ == '"' && delimiter_ == '\t') {
    scan_batch_ = &CsvRowEnumerator::ScanBatch<'\t', '"'>;
  } else {
    scan_batch_ = &CsvRowEnumerator::ScanBatch<-1, -1>;
  }
  batch_cells_ = PooledArray<CellDesc>(kBatchCellRoom);
  escaped_cells_ = PooledArray<CellDesc*>(kBatchCellRoom);
  positions_ = PooledArray<int32_t>(64 * kBulkBlocks);
  // One more for an escape carried into the next blocks, one for the end.
  escape_positions_ = PooledArray<int32_t>(64 * kBulkBlocks + 2);
  // StoreBatchCell writes only the fields that vary.
  std::fill_n(batch_cells_.data(), kBatchCellRoom, TextCell(0, 0, 0, 0));
  row_cell_ends_ = PooledArray<int32_t>(kBatchRows + 1);
  row_starts_ = PooledArray<int32_t>(kBatchRows + 1);
  if (options.InternStrings()) string_cache_ = std::make_unique<Utf8StringCache>();
  row_.StringCache = string_cache_.get();
}

CsvRowEnumerator::~CsvRowEnumerator() { Dispose(); }

void CsvRowEnumerator::ReleaseBuffers() noexcept {
  PooledStreamRowEnumerator::ReleaseBuffers();
  batch_cells_.Return();
  escaped_cells_.Return();
  positions_.Return();
  escape_positions_.Return();
  row_cell_ends_.Return();
  row_starts_.Return();
  batch_rows_ = 0;
  next_row_ = 0;
  scanner_ready_ = false;
  row_ = Row{};
}

void CsvRowEnumerator::PublishRow() {
  const CellDesc* cells = serve_batch_cells_ ? batch_cells_.data() : accumulator_.Cells().data();
  row_.Cells = {cells + row_first_cell_, static_cast<size_t>(row_cell_count_)};
  row_.Text0 = {cursor_.Data(), static_cast<size_t>(cursor_.End())};
  row_.Text1 = accumulator_.Text();
  row_.StringCache = string_cache_.get();
}

void CsvRowEnumerator::ResetBatch() {
  accumulator_.Clear();
  pending_column_ = 0;
  batch_rows_ = 0;
  next_row_ = 0;
}

// Row i of the batch: its cells are row_cell_ends_[i] .. row_cell_ends_[i+1].
void CsvRowEnumerator::ServeBatchRow() {
  const size_t i = static_cast<size_t>(next_row_++);
  row_first_cell_ = row_cell_ends_[i];
  row_cell_count_ = row_cell_ends_[i + 1] - row_first_cell_;
  record_offset_ = cursor_.BaseOffset() + row_starts_[i];
  if (i == 0) {
    PublishRow();
    return;
  }
  // The rows of a batch share its window, unescaped text and cell array, and
  // each row's cells follow the previous row's.
  row_.Cells = {row_.Cells.data() + row_.Cells.size(), static_cast<size_t>(row_cell_count_)};
}

// No separate disposed check: disposing leaves no batch rows (ReleaseBuffers).
bool CsvRowEnumerator::Advance() {
  if (next_row_ < batch_rows_) [[likely]] {
    ServeBatchRow();
    return true;
  }
  return AdvanceSlow();
}

bool CsvRowEnumerator::AdvanceSlow() {
  if (disposed_) return false;
  if (!bom_handled_ || cursor_.Available() == 0) {
    EnsureBomStripped();
    scanner_ready_ = false;
    Ensure(1);
    if (cursor_.Available() == 0) return false;
  }
  ResetBatch();
  record_offset_ = cursor_.Consumed();
  if (ParseNext()) return true;

  // The first record is not complete in the window. Find its end, refilling
  // and resuming the search where it stopped, then parse it once.
  scanner_ready_ = false;
  find_mode_ = FindMode::kFieldStart;
  find_offset_ = 0;
  while (!FindRecordEnd()) RefillForRecord();
  ResetBatch();
  record_offset_ = cursor_.Consumed();
  if (!ParseRowScalar(cursor_.Start())) {
    throw InternalError("A complete CSV record did not parse to its end.");
  }
  serve_batch_cells_ = false;
  row_first_cell_ = 0;
  row_cell_count_ = accumulator_.CellCount();
  PublishRow();
  return true;
}

void CsvRowEnumerator::EnsureBomStripped() {
  if (bom_handled_) return;
  bom_handled_ = true;
  if (!detect_bom_) return;
  scanner_ready_ = false;
  if (cursor_.Available() < 3 && !cursor_.EndOfData()) EnsureSlow(3);
  const uint8_t* p = cursor_.Data() + cursor_.Start();
  if (cursor_.Available() > 2 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) cursor_.Advance(3);
}

bool CsvRowEnumerator::ParseNext() {
  const int r = ParseBatchFast();
  if (r == 0) {
    ServeBatchRow();
    return true;
  }
  scanner_ready_ = false;
  if (r == 1) return false;
  // The scalar path continues the unfinished record where the batch stopped,
  // keeping its cells and numbering on from the pending column.
  serve_batch_cells_ = false;
  row_first_cell_ = 0;
  if (!ParseRowScalar(resume_)) return false;
  row_cell_count_ = accumulator_.CellCount();
  PublishRow();
  return true;
}

// 0: a batch of at least one record was cut; 1: more data needed; 2: the
// scalar path takes over at resume_.
int CsvRowEnumerator::ParseBatchFast() {
  const int32_t start = cursor_.Start();
  resume_ = start;
  if (!batch_enabled_) return 2;
  const int32_t end = cursor_.End();
  if (!scanner_ready_) {
    scanner_.Reset({cursor_.Data(), static_cast<size_t>(end)}, static_cast<size_t>(start));
    scanner_ready_ = true;
    position_index_ = 0;
    position_count_ = 0;
    escape_index_ = 0;
    escape_positions_[0] = kNoPosition;
    carried_escaped_ = false;
  }
  // The whole room, so that only records wider than it less a block ever
  // need their bits counted (the limit on cell bytes may still cap it).
  accumulator_.EnsureCellCapacity(kBatchCellRoom);
  row_starts_[0] = start;
  const int32_t r = (this->*scan_batch_)();
  if (r >= 0) {
    serve_batch_cells_ = true;
    cursor_.SetStart(r);
    return 0;
  }
  if (r == -2) return 2;
  if (!cursor_.EndOfData()) return 1;
  if (scanner_.InQuote()) return 2;
  // End of data outside quotes with no complete record: the last field runs
  // from the resume position to the end.
  serve_batch_cells_ = false;
  FinishRowScalar(resume_, end - resume_, carried_escaped_, pending_column_++);
  row_cell_ends_[0] = 0;
  row_cell_ends_[1] = accumulator_.CellCount();
  row_starts_[0] = start;
  batch_rows_ = 1;
  cursor_.SetStart(end);
  return 0;
}

void CsvRowEnumerator::AddBufferCell(int32_t column, int32_t offset, int32_t length) {
  accumulator_.AddCell(column) = TextCell(column, offset, length, 0);
}

// Copies the inner text of a quoted field into the accumulator with each
// doubled quote made one; returns where the copy starts.
int32_t CsvRowEnumerator::UnescapeText(int32_t offset, int32_t length) {
  const int32_t text_start = accumulator_.TextLength();
  const uint8_t* src = cursor_.Data() + offset;
  const size_t n = static_cast<size_t>(length);
  const uint8_t quote = quote_;
  if (n <= 64 && static_cast<int64_t>(text_start) + length <= accumulator_.TextCapacity()) {
    // Short fields (the common case): one pass, no search calls. The text
    // shrinks, so n bytes of room always suffice. Without that room the
    // copy below asks for the unescaped bytes only, so the text grows (or
    // fails its limit) exactly where the scalar path's copy would.
    uint8_t* dst = accumulator_.ReserveText(static_cast<int64_t>(n));
    size_t w = 0;
    for (size_t i = 0; i < n; ++i) {
      const uint8_t ch = src[i];
      dst[w++] = ch;
      i += ch == quote;
    }
    accumulator_.CommitText(static_cast<int32_t>(w));
  } else {
    size_t i = 0;
    while (i < n) {
      const size_t k = FindByte(src + i, n - i, quote);
      if (k == n - i) {
        accumulator_.AppendText({src + i, n - i});
        break;
      }
      accumulator_.AppendText({src + i, k + 1});
      i += k + 2;
    }
  }
  return text_start;
}

void CsvRowEnumerator::FinishRowScalar(int32_t s, int32_t n, bool escaped, int32_t column) {
  if (n == 0) {
    AddBufferCell(column, s, 0);
  } else if (cursor_.Data()[s] == quote_ && n >= 2) {
    if (escaped) {
      const int32_t text_start = UnescapeText(s + 1, n - 2);
      const int32_t length = accumulator_.TextLength() - text_start;
      CheckCellBytes(length);
      accumulator_.AddCell(column) = TextCell(column, text_start, length, 1);
    } else {
      CheckCellBytes(n - 2);
      AddBufferCell(column, s + 1, n - 2);
    }
  } else {
    CheckCellBytes(n);
    AddBufferCell(column, s, n);
  }
}

void CsvRowEnumerator::ThrowCellBytes(int32_t length) const {
  throw ExcelLimitExceededException(std::string(kLimitName), cell_limit_, length);
}

bool CsvRowEnumerator::MayHoldLongCell(int32_t row) const {
  const CellDesc* cells = batch_cells_.data();
  for (int32_t k = row_cell_ends_[static_cast<size_t>(row)];
       k < row_cell_ends_[static_cast<size_t>(row) + 1]; ++k) {
    if (cells[k].TextLength > cell_limit_) return true;
  }
  return false;
}

// The batch core: fields cut at the structural positions of successive
// blocks. Returns the read position after the batch (>= 0), -1 when more data
// is needed, -2 when the scalar path must take over at resume_.
//
// The cell loop runs over flat positions, not bits: its exit comes once per
// bulk of blocks instead of at every block's last bit, and it holds only what
// every cell needs (position index, field start, output pointer, column,
// escape index, data) so that it stays in registers; what a record end needs
// is reloaded there. Fields with doubled quotes are only noted in the loop
// and unescaped after it: a call inside the loop would force the loop's
// values to the stack around it for every cell.
template <int kDelimiter, int kQuote>
int32_t CsvRowEnumerator::ScanBatch() {
  const uint8_t* const data = cursor_.Data();
  // Locals, not members: cell records are written through byte-typed fields,
  // which the compiler must assume may alias any member. The common dialects
  // have them as constants, which frees two registers in the cell loop.
  const uint8_t quote = kQuote >= 0 ? static_cast<uint8_t>(kQuote) : quote_;
  const uint8_t delimiter = kDelimiter >= 0 ? static_cast<uint8_t>(kDelimiter) : delimiter_;
  int32_t* const cell_ends = row_cell_ends_.data();  // [0] is 0
  cell_ends[0] = 0;
  int32_t* const starts = row_starts_.data();
  // The cells to unescape after the loop, as pointers: one register in the
  // loop's rare path.
  CellDesc** const deferred = escaped_cells_.data();
  CellDesc** dp = deferred;
  int32_t* const pos = positions_.data();
  int32_t* const esc = escape_positions_.data();
  CellDesc* const out = batch_cells_.data();
  // The accumulator's capacity carries the cell-byte limit on records. No
  // record in the batch can pass ExcelLimits::kColumns cells: the batch stops
  // at the room, and a record that does not fit goes to the scalar path,
  // which counts its columns.
  static_assert(kBatchCellRoom <= ExcelLimits::kColumns);
  const int32_t capacity = std::min(accumulator_.CellCapacity(), kBatchCellRoom);
  int32_t rows = batch_rows_;
  CellDesc* o = out;
  uint64_t column = 0;  // below kBatchCellRoom
  // Pointers and 64-bit positions: int32_t indexes would each need a sign
  // extension before addressing.
  int64_t f = resume_;
  const int32_t* pp = pos + position_index_;
  const int32_t* pn = pos + position_count_;
  const int32_t* ep = esc + escape_index_;
  int32_t r = 0;
  bool stop = false;
  while (!stop) {
    if (pp == pn) {
      // Escapes not yet passed lie in the unfinished field, which ends in
      // the next blocks: an entry at its start keeps it marked.
      const int32_t carry = *ep != kNoPosition ? 1 : 0;
      const size_t at = scanner_.Position();
      const size_t blocks = scanner_.NextBlocks(blocks_, kBulkBlocks);
      if (blocks == 0) {
        r = scanner_.Stopped() ? -2 : -1;
        break;
      }
      const CsvFlatCounts counts = FlattenCsvBlocks(scanner_.Kernel(), blocks_, blocks,
                                                    static_cast<int32_t>(at), pos, esc + carry);
      if (carry != 0) esc[0] = static_cast<int32_t>(f);
      esc[static_cast<size_t>(carry) + counts.escaped] = kNoPosition;
      pp = pos;
      pn = pos + counts.structural;
      ep = esc;
      continue;
    }
    const int64_t room = capacity - (o - out);
    const int32_t* const limit = pn - pp <= room ? pn : pp + room;
    if (pp == limit) {  // the room is full
      r = -2;
      break;
    }
    do {
      const int64_t p = *pp++;
      const uint8_t c = data[p];
      // A quote can only open a field here (the scanner guarantees the
      // pattern), and an empty field starts at its separator, never a quote.
      // Branch-free: which fields are quoted follows the data.
      const int64_t quoted = data[f] == quote;
      if (*ep < p) [[unlikely]] {
        // An escaped quote between the field start and its end.
        if (quoted != 0) *dp++ = o;
        do ++ep;
        while (*ep < p);
      }
      StoreBatchCell(o, column, static_cast<int32_t>(f + quoted),
                     static_cast<int32_t>(p - f - 2 * quoted));
      ++o;
      ++column;
      f = p + 1;
      if (c != delimiter) [[unlikely]] {
        if (c == kCr) {
          if (f < cursor_.End()) {
            f += data[f] == kLf;
          } else if (!cursor_.EndOfData()) {
            // The next byte may be the LF of a CR LF: this record is not
            // complete. Its last cell is taken back (its field start is
            // where its text starts less the quote its length leaves out);
            // the positions and escapes left behind are not, as every -1
            // restarts the scan.
            --o;
            --column;
            if (dp != deferred && dp[-1] == o) --dp;
            f = 2 * int64_t{o->TextOffset} + o->TextLength - p;
            r = -1;
            stop = true;
            break;
          }
        }
        const int32_t cells = static_cast<int32_t>(o - out);
        cell_ends[++rows] = cells;
        if (rows == kBatchRows || cells + static_cast<int32_t>(column) > kBatchCells) {
          r = static_cast<int32_t>(f);
          column = 0;
          stop = true;
          break;
        }
        starts[rows] = static_cast<int32_t>(f);
        column = 0;
      }
    } while (pp != limit);
  }
  position_index_ = static_cast<int32_t>(pp - pos);
  position_count_ = static_cast<int32_t>(pn - pos);
  escape_index_ = static_cast<int32_t>(ep - esc);
  carried_escaped_ = *ep != kNoPosition;
  int32_t cells = static_cast<int32_t>(o - out);
  // Ends the batch before record j, which a later batch starts with a fresh
  // scan (the cells made for it and after it are dropped: no served row
  // covers them).
  auto serve_before = [&](int32_t j) {
    rows = j;
    r = starts[j];
    scanner_ready_ = false;
    cells = cell_ends[j];
    column = 0;
    f = r;
  };
  if (r < 0 && rows > 0) serve_before(rows);
  // Only a record longer than the limit can hold a cell that passes it.
  if (rows > 0 && cell_limit_ > 0 && r - starts[0] > cell_limit_) {
    starts[rows] = r;
    for (int32_t j = 0; j < rows; ++j) {
      if (starts[j + 1] - starts[j] <= cell_limit_ || !MayHoldLongCell(j)) continue;
      if (j > 0) {
        serve_before(j);
      } else {
        // The scalar path parses it from its start and fails at the cell
        // that passes the limit (or takes the record, when undoing doubled
        // quotes brings every cell within it).
        rows = 0;
        r = -2;
        scanner_ready_ = false;
        cells = 0;
        column = 0;
        f = starts[0];
      }
      break;
    }
  }
  batch_rows_ = rows;
  if (r >= 0) {
    int32_t row = 0;
    for (CellDesc** d = deferred; d != dp; ++d) {
      const int32_t k = static_cast<int32_t>(*d - out);
      if (k >= cells) break;
      CellDesc& cell = **d;
      while (k >= cell_ends[row + 1]) ++row;
      if (row > 0 && int64_t{accumulator_.TextLength()} + cell.TextLength >
                         accumulator_.TextCapacity()) {
        serve_before(row);
        batch_rows_ = rows;
        break;
      }
      const int32_t text_start = UnescapeText(cell.TextOffset, cell.TextLength);
      cell = TextCell(cell.Column, text_start, accumulator_.TextLength() - text_start, 1);
    }
  } else {
    // No record complete: the scalar path or the end-of-data field finishes
    // this one in the accumulator, after the cells the batch already made,
    // each copied and measured in column order as the scalar path would.
    CellDesc** d = deferred;
    for (int32_t k = 0; k < cells; ++k) {
      CellDesc cell = out[k];
      if (d != dp && *d == out + k) {
        ++d;
        const int32_t text_start = UnescapeText(cell.TextOffset, cell.TextLength);
        cell = TextCell(cell.Column, text_start, accumulator_.TextLength() - text_start, 1);
      }
      CheckCellBytes(cell.TextLength);
      accumulator_.AddCell(cell.Column) = cell;
    }
  }
  pending_column_ = static_cast<int32_t>(column);
  resume_ = static_cast<int32_t>(f);
  return r;
}

// ---------------------------------------------------------------------------
// Scalar path

void CsvRowEnumerator::Spill() {
  if (spilled_) return;
  spill_start_ = accumulator_.TextLength();
  if (has_span_) {
    accumulator_.AppendText({cursor_.Data() + span_start_, static_cast<size_t>(span_length_)});
  }
  spilled_ = true;
}

// Keeps a field's text as one span of the window while it is contiguous;
// anything else copies it into the accumulator.
void CsvRowEnumerator::AppendText(int32_t start, int32_t count) {
  if (count == 0) return;
  if (!spilled_) {
    if (!has_span_) {
      has_span_ = true;
      span_start_ = start;
      span_length_ = count;
      return;
    }
    if (start == span_start_ + span_length_) {
      span_length_ += count;
      return;
    }
    Spill();
  }
  accumulator_.AppendText({cursor_.Data() + start, static_cast<size_t>(count)});
}

void CsvRowEnumerator::CommitCell() {
  const int32_t column = pending_column_++;
  if (!ExcelLimits::IsValidColumn(column)) ExcelLimits::ThrowColumns(column);
  CheckCellBytes(spilled_ ? accumulator_.TextLength() - spill_start_ : span_length_);
  if (spilled_) {
    const int32_t length = accumulator_.TextLength() - spill_start_;
    CellDesc& c = accumulator_.AddCell(column);
    c.Number = 0;
    c.Column = column;
    c.TextOffset = spill_start_;
    c.TextLength = length;
    c.Style = 0;
    c.SharedStringIndex = -1;
    c.Kind = static_cast<uint8_t>(length > 0 ? CellKind::kString : CellKind::kEmpty);
    c.TextSource = 1;
    c.HasNumber = false;
  } else {
    AddBufferCell(column, span_start_, has_span_ ? span_length_ : 0);
  }
}

CsvRowEnumerator::FieldEnd CsvRowEnumerator::ParseQuoted(int32_t& s) {
  const uint8_t* data = cursor_.Data();
  const int32_t end = cursor_.End();
  const bool eof = cursor_.EndOfData();
  for (;;) {
    const int32_t k = static_cast<int32_t>(FindByte(data + s, static_cast<size_t>(end - s), quote_));
    if (k == end - s) {
      if (!eof) return FieldEnd::kMore;
      AppendText(s, end - s);
      s = end;
      return FieldEnd::kField;
    }
    const int32_t q = s + k;
    if (q + 1 >= end && !eof) return FieldEnd::kMore;  // doubled or closing?
    AppendText(s, q - s);
    if (q + 1 >= end || data[q + 1] != quote_) {
      s = q + 1;
      return FieldEnd::kField;
    }
    Spill();
    accumulator_.AppendByte(quote_);
    s = q + 2;
  }
}

CsvRowEnumerator::FieldEnd CsvRowEnumerator::ParseUnquoted(int32_t& s) {
  const uint8_t* data = cursor_.Data();
  const int32_t end = cursor_.End();
  const bool eof = cursor_.EndOfData();
  const ByteSet stops{delimiter_, kCr, kLf};
  const int32_t k = static_cast<int32_t>(FindAny(data + s, static_cast<size_t>(end - s), stops));
  if (k == end - s) {
    if (!eof) return FieldEnd::kMore;
    AppendText(s, end - s);
    s = end;
    return FieldEnd::kRecord;
  }
  const int32_t p = s + k;
  const uint8_t c = data[p];
  if (c == delimiter_) {
    AppendText(s, p - s);
    s = p + 1;
    return FieldEnd::kField;
  }
  if (c == kCr && p + 1 >= end && !eof) return FieldEnd::kMore;
  AppendText(s, p - s);
  s = (c == kCr && p + 1 < end && data[p + 1] == kLf) ? p + 2 : p + 1;
  return FieldEnd::kRecord;
}

bool CsvRowEnumerator::ParseRowScalar(int32_t s) {
  const uint8_t* data = cursor_.Data();
  const int32_t end = cursor_.End();
  for (;;) {
    has_span_ = false;
    span_start_ = s;  // an empty field addresses its start
    span_length_ = 0;
    spilled_ = false;
    if (s < end && data[s] == quote_) {
      ++s;
      span_start_ = s;
      if (ParseQuoted(s) == FieldEnd::kMore) return false;
    }
    const FieldEnd r = ParseUnquoted(s);
    if (r == FieldEnd::kMore) return false;
    CommitCell();
    if (r == FieldEnd::kRecord) {
      cursor_.SetStart(s);
      return true;
    }
  }
}

// Whether the record at the window start is complete in the window, by the
// same grammar as the parsers. Keeps its state relative to the window start,
// so after a refill (which may move the bytes) it goes on where it stopped.
bool CsvRowEnumerator::FindRecordEnd() {
  const uint8_t* data = cursor_.Data();
  const int32_t start = cursor_.Start();
  const int32_t end = cursor_.End();
  const bool eof = cursor_.EndOfData();
  if (eof) return true;  // the record ends with the data at the latest
  const ByteSet stops{delimiter_, kCr, kLf};
  int32_t o = start + find_offset_;
  for (;;) {
    if (find_mode_ == FindMode::kFieldStart) {
      if (o >= end) break;
      if (data[o] == quote_) {
        ++o;
        find_mode_ = FindMode::kQuoted;
      } else {
        find_mode_ = FindMode::kUnquoted;
      }
    } else if (find_mode_ == FindMode::kUnquoted) {
      const int32_t k = static_cast<int32_t>(FindAny(data + o, static_cast<size_t>(end - o), stops));
      if (k == end - o) {
        o = end;
        break;
      }
      const int32_t p = o + k;
      const uint8_t c = data[p];
      if (c == delimiter_) {
        o = p + 1;
        find_mode_ = FindMode::kFieldStart;
        continue;
      }
      if (c == kLf || p + 1 < end) return true;
      o = p;  // a CR as the last byte: look again once the next byte is in
      break;
    } else {
      const int32_t k = static_cast<int32_t>(FindByte(data + o, static_cast<size_t>(end - o), quote_));
      if (k == end - o) {
        o = end;
        break;
      }
      const int32_t q = o + k;
      if (q + 1 >= end) {
        o = q;
        break;
      }
      if (data[q + 1] == quote_) {
        o = q + 2;
      } else {
        o = q + 1;
        find_mode_ = FindMode::kUnquoted;
      }
    }
  }
  find_offset_ = o - start;
  return false;
}

void CsvRowEnumerator::RefillForRecord() {
  scanner_ready_ = false;
  if (!stream_) throw InternalError("A CSV record needed more data without a stream.");
  // At least double the unread bytes or fill the window (a full window grows
  // under the limit), so the search above runs over each byte about once.
  const int64_t target = 2 * std::max<int64_t>(cursor_.Available(), 1);
  cursor_.Refill(*stream_, target);
}

}  // namespace tabulo
