/*
 * Turns the record stream of one sheet into rows. Advance has ReadRow pull records off the cursor;
 * RowTest decides whether a cell record belongs to the row being built, and the Add methods decode
 * it into the accumulator, which Advance sorts and publishes through row_. These steps share the
 * cursor position, current_row_ and the queue of announced rows, so a record that RowTest refuses
 * must be left at its start for the next call. Once the records end, Advance drains the queue, one
 * empty row per call.
 */
#include "core/reader/xls/xls_rows.h"

#include <algorithm>
#include <cstring>

#include "core/io/biff_values.h"
#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/reader/xls/xls_workbook.h"
#include "core/zip/entry_streams.h"

namespace tabulo {

namespace {

constexpr std::string_view kLimitName = "MaxCellBytes";

// String, Array, Table and ShrFmla matter only right after a Formula, where AddFormula reads them;
// met anywhere else, ReadRow skips them.
enum RecordType : int32_t {
  kFormula = 0x0006,
  // FORMULA's numbers in BIFF3 and BIFF4, which some old writers kept in
  // BIFF8 sheets, with the BIFF8 body: read as Formula records.
  kFormulaBiff3 = 0x0206,
  kFormulaBiff4 = 0x0406,
  kEof = 0x000A,
  kContinue = 0x003C,
  kMulRk = 0x00BD,
  kMulBlank = 0x00BE,
  kRString = 0x00D6,
  kLabelSst = 0x00FD,
  kBlank = 0x0201,
  kNumber = 0x0203,
  kLabel = 0x0204,
  kBoolErr = 0x0205,
  kString = 0x0207,
  kRow = 0x0208,
  kArray = 0x0221,
  kTable = 0x0236,
  kRk = 0x027E,
  kShrFmla = 0x04BC,
  kBof = 0x0809,
};

}  // namespace

// Members initialise in declaration order, and `workbook` is moved from: workbook_ must stay
// declared before cursor_ and accumulator_, which are built from it.
XlsRowEnumerator::XlsRowEnumerator(std::shared_ptr<const XlsWorkbook> workbook,
                                   int64_t substream_offset, ReaderLifetime::Reference reference)
    : workbook_(std::move(workbook)),
      cursor_(workbook_->Stream()),
      accumulator_(workbook_->Options().MaxCellBytes(), kLimitName),
      reference_(std::move(reference)),
      substream_offset_(substream_offset) {
  cursor_.SetPosition(substream_offset);
  date_flags_ = {workbook_->DateStyleFlags().data(), workbook_->DateStyleFlags().size()};
  shared_offsets_ = workbook_->SharedStringOffsets();
  if (workbook_->Options().InternStrings()) string_cache_ = std::make_unique<Utf8StringCache>();
  row_.SharedStrings = workbook_->GetSharedStringCache();
  row_.StringCache = string_cache_.get();
  // Text1 is the workbook's shared table, the same for the whole sheet, so it is set once. Cells
  // with TextSource 1 index into it; those with 0 index into Text0, which Publish renews per row.
  row_.Text1 = workbook_->SharedStringBytes();
}

XlsRowEnumerator::~XlsRowEnumerator() { Dispose(); }

// May run twice, by hand and from the destructor; the flag makes the second call do nothing. row_
// drops its views of the accumulator, and the reader reference goes last.
void XlsRowEnumerator::Dispose() {
  if (disposed_) return;
  disposed_ = true;
  cursor_.Dispose();
  accumulator_.Reset();
  row_.Cells = {};
  row_.Text0 = {};
  finished_ = true;
  queue_.clear();
  queue_head_ = 0;
  reference_.Release();
}

// A current_row_ of -1 means that no record has claimed the row yet. The clear also ends the life
// of the previous row's cells, so a caller must be done with them before the next Advance.
void XlsRowEnumerator::StartRow() noexcept {
  accumulator_.Clear();
  current_row_ = -1;
  empty_row_pending_ = false;
}

// Runs after the last cell is added and sorted, because row_ holds views of the accumulator and
// not copies.
void XlsRowEnumerator::Publish() noexcept {
  row_.Cells = accumulator_.Cells();
  row_.Text0 = accumulator_.Text();
}

// With rows 0, 1 and 2 announced and cells only in row 1, the calls deliver 0 (empty), 1 (with
// cells), 2 (empty, from the queue) and then return false.
bool XlsRowEnumerator::Advance() {
  if (disposed_) throw ObjectDisposedError("XlsRowEnumerator");
  while (!finished_) {
    StartRow();
    ReadRow();
    accumulator_.SortByColumn();
    // A row still open when the records ended is delivered too, although finished_ is already set.
    // Neither condition holds only when the end came before any cell record.
    if (current_row_ >= 0 || empty_row_pending_) {
      if (current_row_ >= 0) delivered_row_ = current_row_;
      Publish();
      return true;
    }
  }
  // The accumulator may still hold the last cell row; without this clear, the leftover announced
  // rows would show its cells.
  StartRow();
  if (queue_head_ < queue_.size()) {
    delivered_row_ = queue_[queue_head_++];
    if (queue_head_ == queue_.size()) {
      queue_.clear();
      queue_head_ = 0;
    }
    Publish();
    return true;
  }
  return false;
}

// Returns true when the caller should add the record at `start` to the current row. On false the
// row is complete and the cursor is back at `start`, so the caller must return without using the
// body.
bool XlsRowEnumerator::RowTest(int32_t rw, int64_t start) {
  if (current_row_ < 0) {
    if (queue_head_ < queue_.size() && queue_[queue_head_] <= rw) {
      const int32_t h = queue_[queue_head_++];
      if (queue_head_ == queue_.size()) {
        queue_.clear();
        queue_head_ = 0;
      }
      if (h < rw) {
        // The announced row h has no cells: deliver it empty, and read this
        // record again for the next row.
        cursor_.SetPosition(start);
        empty_row_pending_ = true;
        delivered_row_ = h;
        return false;
      }
    }
    current_row_ = rw;
    // Rows met through cells count as well, so a Row record that comes after its cells does not
    // queue the row a second time.
    highest_row_ = std::max(highest_row_, rw);
    return true;
  }
  // Any other number ends the row, a lower one included: rows are not merged, and a number that
  // returns later makes a second row.
  if (rw != current_row_) {
    cursor_.SetPosition(start);
    return false;
  }
  return true;
}

void XlsRowEnumerator::ReadRow() {
  for (;;) {
    const int64_t start = cursor_.Position();
    int32_t type = 0;
    std::span<const uint8_t> body;
    // A stream that stops without an EOF record ends the sheet the same way, and the rows read so
    // far are kept.
    if (!cursor_.TryReadRecord(type, body)) {
      finished_ = true;
      return;
    }
    if (nested_depth_ > 0) {
      // Inside an embedded substream (a chart's): its records are not the
      // sheet's, and only its EOF counts.
      if (type == kBof) {
        if (nested_depth_ < INT32_MAX) ++nested_depth_;
      } else if (type == kEof) {
        --nested_depth_;
      }
      continue;
    }
    if (type == kBof) {
      // The sheet's own BOF is known by its position alone; any other BOF opens a nested
      // substream.
      if (start != substream_offset_) {
        nested_depth_ = 1;
        continue;
      }
      if (body.size() < 4 || LoadLe16(body, 0) != 0x0600 || LoadLe16(body, 2) != 0x0010) {
        throw UnsupportedError("Only BIFF8 worksheet streams are supported.");
      }
      continue;
    }
    if (type == kEof) {
      finished_ = true;
      return;
    }
    // The record types handled below begin with a 2-byte row number, which is read before their
    // own length checks.
    if (body.size() < 2) continue;
    switch (type) {
      case kRow: {
        const int32_t rw = LoadLe16(body, 0);
        // Only rising numbers are queued, which keeps the queue sorted and free of duplicates, as
        // RowTest needs when it looks at the head alone.
        if (rw > highest_row_) {
          highest_row_ = rw;
          queue_.push_back(rw);
        }
        continue;
      }
      // The cells of most sheets, handled here: through AddCells, each
      // paid a call whose saved registers cost more than the cell.
      case kRk:
        // The row test comes before the length check in AddRk, so a record too short to make a
        // cell still makes its row exist. The same goes for the cases below.
        if (!RowTest(LoadLe16(body, 0), start)) return;
        AddRk(body);
        continue;
      case kNumber:
        if (!RowTest(LoadLe16(body, 0), start)) return;
        AddNumberRecord(body);
        continue;
      case kLabelSst:
        if (!RowTest(LoadLe16(body, 0), start)) return;
        AddLabelSst(body);
        continue;
      case kFormula:
      case kFormulaBiff3:
      case kFormulaBiff4:
      case kMulRk:
      case kMulBlank:
      case kBlank:
      case kLabel:
      case kRString:
      case kBoolErr:
        if (!RowTest(LoadLe16(body, 0), start)) return;
        AddCells(type, body);
        continue;
      default:
        continue;
    }
  }
}

// A style beyond the table counts as a plain number. A date keeps its numeric value in the cell;
// only the kind differs.
uint8_t XlsRowEnumerator::KindOf(int32_t style) const noexcept {
  return static_cast<size_t>(style) < date_flags_.size() && date_flags_[static_cast<size_t>(style)] != 0
             ? static_cast<uint8_t>(CellKind::kDate)
             : static_cast<uint8_t>(CellKind::kNumber);
}

void XlsRowEnumerator::AddNumber(int32_t column, int32_t style, double value) {
  CellDesc& c = accumulator_.AddCell(column);
  c.Number = value;
  c.Column = column;
  c.TextOffset = accumulator_.TextLength();
  c.TextLength = 0;
  c.Style = style;
  c.SharedStringIndex = -1;
  c.Kind = KindOf(style);
  c.TextSource = 0;
  c.HasNumber = true;
}

void XlsRowEnumerator::AddText(int32_t column, int32_t style, std::span<const uint8_t> body,
                               size_t at) {
  // The text goes in before the cell, since its UTF-8 length is known only after transcoding: if
  // the row's text grows from 10 to 12 bytes, the cell gets offset 10 and length 2.
  const int32_t offset = accumulator_.TextLength();
  AppendText(body, at);
  CellDesc& c = accumulator_.AddCell(column);
  c.Number = 0;
  c.Column = column;
  c.TextOffset = offset;
  c.TextLength = accumulator_.TextLength() - offset;
  c.Style = style;
  c.SharedStringIndex = -1;
  c.Kind = static_cast<uint8_t>(CellKind::kString);
  c.TextSource = 0;
  c.HasNumber = false;
}

// cch at `at`, flags at at + 2, characters from at + 3; the caller checked
// that the body holds at + 3 bytes. Returns true when the text ran on into
// Continue records.
bool XlsRowEnumerator::AppendText(std::span<const uint8_t> body, size_t at) {
  const int64_t cch = LoadLe16(body, at);
  bool high_byte = (body[at + 2] & 1) != 0;
  const std::span<const uint8_t> first = body.subspan(at + 3);
  const int64_t width = high_byte ? 2 : 1;
  if (static_cast<int64_t>(first.size()) >= cch * width) {
    // A UTF-16 code unit takes at most 3 bytes in UTF-8 (a surrogate pair takes 4 for its two
    // units), so the room is reserved for the worst case and only the bytes written are committed.
    uint8_t* dest = accumulator_.ReserveText(3 * cch + 3);
    accumulator_.CommitText(static_cast<int32_t>(
        XlsWorkbook::TranscodeChars(first.data(), static_cast<size_t>(cch), high_byte, dest)));
    return false;
  }
  // The characters run on into Continue records. The body is copied before
  // the cursor moves (its view may not outlive the next call), then joined
  // with the Continue bodies and read by the shared-string rule, which also
  // rebuilds a 2-byte character split by a Continue's flags byte.
  joined_.assign(first.begin(), first.end());
  boundaries_.clear();
  int32_t type = 0;
  std::span<const uint8_t> next;
  // Every character at 2 bytes plus one flags byte per Continue is the most
  // the text can need; later Continue records are skipped by the row loop.
  while (static_cast<int64_t>(joined_.size()) < 2 * cch + static_cast<int64_t>(boundaries_.size()) &&
         cursor_.PeekRecordId() == kContinue && cursor_.TryReadRecord(type, next)) {
    // The boundary is the offset of this Continue's flags byte. Four 2-byte characters with 5
    // bytes in the first body give boundary 5: the third character then has its low byte at 4, the
    // flags at 5 and its high byte at 6.
    boundaries_.push_back(static_cast<int64_t>(joined_.size()));
    joined_.insert(joined_.end(), next.begin(), next.end());
  }
  units_.resize(static_cast<size_t>(cch));
  int64_t position = 0;
  size_t boundary_index = 0;
  bool truncated = false;
  // k is less than cch when the records end early; the cell then keeps the characters that were
  // found.
  const int32_t k = XlsWorkbook::ReadSstChars(joined_, boundaries_, static_cast<int32_t>(cch),
                                              units_.data(), position, boundary_index, high_byte,
                                              truncated);
  uint8_t* dest = accumulator_.ReserveText(3 * static_cast<int64_t>(k) + 3);
  accumulator_.CommitText(static_cast<int32_t>(Utf16Text::AppendUtf8(
      reinterpret_cast<const uint8_t*>(units_.data()), static_cast<size_t>(k), dest)));
  return true;
}

void XlsRowEnumerator::AddFormula(int32_t column, int32_t style, std::span<const uint8_t> body) {
  // The result fills bytes 6 to 13. 0xFFFF in the top two marks a result that is no number, a
  // pattern no finite double has: 1.0 ends in F0 3F. Byte 6 then gives the kind and byte 8 the
  // value.
  if (body[12] != 0xFF || body[13] != 0xFF) {
    AddNumber(column, style, LoadLeUnchecked<double>(body.data() + 6));
    return;
  }
  switch (body[6]) {
    case 0: {
      // The body is not touched again: the peeks below may reuse its buffer.
      int32_t type = 0;
      std::span<const uint8_t> next;
      // The text of a string result is in a String record after the Formula, with at most one
      // Array, Table or ShrFmla record between them.
      const int32_t peek = cursor_.PeekRecordId();
      if (peek == kArray || peek == kTable || peek == kShrFmla) {
        if (!cursor_.TryReadRecord(type, next)) return;
      }
      // Without a String record no cell is made, and the record peeked at stays unread for
      // ReadRow.
      if (cursor_.PeekRecordId() != kString) return;
      if (!cursor_.TryReadRecord(type, next) || next.size() < 3) return;
      AddText(column, style, next, 0);
      return;
    }
    case 1:
      accumulator_.AddBoolCell(column, style, body[8] != 0);
      return;
    case 2:
      accumulator_.AddErrorCell(column, style, body[8]);
      return;
    default:
      return;
  }
}

[[gnu::always_inline]] inline void XlsRowEnumerator::AddRk(std::span<const uint8_t> body) {
  // Row, column and style take 6 bytes and the RK value 4; this one check covers the unchecked
  // loads below.
  if (body.size() < 10) return;
  const uint8_t* p = body.data();
  AddNumber(LoadLeUnchecked<uint16_t>(p + 2), LoadLeUnchecked<uint16_t>(p + 4),
            RkNumber::Decode(LoadLeUnchecked<uint32_t>(p + 6)));
}

[[gnu::always_inline]] inline void XlsRowEnumerator::AddNumberRecord(std::span<const uint8_t> body) {
  if (body.size() < 14) return;
  const uint8_t* p = body.data();
  AddNumber(LoadLeUnchecked<uint16_t>(p + 2), LoadLeUnchecked<uint16_t>(p + 4),
            LoadLeUnchecked<double>(p + 6));
}

[[gnu::always_inline]] inline void XlsRowEnumerator::AddLabelSst(std::span<const uint8_t> body) {
  if (body.size() < 10) return;
  const uint8_t* p = body.data();
  const int32_t column = LoadLeUnchecked<uint16_t>(p + 2);
  // No text is copied: the cell takes its range in the workbook's shared table.
  const SharedStringRange range =
      PackageParts::GetSharedStringRange(shared_offsets_, LoadLeUnchecked<uint32_t>(p + 6));
  // The values are positional, so they must follow the member order of CellDesc.
  accumulator_.AddCell(column) =
      CellDesc{0,           column, range.Start, range.Length, LoadLeUnchecked<uint16_t>(p + 4),
               range.Index, static_cast<uint8_t>(CellKind::kString), 1, false};
}

void XlsRowEnumerator::AddCells(int32_t type, std::span<const uint8_t> body) {
  const size_t n = body.size();
  auto u16 = [&](size_t at) { return static_cast<int32_t>(LoadLeUnchecked<uint16_t>(body.data() + at)); };
  switch (type) {
    case kMulRk: {
      if (n < 10) return;
      int32_t column = u16(2);
      // Pairs of (ixfe, RK) from offset 4; the last 2 bytes are colLast.
      const int32_t count = static_cast<int32_t>((n - 6) / 6);
      // The count comes from the body's size and not from colLast: 18 bytes give (18 - 6) / 6 = 2
      // cells, while 10 or 11 hold no whole pair and give 0.
      if (count == 0) return;
      if (CellDesc* run = accumulator_.TryAddCellRun(column, count)) {
        const int32_t text_offset = accumulator_.TextLength();
        const uint8_t* pair = body.data() + 4;
        for (int32_t i = 0; i < count; ++i, pair += 6) {
          const int32_t style = LoadLeUnchecked<uint16_t>(pair);
          run[i] = CellDesc{RkNumber::Decode(LoadLeUnchecked<uint32_t>(pair + 2)),
                            column + i,
                            text_offset,
                            0,
                            style,
                            -1,
                            KindOf(style),
                            0,
                            true};
        }
        return;
      }
      // Reached when no run was handed out; it must make the same cells one by one. For 18 bytes,
      // j takes 4 and 10 and stops before colLast.
      for (size_t j = 4; j + 6 <= n - 2; j += 6) {
        AddNumber(column, u16(j), RkNumber::Decode(LoadLeUnchecked<uint32_t>(body.data() + j + 2)));
        ++column;
      }
      return;
    }
    // Nine bytes are the cell header, the character count and the flags byte, which AppendText
    // reads unchecked.
    case kLabel:
    case kRString:
      // An RString is a Label followed by formatting runs, which are skipped.
      if (n >= 9) AddText(u16(2), u16(4), body, 6);
      return;
    case kBoolErr:
      if (n < 8) return;
      // Byte 7 tells an error from a boolean; byte 6 holds the code or the value.
      if (body[7] != 0) {
        accumulator_.AddErrorCell(u16(2), u16(4), body[6]);
      } else {
        accumulator_.AddBoolCell(u16(2), u16(4), body[6] != 0);
      }
      return;
    // AddFormula reads up to byte 13 without a check of its own and relies on the length test
    // here.
    case kFormula:
    case kFormulaBiff3:
    case kFormulaBiff4:
      if (n >= 20) AddFormula(u16(2), u16(4), body);
      return;
    default:
      return;  // Blank and MulBlank make the row exist, without cells
  }
}

}  // namespace tabulo
