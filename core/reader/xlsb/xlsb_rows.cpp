/*
 * Sets up the row enumerator over a stream or memory and finds a sheet's first row. Every
 * constructor ends in Init, which points the row at the workbook's shared data. Advance then runs
 * the shared walk, which calls SeekRow only when no row header is pending; collecting a row's
 * cells consumes the next row's header and leaves it pending. Both loops parse what the window
 * holds, move the cursor's start past it, and use More and EndOfData to refill or stop.
 */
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

// The spans and the cache pointer borrow from the workbook, so the result must not outlive it.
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
  // Reads the member because the parameter has already been moved from. Holding workbook_ keeps
  // the borrowed data alive as long as the rows.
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
  // Set once for all rows: each Advance replaces only Cells, CellsInOrder and Text0.
  row_.SharedStrings = data.shared_cache;
  row_.StringCache = string_cache_.get();
  row_.Text1 = data.shared_bytes;
}

bool XlsbRowEnumerator::More() {
  if (cursor_.EndOfData()) return false;
  Fill();
  // True means parse again, not that bytes arrived; if the data has ended, the next call returns
  // false. Callers rebuild their window span first, since the fill may have moved it.
  return true;
}

void XlsbRowEnumerator::EndOfData() {
  // Callers first move the start past every whole record, so only a partial one counts. A size of
  // 16 with 3 body bytes present leaves 5 bytes and throws; with none left, the sheet ends
  // normally even without kEndSheetData.
  const int32_t left = cursor_.Available();
  if (left > 0) {
    throw InvalidDataError("Truncated XLSB worksheet stream: " + std::to_string(left) +
                           " trailing byte(s) do not form a complete record.");
  }
  finished_ = true;
}

bool XlsbRowEnumerator::Advance() {
  XlsbRowRecords records;
  return AdvanceWith(records);
}

bool XlsbRowEnumerator::SeekRow() {
  for (;;) {
    const std::span<const uint8_t> window(cursor_.Data(), static_cast<size_t>(cursor_.End()));
    size_t pos = static_cast<size_t>(cursor_.Start());
    XlsbRecord record;
    while (XlsbRecords::TryReadRecord(window, pos, record)) {
      // Records before the first row header are skipped, cells included.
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
    // Must precede More: the refill then keeps just the partial record, and parsed records are
    // neither read twice nor counted as trailing bytes.
    cursor_.SetStart(static_cast<int32_t>(pos));
    if (!More()) {
      EndOfData();
      return false;
    }
  }
}

}  // namespace tabulo
