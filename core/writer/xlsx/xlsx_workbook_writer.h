// An XLSX package (Open Packaging Conventions) written through a ZIP
// package writer onto the caller's stream. Sheets stream their worksheet
// parts while rows are written; the relationships, styles, shared strings,
// workbook part and content types are written at End from what was
// gathered: the style table, the shared-string table and the sheet list.
//
// Failure scope: an I/O failure of a sheet or of End ends and abandons the
// workbook; the package is then closed over its complete entries (a readable
// ZIP that is not a workbook, since the workbook part is missing) and the
// failure reaches the caller. AddSheet's argument and order failures leave
// the workbook unchanged.
#pragma once

#include <string>
#include <string_view>

#include "core/io/stream.h"
#include "core/reader/row_model.h"
#include "core/writer/package_writer.h"
#include "core/writer/shared_string_table.h"
#include "core/writer/style_table.h"
#include "core/writer/writer_interfaces.h"
#include "core/writer/xlsx/xlsx_sheet_writer.h"
#include "core/writer/zip/compression_level.h"
#include "core/writer/zip/zip_package_writer.h"

namespace tabulo {

struct XlsxWriterOptions {
  bool Date1904 = false;
  CompressionLevel Compression = CompressionLevel::kFastest;
  bool UseSharedStrings = false;
  bool PrefetchWrite = false;

  friend bool operator==(const XlsxWriterOptions&, const XlsxWriterOptions&) = default;
  // "XlsxWriterOptions { Date1904 = False, Compression = Fastest,
  // UseSharedStrings = True, PrefetchWrite = False }"
  std::string ToString() const;
};

class XlsxWorkbookWriter final : public IWorkbookWriter<XlsxSheetWriter>, public PackageWorkbookWriter {
 public:
  // `output` is disposed by Close() unless `leave_open`. A null clock stamps
  // entries with the local time.
  XlsxWorkbookWriter(StreamPtr output, bool leave_open, XlsxWriterOptions options, ZipClock clock = {});
  ~XlsxWorkbookWriter() override;

  XlsxSheetWriter& AddSheet(std::string_view name) override {
    return AddSheet(name, ExcelSheetVisibility::kVisible);
  }
  XlsxSheetWriter& AddSheet(std::string_view name, ExcelSheetVisibility visibility);
  void End() override { EndWorkbook(); }
  int32_t RegisterStyle(const CellStyle& style) override { return styles_.Add(style); }
  void Close() override { CloseWorkbook(); }

  const XlsxWriterOptions& Options() const noexcept { return options_; }
  const SharedStringTable* SharedStrings() const noexcept { return shared_.get(); }

  // The fixed parts, built from the current state (tests read them too).
  std::string BuildStylesXml() const;
  std::string BuildWorkbookXml() const;
  std::string BuildWorkbookRels() const;
  std::string BuildContentTypes() const;

 private:
  void WriteParts() override;

  XlsxWriterOptions options_;
};

}  // namespace tabulo
