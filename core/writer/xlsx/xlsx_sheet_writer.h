// One worksheet part of an XLSX package, streamed through the package's ZIP
// writer: the entry opens and the header goes out when the sheet starts
// (its first row, or its end when it has none); rows gather in a buffer that
// goes to the entry whenever it holds 64 KiB at a row end (rows are never
// split); the footer goes out when the sheet ends. The part has no
// dimension, views, widths or tables: only optional cols and sheetData.
//
// Failures while writing to the entry end the sheet and abandon the
// workbook; argument, order and limit failures leave the sheet unchanged.
// An abandoned sheet's entry is dropped, never listed as a complete part.
#pragma once

#include <cstdint>
#include <string>

#include "core/reader/row_model.h"
#include "core/writer/package_writer.h"
#include "core/writer/writer_interfaces.h"
#include "core/writer/xlsx/xlsx_row_writer.h"
#include "core/writer/zip/compression_level.h"

namespace tabulo {

class XlsxWorkbookWriter;
class ZipPackageWriter;

class XlsxSheetWriter final : public ISheetWriter<XlsxRowWriter>, public PackageSheetWriter {
 public:
  static constexpr int32_t kFlushThreshold = 0x10000;
  static constexpr int32_t kInitialBuffer = 512;

  // By the workbook writer only.
  XlsxSheetWriter(XlsxWorkbookWriter& workbook, ZipPackageWriter& package, std::string name,
                  int32_t number, ExcelSheetVisibility visibility, bool date1904, CompressionLevel level,
                  bool prefetch_write);
  ~XlsxSheetWriter() override;

  XlsxRowWriter& StartRow() override { return StartRow(0); }
  XlsxRowWriter& StartRow(int32_t style_id);
  void SetColumnStyle(int32_t column_index, int32_t style_id) override {
    SetColumnStyleChecked(column_index, style_id);
  }
  void End() override;
  void Close() override;

  int64_t RowsStarted() const noexcept { return rows_; }

 private:
  friend class XlsxRowWriter;

  void Start();
  std::string BuildCols() const;
  void EndRow();
  void FlushRowBuffer();

  int64_t rows_ = 0;
};

}  // namespace tabulo
