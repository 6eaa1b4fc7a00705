// One worksheet part of an XLSB package ("xl/worksheets/sheetN.bin"). The
// records collect in a buffer; a sheet that stays below 64 KiB is written to
// its entry in one piece when it ends, with its exact BrtWsDim. A larger
// sheet opens its entry at the first row end that finds 64 KiB buffered and
// hands the buffer on every time it holds 64 KiB again (rows are never
// split). Its BrtWsDim leaves memory with that first flush, before the
// extent is known, so it then claims every row and every column (A to XFD):
// readers that size their range from it (the npm xlsx package does) would
// otherwise clip the columns of later, wider rows.
//
// Rows are consecutive: each StartRow writes the next row index, and an
// empty row still writes its BrtRowHdr with the span (0, 0). The row header
// carries one column span per 1,024-column block the row touches; a row
// touching more than one block has its header rebuilt at the row end.
//
// Failures while writing to the entry end the sheet and abandon the
// workbook (the half-written entry is dropped, never listed); argument,
// order and limit failures leave the sheet unchanged.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "core/reader/row_model.h"
#include "core/writer/biff_buffer.h"
#include "core/writer/package_writer.h"
#include "core/writer/writer_interfaces.h"
#include "core/writer/xlsb/xlsb_row_writer.h"
#include "core/writer/zip/compression_level.h"

namespace tabulo {

class XlsbWorkbookWriter;
class ZipPackageWriter;

class XlsbSheetWriter final : public ISheetWriter<XlsbRowWriter>, public PackageSheetWriter {
 public:
  static constexpr int32_t kFlushThreshold = 0x10000;
  static constexpr int32_t kInitialBuffer = 4096;
  static constexpr int32_t kLastRowIndex = 0xFFFFF;
  static constexpr int32_t kColumnWidth = 2158;  // 8.43 characters in 1/256

  // By the workbook writer only.
  XlsbSheetWriter(XlsbWorkbookWriter& workbook, ZipPackageWriter& package, std::string name, int32_t number,
                  ExcelSheetVisibility visibility, bool date1904, CompressionLevel level, bool prefetch_write);
  ~XlsbSheetWriter() override;

  XlsbRowWriter& StartRow() override { return StartRow(0); }
  XlsbRowWriter& StartRow(int32_t style_id);
  void SetColumnStyle(int32_t column_index, int32_t style_id) override {
    SetColumnStyleChecked(column_index, style_id);
  }
  void End() override;
  void Close() override;

  bool EntryOpen() const noexcept { return entry_ != nullptr; }

  // Row style when set, else the column's style when one was set, else 0.
  int32_t GetCellStyle(int32_t column) const noexcept {
    if (row_style_ != 0) return row_style_;
    return ColumnStyle(column);
  }

 private:
  friend class XlsbRowWriter;

  // Cell operations of the row writer; each checks before it frames.
  void WriteStringCell(int32_t column, std::span<const uint8_t> utf8);
  void WriteBoolCell(int32_t column, bool value);
  void WriteDateCell(int32_t column, double oadate);
  void WriteNumberCell(int32_t column, int32_t style, double value);
  void Widen(int32_t column) noexcept {
    if (column < row_lo_) row_lo_ = column;
    if (column > row_hi_) row_hi_ = column;
  }

  void WriteHeader();
  void WriteViews();
  void WriteColInfos();
  void EndRow();
  void WriteColumnSpans();
  void PatchDimension(bool early) noexcept;
  void MaybeFlush();
  void FlushBuffer();
  void EnsureEntry();
  void WriteBufferedSheet();
  void ReleaseBuffers() noexcept override;

  BiffBuffer scratch_;
  int32_t row_index_ = -1;
  int32_t row_style_ = 0;
  int32_t row_header_pos_ = 0;
  int32_t row_lo_ = INT32_MAX;
  int32_t row_hi_ = -1;
  int32_t first_row_ = -1;
  int32_t last_row_ = -1;
  int32_t sheet_lo_ = INT32_MAX;
  int32_t sheet_hi_ = -1;
  int32_t dim_pos_ = -1;
};

}  // namespace tabulo
