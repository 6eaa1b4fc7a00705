// Streams the rows of one XLSB worksheet part as cell records.
//
// Approach: the part's BIFF12 records are read in place in the buffered
// cursor's window; the records between one BrtRowHdr and the next become one
// row. Numbers, booleans and errors go straight into the pooled cell
// records, shared strings point into the workbook's store (text source 1),
// and only inline strings are converted into the row's text (text source 0),
// so nothing in a row refers to the window and a refill may move it freely.
//
// Traps:
//  - Row numbers are never read: every BrtRowHdr is a row, in record order,
//    and cells stay in record order too (no sort, duplicates kept).
//  - The compact cell records (types 12 to 18) carry no column: each is one
//    column after the cell record before it in the row (blank cells count),
//    the first of a row column 0. Writers use them for most cells, so
//    skipping them would lose data.
//  - Nothing after BrtEndSheetData is parsed, so malformed records there
//    cannot fail the sheet. It is still read (unparsed, by the Advance that
//    reports the end), since the entry's size and CRC-32 are tested only at
//    its last byte.
//  - A cell record too short for its fields is ignored, but bytes at the
//    end of the part that do not form a whole record fail the read: the part
//    was cut.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/io/string_cache.h"
#include "core/parallel/cancellation.h"
#include "core/reader/row_enumerator_base.h"
#include "core/reader/xlsb/xlsb_records.h"

namespace tabulo {

class XlsbWorkbook;

// What a worksheet's rows read from their workbook.
struct XlsbSheetData {
  std::span<const uint8_t> shared_bytes;
  std::span<const int32_t> shared_offsets{kNoStrings, 1};
  const SharedStringCache* shared_cache = nullptr;
  std::span<const uint8_t> date_flags;

  static constexpr int32_t kNoStrings[1] = {0};

  // The workbook's shared strings and date styles, as its sheets read them.
  static XlsbSheetData Of(const XlsbWorkbook& workbook);
};

class XlsbRowEnumerator final : public PooledStreamRowEnumerator {
 public:
  // Over a worksheet entry stream of the workbook (owned).
  XlsbRowEnumerator(std::shared_ptr<const XlsbWorkbook> workbook, StreamPtr stream,
                    int64_t part_size, int32_t max_cell_bytes, bool intern_strings,
                    ReaderLifetime::Reference reference);
  // Over any stream (tests): the data must outlive the enumerator.
  XlsbRowEnumerator(const XlsbSheetData& data, StreamPtr stream, int32_t initial_window,
                    int32_t max_cell_bytes, bool intern_strings);
  // Over bytes in memory (chunks of a part, tests). `row_header_pending`:
  // the BrtRowHdr of the first row was consumed before the bytes begin.
  XlsbRowEnumerator(const XlsbSheetData& data, std::span<const uint8_t> bytes,
                    int32_t max_cell_bytes, bool intern_strings, bool row_header_pending = false,
                    CancellationToken cancellation = {});
  ~XlsbRowEnumerator() override;

  const Row& Current() const override { return row_; }
  bool Advance() override;

  // Advance for a consumer that takes each cell as it is read instead of
  // the row's records (the C interface's row views, which skip a second
  // walk over the row that way). For every cell, in record order, after its
  // text (if any) is in the row's own text and its record slot is counted:
  //   sink.Put(CellDesc& slot, const CellDesc& cell, std::span<const uint8_t> text0)
  // where the slot is left to the sink, which may copy the cell into it;
  // then sink.End(row) with the row, whose Cells are the slots. Limits and
  // failures are those of Advance. Afterwards Current() is an empty row:
  // slots the sink did not fill hold nothing meaningful.
  template <class Sink>
  bool AdvanceInto(Sink& sink);

  // The end of the last record read: the next row's BrtRowHdr when a row
  // header is pending, else BrtEndSheetData or the end of the data.
  int64_t Consumed() const noexcept { return cursor_.Consumed(); }
  bool RowHeaderPending() const noexcept { return row_header_pending_; }
  // While a row header is pending: the input offset where its record starts.
  int64_t PendingRowStart() const noexcept { return pending_row_start_; }
  bool Finished() const noexcept { return finished_; }

 private:
  void Init(const XlsbSheetData& data, bool intern_strings);
  // Fills the cursor; false when no more bytes can arrive.
  bool More();
  // At the end of the data: fails when a partial record is left.
  void EndOfData();
  bool SeekRow();
  template <class Sink>
  bool AdvanceWith(Sink& sink);
  template <class Sink>
  void CollectCells(Sink& sink);
  template <class Sink>
  void AddCell(Sink& sink, uint32_t type, std::span<const uint8_t> body);
  template <class Sink>
  void AddShortCell(Sink& sink, uint32_t type, std::span<const uint8_t> body);
  template <class Sink>
  void AddShared(Sink& sink, int32_t column, int32_t style, uint32_t index);
  template <class Sink>
  void AddNumber(Sink& sink, int32_t column, int32_t style, double value);
  template <class Sink>
  void AddRk(Sink& sink, int32_t column, int32_t style, uint32_t raw);
  template <class Sink>
  void AddText0(Sink& sink, int32_t column, int32_t style, CellKind kind, int32_t start, int32_t length);
  template <class Sink>
  void AddBool(Sink& sink, int32_t column, int32_t style, bool value);
  template <class Sink>
  void AddError(Sink& sink, int32_t column, int32_t style, uint8_t code);
  template <class Sink>
  void AddInline(Sink& sink, int32_t column, int32_t style, std::span<const uint8_t> body,
                 size_t offset);

  std::shared_ptr<const XlsbWorkbook> workbook_;
  std::span<const int32_t> shared_offsets_;
  std::span<const uint8_t> date_flags_;
  std::unique_ptr<Utf8StringCache> string_cache_;
  CancellationToken cancellation_;
  Row row_;
  int64_t pending_row_start_ = 0;
  int32_t last_column_ = -1;  // of the row's last cell record, for compact cells
  bool finished_ = false;
  bool row_header_pending_ = false;
};

}  // namespace tabulo

#include "core/reader/xlsb/xlsb_row_walk.h"
