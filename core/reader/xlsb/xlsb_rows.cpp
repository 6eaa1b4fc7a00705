#include "core/reader/xlsb/xlsb_rows.h"

#include <bit>
#include <string>

#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/reader/xlsb/xlsb_workbook.h"
#include "core/zip/entry_streams.h"

namespace tabulo {

namespace {

constexpr std::string_view kLimitName = "MaxCellBytes";

}  // namespace

XlsbSheetData XlsbSheetData::Of(const XlsbWorkbook& workbook) {
  XlsbSheetData data;
  data.shared_bytes = workbook.SharedStringBytes();
  data.shared_offsets = workbook.SharedStringOffsets();
  data.shared_cache = workbook.GetSharedStringCache();
  data.date_flags = workbook.DateStyleFlags();
  return data;
}

XlsbRowEnumerator::XlsbRowEnumerator(std::shared_ptr<const XlsbWorkbook> workbook,
                                     StreamPtr stream, int64_t part_size, int32_t max_cell_bytes,
                                     bool intern_strings, ReaderLifetime::Reference reference)
    : PooledStreamRowEnumerator(
          std::move(stream), true,
          BufferedStreamCursor(PackageParts::BufferSizeFor(part_size), max_cell_bytes, kLimitName),
          CellAccumulator(max_cell_bytes, kLimitName), std::move(reference)),
      workbook_(std::move(workbook)) {
  Init(XlsbSheetData::Of(*workbook_), intern_strings);
}

XlsbRowEnumerator::XlsbRowEnumerator(const XlsbSheetData& data, StreamPtr stream,
                                     int32_t initial_window, int32_t max_cell_bytes,
                                     bool intern_strings)
    : PooledStreamRowEnumerator(std::move(stream), true,
                                BufferedStreamCursor(initial_window, max_cell_bytes, kLimitName),
                                CellAccumulator(max_cell_bytes, kLimitName),
                                ReaderLifetime::Reference()) {
  Init(data, intern_strings);
}

XlsbRowEnumerator::XlsbRowEnumerator(const XlsbSheetData& data, std::span<const uint8_t> bytes,
                                     int32_t max_cell_bytes, bool intern_strings,
                                     bool row_header_pending, CancellationToken cancellation)
    : PooledStreamRowEnumerator(nullptr, false,
                                BufferedStreamCursor::OverMemory(bytes, max_cell_bytes, kLimitName),
                                CellAccumulator(max_cell_bytes, kLimitName),
                                ReaderLifetime::Reference()),
      cancellation_(std::move(cancellation)),
      row_header_pending_(row_header_pending) {
  Init(data, intern_strings);
}

XlsbRowEnumerator::~XlsbRowEnumerator() { Dispose(); }

void XlsbRowEnumerator::Init(const XlsbSheetData& data, bool intern_strings) {
  shared_offsets_ = data.shared_offsets;
  date_flags_ = data.date_flags;
  if (intern_strings) string_cache_ = std::make_unique<Utf8StringCache>();
  row_.SharedStrings = data.shared_cache;
  row_.StringCache = string_cache_.get();
  row_.Text1 = data.shared_bytes;
}

bool XlsbRowEnumerator::More() {
  if (cursor_.EndOfData()) return false;
  Fill();
  return true;
}

void XlsbRowEnumerator::EndOfData() {
  const int32_t left = cursor_.Available();
  if (left > 0) {
    throw InvalidDataError("Truncated XLSB worksheet stream: " + std::to_string(left) +
                           " trailing byte(s) do not form a complete record.");
  }
  finished_ = true;
}

bool XlsbRowEnumerator::Advance() {
  if (disposed_) throw ObjectDisposedError("XlsbRowEnumerator");
  if (cancellation_.CanBeCancelled()) cancellation_.ThrowIfCancellationRequested();
  if (finished_) return false;
  accumulator_.Clear();
  last_column_ = -1;
  if (!row_header_pending_ && !SeekRow()) return false;
  row_header_pending_ = false;
  CollectCells();
  row_.Cells = accumulator_.Cells();
  row_.Text0 = accumulator_.Text();
  return true;
}

// The cell handlers are defined ahead of the record walk and inlined into
// it: called out of line, the calls and the spilled record fields cost more
// than the handlers' own work (a number cell is a dozen stores).
[[gnu::always_inline]] inline void XlsbRowEnumerator::AddNumber(int32_t column, int32_t style, double value) {
  const bool date = static_cast<uint32_t>(style) < date_flags_.size() &&
                    date_flags_[static_cast<size_t>(style)] != 0;
  const int32_t text_offset = accumulator_.TextLength();
  CellDesc& c = accumulator_.AddCell(column);
  c.Number = value;
  c.Column = column;
  c.TextOffset = text_offset;
  c.TextLength = 0;
  c.Style = style;
  c.SharedStringIndex = -1;
  c.Kind = static_cast<uint8_t>(date ? CellKind::kDate : CellKind::kNumber);
  c.TextSource = 0;
  c.HasNumber = true;
}

void XlsbRowEnumerator::AddInline(int32_t column, int32_t style, std::span<const uint8_t> body,
                                  size_t offset) {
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
  CellDesc& c = accumulator_.AddCell(column);
  accumulator_.CommitText(written);
  c.Number = 0;
  c.Column = column;
  c.TextOffset = start;
  c.TextLength = written;
  c.Style = style;
  c.SharedStringIndex = -1;
  c.Kind = static_cast<uint8_t>(CellKind::kString);
  c.TextSource = 0;
  c.HasNumber = false;
}

[[gnu::always_inline]] inline void XlsbRowEnumerator::AddShared(int32_t column, int32_t style, uint32_t index) {
  // PackageParts::GetSharedStringRange inline: an index outside the table is
  // empty text with index -1. The offsets always hold at least the entry 0.
  int32_t start = 0;
  int32_t length = 0;
  int32_t found = -1;
  if (index < shared_offsets_.size() - 1) {
    start = shared_offsets_[index];
    length = shared_offsets_[index + 1] - start;
    found = static_cast<int32_t>(index);
  }
  CellDesc& c = accumulator_.AddCell(column);
  c.Number = 0;
  c.Column = column;
  c.TextOffset = start;
  c.TextLength = length;
  c.Style = style;
  c.SharedStringIndex = found;
  c.Kind = static_cast<uint8_t>(CellKind::kString);
  c.TextSource = 1;
  c.HasNumber = false;
}

[[gnu::always_inline]] inline void XlsbRowEnumerator::AddShortCell(uint32_t type, std::span<const uint8_t> body) {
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
      if (n >= 8) AddNumber(column, style, XlsbRecords::DecodeRk(LoadLeUnchecked<uint32_t>(p + 4)));
      return;
    case XlsbRecordType::kShortReal:
      if (n >= 12) AddNumber(column, style, LoadLeUnchecked<double>(p + 4));
      return;
    case XlsbRecordType::kShortBool:
      if (n >= 5) accumulator_.AddBoolCell(column, style, p[4] != 0);
      return;
    case XlsbRecordType::kShortError:
      if (n >= 5) accumulator_.AddErrorCell(column, style, p[4]);
      return;
    case XlsbRecordType::kShortSt:
      AddInline(column, style, body, 4);
      return;
    case XlsbRecordType::kShortIsst:
      if (n >= 8) AddShared(column, style, LoadLeUnchecked<uint32_t>(p + 4));
      return;
    default:  // kShortBlank
      return;
  }
}

[[gnu::always_inline]] inline void XlsbRowEnumerator::AddCell(uint32_t type, std::span<const uint8_t> body) {
  if (type >= XlsbRecordType::kShortBlank && type <= XlsbRecordType::kShortIsst) {
    AddShortCell(type, body);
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
      if (n >= 12) AddNumber(column, style, XlsbRecords::DecodeRk(LoadLeUnchecked<uint32_t>(p + 8)));
      return;
    case XlsbRecordType::kCellReal:
    case XlsbRecordType::kFmlaNum:
      if (n >= 16) AddNumber(column, style, LoadLeUnchecked<double>(p + 8));
      return;
    case XlsbRecordType::kCellBool:
    case XlsbRecordType::kFmlaBool:
      if (n >= 9) accumulator_.AddBoolCell(column, style, p[8] != 0);
      return;
    case XlsbRecordType::kCellError:
    case XlsbRecordType::kFmlaError:
      if (n >= 9) accumulator_.AddErrorCell(column, style, p[8]);
      return;
    case XlsbRecordType::kCellSt:
    case XlsbRecordType::kFmlaString:
      AddInline(column, style, body, 8);
      return;
    case XlsbRecordType::kCellRString:
      if (n >= 9) AddInline(column, style, body, 9);
      return;
    case XlsbRecordType::kCellIsst:
      if (n >= 12) AddShared(column, style, LoadLeUnchecked<uint32_t>(p + 8));
      return;
    default:
      return;
  }
}

bool XlsbRowEnumerator::SeekRow() {
  for (;;) {
    const std::span<const uint8_t> window(cursor_.Data(), static_cast<size_t>(cursor_.End()));
    size_t pos = static_cast<size_t>(cursor_.Start());
    XlsbRecord record;
    while (XlsbRecords::TryReadRecord(window, pos, record)) {
      pos = record.next;
      if (record.type == XlsbRecordType::kRowHdr) {
        cursor_.SetStart(static_cast<int32_t>(pos));
        return true;
      }
      if (record.type == XlsbRecordType::kEndSheetData) {
        cursor_.SetStart(static_cast<int32_t>(pos));
        finished_ = true;
        return false;
      }
    }
    cursor_.SetStart(static_cast<int32_t>(pos));
    if (!More()) {
      EndOfData();
      return false;
    }
  }
}

void XlsbRowEnumerator::CollectCells() {
  for (;;) {
    const std::span<const uint8_t> window(cursor_.Data(), static_cast<size_t>(cursor_.End()));
    size_t pos = static_cast<size_t>(cursor_.Start());
    XlsbRecord record;
    while (XlsbRecords::TryReadRecord(window, pos, record)) {
      // Cell records first: they are nearly all a row holds.
      if (record.type - 1 < XlsbRecordType::kCellRString) {
        pos = record.next;
        AddCell(record.type, record.body);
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
