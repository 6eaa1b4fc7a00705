// What the two ZIP-package workbook writers (XLSX and XLSB) share: the
// workbook's lifecycle (sheet bookkeeping, End, Close, abandonment on a
// failure), a worksheet's ZIP entry and its state, and the state a row
// writer keeps between cells. Each format adds its parts and its cells.
//
// Failure scope, for both formats: an I/O failure of a sheet or of End ends
// and abandons the workbook; the package is then closed over its complete
// entries and the failure reaches the caller. A sheet's half-written entry
// is dropped, never listed as a complete part.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/stream.h"
#include "core/reader/row_model.h"
#include "core/writer/biff_buffer.h"
#include "core/writer/shared_string_table.h"
#include "core/writer/style_table.h"
#include "core/writer/writer_guards.h"
#include "core/writer/writer_interfaces.h"
#include "core/writer/zip/compression_level.h"
#include "core/writer/zip/zip_package_writer.h"

namespace tabulo {

class PackageSheetWriter;
class WriteOffloadStream;

// The names a format's writers use in their messages.
struct PackageWriterNames {
  std::string_view workbook;        // "XlsxWorkbookWriter"
  std::string_view sheet;           // "XlsxSheetWriter"
  std::string_view row;             // "XlsxRowWriter"
  std::string_view no_sheet;        // End's message for a workbook without sheets
  std::string_view part_extension;  // ".xml": worksheets are "xl/worksheets/sheetN" + this
};

// The text of a format's writer options: "<type> { Date1904 = False,
// Compression = Fastest, UseSharedStrings = True, PrefetchWrite = False }".
std::string PackageWriterOptionsText(std::string_view type, bool date1904, CompressionLevel compression,
                                     bool use_shared_strings, bool prefetch_write);

// The state a row writer keeps between cells; the sheet resets it for every
// row and marks it disposed when the sheet fails.
class PackageRowWriter : public IRowWriter {
 public:
  int32_t Column() const noexcept { return column_; }

 protected:
  friend class PackageSheetWriter;
  void Reset() noexcept {
    column_ = 0;
    disposed_ = false;
  }

  int32_t column_ = 0;
  bool disposed_ = true;
};

class PackageWorkbookWriter {
 public:
  PackageWorkbookWriter(const PackageWorkbookWriter&) = delete;
  PackageWorkbookWriter& operator=(const PackageWorkbookWriter&) = delete;

  bool Ended() const noexcept { return ended_; }
  bool Abandoned() const noexcept { return abandoned_; }
  const StyleTable& Styles() const noexcept { return styles_; }

 protected:
  friend class PackageSheetWriter;
  struct SheetEntry {
    std::string name;
    int32_t number;
    ExcelSheetVisibility visibility;
  };

  // `output` is disposed by Close() unless `leave_open`.
  PackageWorkbookWriter(StreamPtr output, bool leave_open, bool use_shared_strings, ZipClock clock,
                        const PackageWriterNames& names);
  // Abandons quietly when Close() was not reached.
  virtual ~PackageWorkbookWriter();

  // AddSheet's checks, in order; on success the name is registered and a
  // sheet is open. Returns the name with ill-formed UTF-8 repaired.
  std::string OpenSheet(std::string_view name, ExcelSheetVisibility visibility);
  int32_t NextSheetNumber() const noexcept { return static_cast<int32_t>(sheets_.size()) + 1; }
  // Ends the open sheet, then writes the format's parts and the directory.
  void EndWorkbook();
  void CloseWorkbook();
  // The format's parts after the worksheets (relationships, workbook,
  // styles, shared strings, content types); End finishes the package after.
  virtual void WriteParts() = 0;

  StreamPtr output_;
  bool leave_open_;
  ZipPackageWriter package_;
  StyleTable styles_;
  std::unique_ptr<SharedStringTable> shared_;
  std::vector<SheetEntry> sheets_;

 private:
  void Abandon() noexcept;
  void ReleaseOutput();

  const PackageWriterNames& names_;
  SheetNameSet sheet_names_;
  bool sheet_open_ = false;
  bool ended_ = false;
  bool abandoned_ = false;
  bool package_finished_ = false;
  bool disposed_ = false;

 protected:
  // Last: a sheet destroyed before it ended still reaches the state above.
  std::unique_ptr<PackageSheetWriter> current_;
};

// A worksheet part: its ZIP entry (opened by the format when it first has
// bytes to hand on), the buffer the records or elements gather in, the
// state and the column styles set before the first row.
class PackageSheetWriter {
 public:
  PackageSheetWriter(const PackageSheetWriter&) = delete;
  PackageSheetWriter& operator=(const PackageSheetWriter&) = delete;
  // A sheet destroyed before it ended faults.
  virtual ~PackageSheetWriter();

  const std::string& Name() const noexcept { return name_; }
  int32_t Number() const noexcept { return number_; }
  bool Ended() const noexcept { return state_ == kEnded; }
  // Bytes not yet handed to the entry (tests).
  int32_t BufferedBytes() const noexcept { return buffer_.Length(); }

  // Ends the sheet; the workbook calls it for a sheet still open at its End.
  virtual void End() = 0;

 protected:
  friend class PackageWorkbookWriter;
  enum State : int32_t { kCreated = 0, kStarted = 1, kEnded = 2 };

  PackageSheetWriter(PackageWorkbookWriter& workbook, ZipPackageWriter& package, std::string name,
                     int32_t number, ExcelSheetVisibility visibility, bool date1904, CompressionLevel level,
                     bool prefetch_write, int32_t initial_buffer);

  // SetColumnStyle: the checks, then the column's style is set.
  void SetColumnStyleChecked(int32_t column_index, int32_t style_id);
  // Fills the dense form of the column styles from the map.
  void BuildColumnStyles();
  int32_t ColumnStyle(int32_t column) const noexcept {
    return static_cast<size_t>(column) < column_styles_.size() ? column_styles_[column] : 0;
  }
  SharedStringTable* SharedStrings() const noexcept { return workbook_->shared_.get(); }
  void CheckStyleId(int32_t style_id) const { workbook_->styles_.CheckStyleId(style_id); }

  // "xl/worksheets/sheetN.xml" (or ".bin").
  std::string PartName() const;
  void OpenEntry();
  // Hands the buffer to the entry (or the write-behind stream) and empties it.
  void HandOnBuffer();
  // The sheet's last bytes are out: completes the entry.
  void CompleteEntry();
  // End's order checks.
  void CheckCanEnd() const;
  // Lists the sheet in the workbook part (once).
  void List();
  // The sheet ended normally: releases what it held, lists the sheet when
  // it was not listed yet; the workbook may add the next sheet.
  void Finish();
  // Ends the sheet after a failure: drops the entry, abandons the workbook.
  void Fault() noexcept;
  virtual void ReleaseBuffers() noexcept { buffer_.Dispose(); }

  PackageWorkbookWriter* workbook_;
  ZipPackageWriter* package_;
  const PackageWriterNames& names_;
  std::string name_;
  int32_t number_;
  ExcelSheetVisibility visibility_;
  bool date1904_;
  CompressionLevel level_;
  bool prefetch_;
  BiffBuffer buffer_;
  std::shared_ptr<ZipEntryStream> entry_;
  std::shared_ptr<Stream> output_;
  std::shared_ptr<WriteOffloadStream> offload_;
  std::shared_ptr<bool> complete_;
  State state_ = kCreated;
  bool row_open_ = false;
  bool listed_ = false;
  std::map<int32_t, int32_t> column_style_map_;
  // Dense form of the map for the cell style rule: 0 where no style is set.
  std::vector<int32_t> column_styles_;
  std::unique_ptr<PackageRowWriter> row_;
};

}  // namespace tabulo
