// Streams the rows of one XLS sheet: the cell records of its BIFF8 substream,
// read in place from the workbook stream, grouped by row number.
//
// BIFF8 stores cells in row blocks: Row records for up to 32 rows, then the
// cells of those rows in row order. Consecutive cell records with one row
// number make a row; Row records announce rows, so a row that exists without
// cells is delivered empty, in order, and rows still announced after the last
// cell row are delivered at the end. A record of the next row is not copied:
// the cursor is set back to it and the next Advance reads it again.
//
// Traps: substreams nested in the sheet (an embedded chart's BOF...EOF after
// the cells) are skipped by depth, so only the sheet's own EOF ends it and
// the chart's Number and Label records make no cells; texts may run on into
// Continue records, also inside a 2-byte character, and are rebuilt by the
// shared-string rule; short records are skipped, never read past. Old
// writers left FORMULA under its BIFF3 and BIFF4 numbers (0x0206, 0x0406) in
// BIFF8 sheets, with the BIFF8 body: those read as Formula records. BIFF2's
// cell records (0x0001..0x0005, 0x007E) have other bodies and make no cell.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/io/cell_accumulator.h"
#include "core/io/reader_lifetime.h"
#include "core/io/string_cache.h"
#include "core/reader/row_model.h"
#include "core/reader/xls/xls_workbook_stream.h"

namespace tabulo {

class XlsWorkbook;

class XlsRowEnumerator final : public IExcelRowEnumerator {
 public:
  XlsRowEnumerator(std::shared_ptr<const XlsWorkbook> workbook, int64_t substream_offset,
                   ReaderLifetime::Reference reference);
  ~XlsRowEnumerator() override;

  const Row& Current() const override { return row_; }
  bool Advance() override;
  void Dispose() override;

  // The row number of the current row (an announced row without cells too).
  int32_t CurrentRowNumber() const noexcept { return delivered_row_; }

 private:
  void ReadRow();
  bool RowTest(int32_t rw, int64_t start);
  // The other cell records (ReadRow adds Rk, Number and LabelSst itself).
  void AddCells(int32_t type, std::span<const uint8_t> body);
  void AddNumber(int32_t column, int32_t style, double value);
  // The Rk, Number and LabelSst records (the body's length checked here).
  void AddRk(std::span<const uint8_t> body);
  void AddNumberRecord(std::span<const uint8_t> body);
  void AddLabelSst(std::span<const uint8_t> body);
  void AddText(int32_t column, int32_t style, std::span<const uint8_t> body, size_t at);
  bool AppendText(std::span<const uint8_t> body, size_t at);
  void AddFormula(int32_t column, int32_t style, std::span<const uint8_t> body);
  uint8_t KindOf(int32_t style) const noexcept;
  void StartRow() noexcept;
  void Publish() noexcept;

  std::shared_ptr<const XlsWorkbook> workbook_;
  BiffCursor cursor_;
  CellAccumulator accumulator_;
  std::unique_ptr<Utf8StringCache> string_cache_;
  ReaderLifetime::Reference reference_;
  std::span<const uint8_t> date_flags_;
  // The workbook's shared-string boundaries, which outlive the enumerator.
  std::span<const int32_t> shared_offsets_;
  Row row_;
  int64_t substream_offset_;
  // Announced rows not yet delivered: a vector read from `queue_head_`,
  // emptied when drained, so a warm reader does not allocate.
  std::vector<int32_t> queue_;
  size_t queue_head_ = 0;
  int32_t highest_row_ = -1;
  int32_t current_row_ = -1;
  int32_t delivered_row_ = -1;
  int32_t nested_depth_ = 0;
  bool empty_row_pending_ = false;
  bool finished_ = false;
  bool disposed_ = false;
  // Text that runs on into Continue records, joined before decoding.
  std::vector<uint8_t> joined_;
  std::vector<int64_t> boundaries_;
  std::vector<uint16_t> units_;
};

}  // namespace tabulo
