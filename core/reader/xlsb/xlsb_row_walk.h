// The record walk of XlsbRowEnumerator, over any consumer of its cells: the
// row's records (Advance) or the C interface's row views (AdvanceInto).
// Included by xlsb_rows.h only.
//
// The cell handlers are inlined into the walk: called out of line, the calls
// and the spilled record fields cost more than the handlers' own work (a
// number cell is a dozen stores). Each handler builds the cell as a value
// and hands it over with its record slot; the consumer stores what it keeps,
// so a consumer that writes the cell elsewhere never stores the record.
#pragma once

#include <cstdint>
#include <span>

#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/reader/xlsb/xlsb_records.h"
#include "core/reader/xlsb/xlsb_rows.h"
#include "core/zip/entry_streams.h"

namespace tabulo {

// The consumer of Advance: every cell into its record.
struct XlsbRowRecords {
  [[gnu::always_inline]] void Put(CellDesc& slot, const CellDesc& cell,
                                  std::span<const uint8_t>) noexcept {
    StoreCellRecord(slot, cell);
  }
  // An RK number: `cell` carries everything but its value.
  [[gnu::always_inline]] void PutRk(CellDesc& slot, CellDesc cell, uint32_t raw) noexcept {
    cell.Number = XlsbRecords::DecodeRk(raw);
    StoreCellRecord(slot, cell);
  }
  void End(const Row&) noexcept {}
};

template <class Sink>
bool XlsbRowEnumerator::AdvanceWith(Sink& sink) {
  if (disposed_) throw ObjectDisposedError("XlsbRowEnumerator");
  if (cancellation_.CanBeCancelled()) cancellation_.ThrowIfCancellationRequested();
  if (finished_) {
    DrainSource();
    return false;
  }
  accumulator_.Clear();
  last_column_ = -1;
  if (!row_header_pending_ && !SeekRow()) {
    DrainSource();
    return false;
  }
  row_header_pending_ = false;
  CollectCells(sink);
  row_.Cells = accumulator_.Cells();
  row_.CellsInOrder = accumulator_.InOrder();
  row_.Text0 = accumulator_.Text();
  return true;
}

template <class Sink>
bool XlsbRowEnumerator::AdvanceInto(Sink& sink) {
  const bool read = AdvanceWith(sink);
  if (read) sink.End(row_);
  row_.Cells = {};
  return read;
}

template <class Sink>
[[gnu::always_inline]] inline void XlsbRowEnumerator::AddNumber(Sink& sink, int32_t column,
                                                                int32_t style, double value) {
  const bool date = static_cast<uint32_t>(style) < date_flags_.size() &&
                    date_flags_[static_cast<size_t>(style)] != 0;
  const int32_t text_offset = accumulator_.TextLength();
  CellDesc& slot = accumulator_.AddCell(column);
  sink.Put(slot,
           CellDesc{value, column, text_offset, 0, style, -1,
                    static_cast<uint8_t>(date ? CellKind::kDate : CellKind::kNumber), 0, true},
           accumulator_.Text());
}

// An RK number goes to the sink still encoded: a consumer that writes its
// text formats the integer an RK holds without the double, and one that
// keeps the record decodes it.
template <class Sink>
[[gnu::always_inline]] inline void XlsbRowEnumerator::AddRk(Sink& sink, int32_t column, int32_t style,
                                                            uint32_t raw) {
  const bool date = static_cast<uint32_t>(style) < date_flags_.size() &&
                    date_flags_[static_cast<size_t>(style)] != 0;
  const int32_t text_offset = accumulator_.TextLength();
  CellDesc& slot = accumulator_.AddCell(column);
  sink.PutRk(slot,
             CellDesc{0, column, text_offset, 0, style, -1,
                      static_cast<uint8_t>(date ? CellKind::kDate : CellKind::kNumber), 0, true},
             raw);
}

// A cell whose text the row's own text holds at [start, start + length).
template <class Sink>
[[gnu::always_inline]] inline void XlsbRowEnumerator::AddText0(Sink& sink, int32_t column,
                                                               int32_t style, CellKind kind,
                                                               int32_t start, int32_t length) {
  CellDesc& slot = accumulator_.AddCell(column);
  sink.Put(slot, CellDesc{0, column, start, length, style, -1, static_cast<uint8_t>(kind), 0, false},
           accumulator_.Text());
}

template <class Sink>
[[gnu::always_inline]] inline void XlsbRowEnumerator::AddBool(Sink& sink, int32_t column,
                                                              int32_t style, bool value) {
  const int32_t start = accumulator_.TextLength();
  accumulator_.AppendByte(value ? '1' : '0');
  AddText0(sink, column, style, CellKind::kBool, start, 1);
}

template <class Sink>
void XlsbRowEnumerator::AddError(Sink& sink, int32_t column, int32_t style, uint8_t code) {
  const int32_t start = accumulator_.TextLength();
  const int32_t length = accumulator_.AppendErrorText(code);
  AddText0(sink, column, style, CellKind::kError, start, length);
}

template <class Sink>
void XlsbRowEnumerator::AddInline(Sink& sink, int32_t column, int32_t style,
                                  std::span<const uint8_t> body, size_t offset) {
  XlsbWideString text;
  if (!XlsbRecords::ReadWideString(body, offset, text)) return;
  const int32_t start = accumulator_.TextLength();
  int32_t written = 0;
  if (!text.characters.empty()) {
    const int64_t room = static_cast<int64_t>(Utf16Text::MaxUtf8Bytes(text.Units()));
    uint8_t* dest = accumulator_.ReserveText(room);
    written = static_cast<int32_t>(
        Utf16Text::AppendUtf8(text.characters.data(), text.Units(), dest));
  }
  CellDesc& slot = accumulator_.AddCell(column);
  accumulator_.CommitText(written);
  sink.Put(slot,
           CellDesc{0, column, start, written, style, -1, static_cast<uint8_t>(CellKind::kString), 0,
                    false},
           accumulator_.Text());
}

template <class Sink>
[[gnu::always_inline]] inline void XlsbRowEnumerator::AddShared(Sink& sink, int32_t column,
                                                                int32_t style, uint32_t index) {
  const SharedStringRange range = PackageParts::GetSharedStringRange(shared_offsets_, index);
  CellDesc& slot = accumulator_.AddCell(column);
  sink.Put(slot,
           CellDesc{0, column, range.Start, range.Length, style, range.Index,
                    static_cast<uint8_t>(CellKind::kString), 1, false},
           accumulator_.Text());
}

template <class Sink>
[[gnu::always_inline]] inline void XlsbRowEnumerator::AddShortCell(Sink& sink, uint32_t type,
                                                                   std::span<const uint8_t> body) {
  if (body.size() < 4) return;
  const uint8_t* p = body.data();
  // Unsigned, so a blank record's column of INT32_MAX wraps into a column the
  // limit check rejects rather than overflowing.
  const int32_t column = static_cast<int32_t>(static_cast<uint32_t>(last_column_) + 1u);
  last_column_ = column;
  const int32_t style = static_cast<int32_t>(LoadLeUnchecked<uint32_t>(p) & 0xFFFFFF);
  const size_t n = body.size();
  switch (type) {
    case XlsbRecordType::kShortRk:
      if (n >= 8) AddRk(sink, column, style, LoadLeUnchecked<uint32_t>(p + 4));
      return;
    case XlsbRecordType::kShortReal:
      if (n >= 12) AddNumber(sink, column, style, LoadLeUnchecked<double>(p + 4));
      return;
    case XlsbRecordType::kShortBool:
      if (n >= 5) AddBool(sink, column, style, p[4] != 0);
      return;
    case XlsbRecordType::kShortError:
      if (n >= 5) AddError(sink, column, style, p[4]);
      return;
    case XlsbRecordType::kShortSt:
      AddInline(sink, column, style, body, 4);
      return;
    case XlsbRecordType::kShortIsst:
      if (n >= 8) AddShared(sink, column, style, LoadLeUnchecked<uint32_t>(p + 4));
      return;
    default:  // kShortBlank
      return;
  }
}

template <class Sink>
[[gnu::always_inline]] inline void XlsbRowEnumerator::AddCell(Sink& sink, uint32_t type,
                                                              std::span<const uint8_t> body) {
  if (type >= XlsbRecordType::kShortBlank && type <= XlsbRecordType::kShortIsst) {
    AddShortCell(sink, type, body);
    return;
  }
  if (body.size() < 8) return;
  const uint8_t* p = body.data();
  const int32_t column = static_cast<int32_t>(LoadLeUnchecked<uint32_t>(p));
  last_column_ = column;
  if (type == XlsbRecordType::kCellBlank) return;
  const int32_t style = static_cast<int32_t>(LoadLeUnchecked<uint32_t>(p + 4) & 0xFFFFFF);
  const size_t n = body.size();
  switch (type) {
    case XlsbRecordType::kCellRk:
      if (n >= 12) AddRk(sink, column, style, LoadLeUnchecked<uint32_t>(p + 8));
      return;
    case XlsbRecordType::kCellReal:
    case XlsbRecordType::kFmlaNum:
      if (n >= 16) AddNumber(sink, column, style, LoadLeUnchecked<double>(p + 8));
      return;
    case XlsbRecordType::kCellBool:
    case XlsbRecordType::kFmlaBool:
      if (n >= 9) AddBool(sink, column, style, p[8] != 0);
      return;
    case XlsbRecordType::kCellError:
    case XlsbRecordType::kFmlaError:
      if (n >= 9) AddError(sink, column, style, p[8]);
      return;
    case XlsbRecordType::kCellSt:
    case XlsbRecordType::kFmlaString:
      AddInline(sink, column, style, body, 8);
      return;
    case XlsbRecordType::kCellRString:
      if (n >= 9) AddInline(sink, column, style, body, 9);
      return;
    case XlsbRecordType::kCellIsst:
      if (n >= 12) AddShared(sink, column, style, LoadLeUnchecked<uint32_t>(p + 8));
      return;
    default:
      return;
  }
}

template <class Sink>
void XlsbRowEnumerator::CollectCells(Sink& sink) {
  for (;;) {
    const std::span<const uint8_t> window(cursor_.Data(), static_cast<size_t>(cursor_.End()));
    size_t pos = static_cast<size_t>(cursor_.Start());
    XlsbRecord record;
    while (XlsbRecords::TryReadRecord(window, pos, record)) {
      // Cell records first: they are nearly all a row holds.
      if (record.type - 1 < XlsbRecordType::kCellRString) {
        pos = record.next;
        AddCell(sink, record.type, record.body);
        continue;
      }
      if (record.type == XlsbRecordType::kRowHdr) {
        pending_row_start_ = cursor_.Consumed() + static_cast<int64_t>(pos) - cursor_.Start();
        cursor_.SetStart(static_cast<int32_t>(record.next));
        row_header_pending_ = true;
        return;
      }
      pos = record.next;
      if (record.type == XlsbRecordType::kEndSheetData) {
        cursor_.SetStart(static_cast<int32_t>(pos));
        finished_ = true;
        return;
      }
    }
    cursor_.SetStart(static_cast<int32_t>(pos));
    if (!More()) {
      EndOfData();
      return;
    }
  }
}

}  // namespace tabulo
