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
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/reader/row_model.h"
#include "core/writer/biff_buffer.h"
#include "core/writer/writer_interfaces.h"
#include "core/writer/xlsx/xlsx_row_writer.h"
#include "core/writer/zip/compression_level.h"

namespace tabulo {

class XlsxWorkbookWriter;
class ZipPackageWriter;
class ZipEntryStream;
class WriteOffloadStream;

class XlsxSheetWriter final : public ISheetWriter<XlsxRowWriter> {
 public:
  static constexpr int32_t kFlushThreshold = 0x10000;
  static constexpr int32_t kInitialBuffer = 512;

  // By the workbook writer only.
  XlsxSheetWriter(XlsxWorkbookWriter& workbook, ZipPackageWriter& package, std::string name,
                  int32_t number, ExcelSheetVisibility visibility, CompressionLevel level,
                  bool prefetch_write);
  ~XlsxSheetWriter() override;
  XlsxSheetWriter(const XlsxSheetWriter&) = delete;
  XlsxSheetWriter& operator=(const XlsxSheetWriter&) = delete;

  XlsxRowWriter& StartRow() override { return StartRow(0); }
  XlsxRowWriter& StartRow(int32_t style_id);
  void SetColumnStyle(int32_t column_index, int32_t style_id) override;
  void End() override;
  void Close() override;

  const std::string& Name() const noexcept { return name_; }
  int32_t Number() const noexcept { return number_; }
  bool Ended() const noexcept { return state_ == kEnded; }
  int64_t RowsStarted() const noexcept { return rows_; }
  // Row bytes not yet handed to the entry (tests).
  int32_t BufferedBytes() const noexcept { return buffer_.Length(); }

 private:
  friend class XlsxRowWriter;
  friend class XlsxWorkbookWriter;
  enum State : int32_t { kCreated = 0, kStarted = 1, kEnded = 2 };

  void Start();
  std::string BuildCols() const;
  void EndRow();
  void FlushRowBuffer();
  // Ends the sheet after a failure: drops the entry, abandons the workbook.
  void Fault() noexcept;
  int32_t ColumnStyle(int32_t column) const noexcept {
    return static_cast<size_t>(column) < column_styles_.size() ? column_styles_[column] : 0;
  }

  XlsxWorkbookWriter* workbook_;
  ZipPackageWriter* package_;
  std::string name_;
  int32_t number_;
  ExcelSheetVisibility visibility_;
  CompressionLevel level_;
  bool prefetch_;
  BiffBuffer buffer_;
  std::shared_ptr<ZipEntryStream> entry_;
  std::shared_ptr<Stream> output_;
  std::shared_ptr<WriteOffloadStream> offload_;
  std::shared_ptr<bool> complete_;
  State state_ = kCreated;
  int64_t rows_ = 0;
  bool row_open_ = false;
  std::map<int32_t, int32_t> column_style_map_;
  // Dense form of the map for the cell style rule: 0 where no style is set.
  std::vector<int32_t> column_styles_;
  std::unique_ptr<XlsxRowWriter> row_;
};

}  // namespace tabulo
