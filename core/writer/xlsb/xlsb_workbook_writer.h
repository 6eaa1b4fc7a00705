// An XLSB package written through a ZIP package writer onto the caller's
// stream. Sheets stream their worksheet parts while rows are written; at End
// come the package relationships, the BIFF12 workbook part and its
// relationships, the BIFF12 styles and shared-strings parts (the latter
// always, empty without shared strings), the application properties and the
// content types.
//
// Only a style's number format reaches the styles part: there is one font,
// one fill and one border, so bold and italic have no effect in XLSB.
//
// Failure scope: an I/O failure of a sheet or of End ends and abandons the
// workbook; the package is then closed over its complete entries and the
// failure reaches the caller; later AddSheet and End fail as disposed.
// AddSheet's argument and order failures leave the workbook unchanged.
#pragma once

#include <string>
#include <string_view>

#include "core/io/stream.h"
#include "core/reader/row_model.h"
#include "core/writer/biff_buffer.h"
#include "core/writer/package_writer.h"
#include "core/writer/style_table.h"
#include "core/writer/writer_interfaces.h"
#include "core/writer/xlsb/xlsb_sheet_writer.h"
#include "core/writer/zip/compression_level.h"
#include "core/writer/zip/zip_package_writer.h"

namespace tabulo {

struct XlsbWriterOptions {
  bool Date1904 = false;
  CompressionLevel Compression = CompressionLevel::kFastest;
  bool UseSharedStrings = false;
  bool PrefetchWrite = false;

  friend bool operator==(const XlsbWriterOptions&, const XlsbWriterOptions&) = default;
  // "XlsbWriterOptions { Date1904 = False, Compression = Fastest,
  // UseSharedStrings = True, PrefetchWrite = False }"
  std::string ToString() const;
};

class XlsbWorkbookWriter final : public IWorkbookWriter<XlsbSheetWriter>, public PackageWorkbookWriter {
 public:
  // `output` is disposed by Close() unless `leave_open`. A null clock stamps
  // entries with the local time.
  XlsbWorkbookWriter(StreamPtr output, bool leave_open, XlsbWriterOptions options, ZipClock clock = {});
  ~XlsbWorkbookWriter() override;

  XlsbSheetWriter& AddSheet(std::string_view name) override {
    return AddSheet(name, ExcelSheetVisibility::kVisible);
  }
  XlsbSheetWriter& AddSheet(std::string_view name, ExcelSheetVisibility visibility);
  void End() override { EndWorkbook(); }
  int32_t RegisterStyle(const CellStyle& style) override { return styles_.Add(style); }
  void Close() override { CloseWorkbook(); }

  const XlsbWriterOptions& Options() const noexcept { return options_; }

  // The record parts, built from the current state (tests read them too).
  // BuildWorkbookPart fails when no listed sheet is visible.
  BiffBuffer BuildWorkbookPart() const;
  BiffBuffer BuildStylesPart() const;
  BiffBuffer BuildSharedStringsPart() const;
  std::string BuildWorkbookRels() const;
  std::string BuildContentTypes() const;

 private:
  void WriteParts() override;
  void WritePart(std::string_view name, BiffBuffer part);

  XlsbWriterOptions options_;
};

}  // namespace tabulo
