/*
 * Builds one worksheet as a run of BIFF12 records in a single buffer. The first StartRow, or End
 * for a sheet without rows, writes the header; cells then append behind a provisional row header
 * that EndRow completes. Two places are patched after the fact, the row's column spans and the
 * sheet dimension, so both must still be in the buffer when their patch runs. That is why flushing
 * waits for the row to close and patches the dimension first. Failures while writing the header,
 * flushing or ending go through Fault and are rethrown.
 */
#include "core/writer/xlsb/xlsb_sheet_writer.h"

#include <cmath>
#include <cstring>

#include "core/io/array_pool.h"
#include "core/io/biff_values.h"
#include "core/io/date_serial.h"
#include "core/io/errors.h"
#include "core/io/limits.h"
#include "core/io/string_cache.h"
#include "core/io/utf8_text.h"
#include "core/writer/shared_string_table.h"
#include "core/writer/style_table.h"
#include "core/writer/writer_guards.h"
#include "core/writer/xlsb/biff12_records.h"
#include "core/writer/xlsb/xlsb_workbook_writer.h"
#include "core/writer/xlsx/xlsx_cell_xml.h"
#include "core/writer/zip/zip_package_writer.h"

namespace tabulo {

namespace {

constexpr std::string_view kRowWriterType = "XlsbRowWriter";
constexpr int32_t kBlockShift = 10;  // column spans cover blocks of 1,024
constexpr int32_t kOneSpanPayload = 25;
// Payload offset of the first span; the span count sits just before it, at 13. One span of 8 bytes
// gives the 25 above.
constexpr int32_t kSpansOffset = 17;

template <typename T>
void Put(uint8_t* p, T value) noexcept {
  // Copied bytewise because fields land on unaligned addresses.
  std::memcpy(p, &value, sizeof(T));  // little-endian host
}

// The cell prefix: column, then the style in the low 24 bits.
void PutCell(std::span<uint8_t> payload, int32_t column, int32_t style) noexcept {
  Put(payload.data(), column);
  Put(payload.data() + 4, static_cast<uint32_t>(style) & 0xFFFFFFu);
}

}  // namespace

XlsbSheetWriter::XlsbSheetWriter(XlsbWorkbookWriter& workbook, ZipPackageWriter& package, std::string name,
                                 int32_t number, ExcelSheetVisibility visibility, bool date1904,
                                 CompressionLevel level, bool prefetch_write)
    : PackageSheetWriter(workbook, package, std::move(name), number, visibility, date1904, level, prefetch_write,
                         kInitialBuffer),
      scratch_(256) {}

XlsbSheetWriter::~XlsbSheetWriter() = default;

// ---- cells ----

void XlsbSheetWriter::WriteStringCell(int32_t column, std::span<const uint8_t> utf8) {
  // Null selects inline text; otherwise the cell holds only an index into the table.
  SharedStringTable* shared = SharedStrings();
  if (shared != nullptr) {
    // The table keeps well-formed UTF-8: repair first (rare), then count.
    std::string repaired;
    std::span<const uint8_t> text = utf8;
    if (ValidUtf8Prefix(utf8) != utf8.size()) {
      repaired = DecodeUtf8(utf8);
      text = Utf8Text::Bytes(repaired);
    }
    if (!ExcelLimits::IsValidColumn(column)) ExcelLimits::ThrowColumns(column);
    const int64_t units = Utf8Text::Utf16Length(text);
    if (units > ExcelLimits::kCellTextChars) {
      ExcelLimits::ThrowCellTextTooLong(static_cast<int32_t>(units), "value");
    }
    // Added only after the column and length checks, so a refused cell leaves no string behind in
    // the table.
    const int32_t index = shared->Add(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    Widen(column);
    std::span<uint8_t> p = Biff12Records::BeginRecord(buffer_, Biff12Records::kCellIsst, 12);
    PutCell(p, column, GetCellStyle(column));
    Put(p.data() + 8, index);
    return;
  }
  // The text is decoded before the checks because the length limit counts UTF-16 units, not UTF-8
  // bytes.
  Utf8Scratch::WithChars(utf8, 0, [&](std::u16string_view units, int) {
    if (!ExcelLimits::IsValidColumn(column)) ExcelLimits::ThrowColumns(column);
    if (units.size() > static_cast<size_t>(ExcelLimits::kCellTextChars)) {
      ExcelLimits::ThrowCellTextTooLong(static_cast<int32_t>(units.size()), "value");
    }
    Widen(column);
    const int32_t n = static_cast<int32_t>(units.size());
    // Column, style and unit count take 4 bytes each, then 2 per unit: a text of three units has
    // an 18-byte payload.
    std::span<uint8_t> p = Biff12Records::BeginRecord(buffer_, Biff12Records::kCellSt, 12 + 2 * n);
    PutCell(p, column, GetCellStyle(column));
    Put(p.data() + 8, n);
    if (n != 0) std::memcpy(p.data() + 12, units.data(), 2 * units.size());
  });
}

void XlsbSheetWriter::WriteBoolCell(int32_t column, bool value) {
  if (!ExcelLimits::IsValidColumn(column)) ExcelLimits::ThrowColumns(column);
  Widen(column);
  std::span<uint8_t> p = Biff12Records::BeginRecord(buffer_, Biff12Records::kCellBool, 9);
  PutCell(p, column, GetCellStyle(column));
  p[8] = value ? 1 : 0;
}

void XlsbSheetWriter::WriteDateCell(int32_t column, double oadate) {
  int32_t style = GetCellStyle(column);
  // Without a style the serial would show as a plain number, so 0 is replaced by the date style; a
  // row or column style wins.
  if (style == 0) style = StyleTable::kDateStyleId;
  WriteNumberCell(column, style, DateSerial::FromOADate(date1904_, oadate));
}

void XlsbSheetWriter::WriteNumberCell(int32_t column, int32_t style, double value) {
  if (!ExcelLimits::IsValidColumn(column)) ExcelLimits::ThrowColumns(column);
  if (!std::isfinite(value)) CellValueErrors::ThrowNonFinite("value", value);
  Widen(column);
  int32_t rk = 0;
  // The RK form saves 4 payload bytes per cell, 12 against 16.
  if (RkNumber::TryEncode(value, rk)) {
    std::span<uint8_t> p = Biff12Records::BeginRecord(buffer_, Biff12Records::kCellRk, 12);
    PutCell(p, column, style);
    Put(p.data() + 8, rk);
  } else {
    std::span<uint8_t> p = Biff12Records::BeginRecord(buffer_, Biff12Records::kCellReal, 16);
    PutCell(p, column, style);
    Put(p.data() + 8, value);
  }
}

// ---- sheet structure ----

void XlsbSheetWriter::MaybeFlush() {
  // An open row blocks the flush: EndRow still has to reach its header through row_header_pos_,
  // which is an offset into this buffer.
  if (!row_open_ && buffer_.Length() >= kFlushThreshold) FlushBuffer();
}

// Runs once per sheet. The header can pass the flush threshold by itself when thousands of columns
// are styled, hence the MaybeFlush calls between its records.
void XlsbSheetWriter::WriteHeader() {
  state_ = kStarted;
  BuildColumnStyles();
  Biff12Records::WriteEmptyRecord(buffer_, Biff12Records::kBeginSheet);
  MaybeFlush();
  std::span<uint8_t> dim = Biff12Records::BeginRecord(buffer_, Biff12Records::kWsDim, 16);
  std::memset(dim.data(), 0, dim.size());
  // Kept as an offset, not a pointer, because the buffer may move as it grows. The zeros stay
  // until PatchDimension fills them in.
  dim_pos_ = static_cast<int32_t>(dim.data() - buffer_.Data());
  MaybeFlush();
  WriteViews();
  Biff12Records::WriteEmptyRecord(buffer_, Biff12Records::kBeginColInfos);
  MaybeFlush();
  WriteColInfos();
  Biff12Records::WriteEmptyRecord(buffer_, Biff12Records::kEndColInfos);
  MaybeFlush();
  Biff12Records::WriteEmptyRecord(buffer_, Biff12Records::kBeginSheetData);
  MaybeFlush();
}

void XlsbSheetWriter::WriteViews() {
  Biff12Records::WriteEmptyRecord(buffer_, Biff12Records::kBeginWsViews);
  MaybeFlush();
  scratch_.SetLength(0);
  scratch_.WriteUInt16(0x039C);  // grid, headers, zeros, ruler, outline symbols, default header colour
  scratch_.WriteInt32(0);        // xlView: normal
  scratch_.WriteInt32(0);        // rwTop
  scratch_.WriteInt32(0);        // colLeft
  scratch_.WriteByte(4);         // icvHdr
  scratch_.WriteByte(0);
  scratch_.WriteUInt16(0);
  scratch_.WriteUInt16(100);  // wScale
  scratch_.WriteUInt16(0);
  scratch_.WriteUInt16(0);
  scratch_.WriteUInt16(0);
  scratch_.WriteInt32(0);  // iWbkView
  Biff12Records::WriteRecord(buffer_, Biff12Records::kBeginWsView, scratch_.WrittenSpan());
  MaybeFlush();
  // The first row frozen: the bottom-left pane starts at row 1 and is active.
  scratch_.SetLength(0);
  // In order: no vertical split, one row above the horizontal split, top row 1, left column 0,
  // active pane 2, frozen flag.
  scratch_.WriteDouble(0.0);
  scratch_.WriteDouble(1.0);
  scratch_.WriteInt32(1);
  scratch_.WriteInt32(0);
  scratch_.WriteInt32(2);
  scratch_.WriteByte(1);
  Biff12Records::WriteRecord(buffer_, Biff12Records::kPane, scratch_.WrittenSpan());
  MaybeFlush();
  Biff12Records::WriteEmptyRecord(buffer_, Biff12Records::kEndWsView);
  MaybeFlush();
  Biff12Records::WriteEmptyRecord(buffer_, Biff12Records::kEndWsViews);
  MaybeFlush();
}

void XlsbSheetWriter::WriteColInfos() {
  // First and last column are the same, so each styled column gets its own 20-byte record, even
  // when neighbours share a style.
  for (const auto& [column, style] : column_style_map_) {
    scratch_.SetLength(0);
    scratch_.WriteInt32(column);
    scratch_.WriteInt32(column);
    scratch_.WriteInt32(kColumnWidth);
    scratch_.WriteInt32(style);
    scratch_.WriteUInt16(0);
    Biff12Records::WriteRecord(buffer_, Biff12Records::kColInfo, scratch_.WrittenSpan());
    MaybeFlush();
  }
}

XlsbRowWriter& XlsbSheetWriter::StartRow(int32_t style_id) {
  CheckStyleId(style_id);
  if (state_ == kEnded) throw ObjectDisposedError("XlsbSheetWriter");
  WriterGuards::EnsureNoOpenRow(row_open_, kRowWriterType);
  // The header waits for the first row because it contains the column styles, which are set before
  // it.
  if (state_ == kCreated) {
    try {
      WriteHeader();
    } catch (...) {
      Fault();
      throw;
    }
  }
  // The index is zero-based: after the last row, 1,048,575, the reported number is 1,048,577, the
  // one-based number of the refused row.
  if (row_index_ >= kLastRowIndex) ExcelLimits::ThrowRows(static_cast<int64_t>(row_index_) + 2);
  ++row_index_;
  row_style_ = style_id;
  // An empty range: Widen replaces both ends at the first cell, and a row_hi_ still at -1 tells
  // EndRow that the row has none.
  row_lo_ = INT32_MAX;
  row_hi_ = -1;
  row_header_pos_ = buffer_.Length();
  // Room for one span is framed on the guess that the row stays within one block; WriteColumnSpans
  // rebuilds the header if it does not.
  std::span<uint8_t> p = Biff12Records::BeginRecord(buffer_, Biff12Records::kRowHdr, kOneSpanPayload);
  std::memset(p.data(), 0, p.size());
  Put(p.data(), row_index_);
  // The count is 1 even for an empty row, whose zeroed span then reads as (0, 0).
  Put(p.data() + 13, int32_t{1});
  row_open_ = true;
  // One row writer serves all rows of the sheet, so a reference from an earlier StartRow names the
  // same object.
  if (!row_) row_ = std::make_unique<XlsbRowWriter>(*this);
  auto& row = static_cast<XlsbRowWriter&>(*row_);
  row.Reset();
  return row;
}

// Needs at least one cell in the row. Cells in columns 5 and 2,100 give blocks 0 to 2, so k is 3
// and the payload 41 bytes; the spans are 5-1,023, 1,024-2,047 and 2,048-2,100. A block between
// the outer ones gets a full span even if no cell lies in it.
void XlsbSheetWriter::WriteColumnSpans() {
  const int32_t b0 = row_lo_ >> kBlockShift;
  const int32_t b1 = row_hi_ >> kBlockShift;
  const int32_t k = b1 - b0 + 1;
  const int32_t payload = kSpansOffset + 8 * k;
  if (k > 1) {
    // The header grows: move the row's cell records behind the new one.
    const int32_t cells_at = row_header_pos_ + 2 + kOneSpanPayload;
    const int32_t cells = buffer_.Length() - cells_at;
    constexpr int32_t kStackBytes = 1024;
    uint8_t stack[kStackBytes];
    PooledBytes heap;
    uint8_t* aside = stack;
    if (cells > kStackBytes) {
      heap = PooledBytes(static_cast<size_t>(cells));
      aside = heap.data();
    }
    // The cells are copied out first because the larger header is written over the place where
    // they start.
    if (cells > 0) std::memcpy(aside, buffer_.Data() + cells_at, static_cast<size_t>(cells));
    buffer_.SetLength(row_header_pos_);
    std::span<uint8_t> p = Biff12Records::BeginRecord(buffer_, Biff12Records::kRowHdr, payload);
    std::memset(p.data(), 0, p.size());
    Put(p.data(), row_index_);
    Put(p.data() + 13, k);
    buffer_.Append(std::span<const uint8_t>(aside, static_cast<size_t>(cells)));
  }
  // The address is taken anew, since rebuilding may have moved the array. The size field has to be
  // measured too: from 14 blocks on, the payload reaches 129 bytes and its size takes two bytes.
  uint8_t* spans =
      buffer_.Data() + row_header_pos_ + 1 + Biff12Records::SizeVarIntLength(static_cast<uint32_t>(payload)) +
      kSpansOffset;
  for (int32_t i = 0; i < k; ++i) {
    const int32_t block_first = (b0 + i) << kBlockShift;
    Put(spans + 8 * i, std::max(row_lo_, block_first));
    Put(spans + 8 * i + 4, std::min(row_hi_, block_first + 1023));
  }
}

void XlsbSheetWriter::EndRow() {
  // Cleared first, otherwise the MaybeFlush below would never flush.
  row_open_ = false;
  // A row closed after its sheet has ended leaves the buffer alone.
  if (state_ == kEnded) return;
  // Empty rows do not extend the used range: if rows 0 to 2 are empty and row 3 has cells, the
  // dimension starts at row 3.
  if (row_hi_ >= 0) {
    WriteColumnSpans();
    if (first_row_ < 0) first_row_ = row_index_;
    last_row_ = row_index_;
    if (row_lo_ < sheet_lo_) sheet_lo_ = row_lo_;
    if (row_hi_ > sheet_hi_) sheet_hi_ = row_hi_;
  }
  MaybeFlush();
}

// Fills first row, last row, first column and last column, in that order. It works once: the first
// flush or the end of a buffered sheet uses up dim_pos_, and later calls return at once.
void XlsbSheetWriter::PatchDimension(bool early) noexcept {
  if (dim_pos_ < 0) return;
  const bool has_cells = last_row_ >= 0;
  uint8_t* p = buffer_.Data() + dim_pos_;
  Put(p, has_cells ? first_row_ : 0);
  if (early) {
    // Later rows are not known yet, nor how wide they get: claim them all.
    Put(p + 4, kLastRowIndex);
    Put(p + 8, int32_t{0});
    Put(p + 12, ExcelLimits::kColumns - 1);
  } else {
    Put(p + 4, has_cells ? last_row_ : 0);
    Put(p + 8, has_cells ? sheet_lo_ : 0);
    Put(p + 12, has_cells ? sheet_hi_ : 0);
  }
  // The offset means nothing once the buffer has been handed on, so later flushes must not write
  // through it.
  dim_pos_ = -1;
}

void XlsbSheetWriter::EnsureEntry() {
  if (!entry_) OpenEntry();
}

void XlsbSheetWriter::FlushBuffer() {
  if (buffer_.Length() == 0) return;
  try {
    // Must come before HandOnBuffer, while the dimension record is still in memory.
    PatchDimension(true);
    EnsureEntry();
    HandOnBuffer();
  } catch (...) {
    // When the flush was called from WriteHeader or End, their own handler calls Fault again for
    // the same failure.
    Fault();
    throw;
  }
}

void XlsbSheetWriter::WriteBufferedSheet() {
  ZipEntryWriter::WriteBytes(*package_, PartName(), buffer_.WrittenSpan(), level_);
}

void XlsbSheetWriter::End() {
  // Outside the try, so a refused End does not fault the sheet.
  CheckCanEnd();
  try {
    if (state_ == kCreated) WriteHeader();
    Biff12Records::WriteEmptyRecord(buffer_, Biff12Records::kEndSheetData);
    MaybeFlush();
    Biff12Records::WriteEmptyRecord(buffer_, Biff12Records::kEndSheet);
    MaybeFlush();
    // Tested only after the closing records, since their few bytes can themselves reach the
    // threshold and open the entry. An open entry gets the remaining bytes; otherwise the whole
    // sheet is still here and its exact dimension can be set.
    if (entry_) {
      FlushBuffer();
      CompleteEntry();
    } else {
      PatchDimension(false);
      WriteBufferedSheet();
    }
    Finish();
  } catch (...) {
    Fault();
    throw;
  }
}

void XlsbSheetWriter::Close() {
  // Closing an unfinished sheet completes it, so Close can throw whatever End throws.
  if (state_ != kEnded) End();
}

void XlsbSheetWriter::ReleaseBuffers() noexcept {
  buffer_.Dispose();
  scratch_.Dispose();
}

}  // namespace tabulo
