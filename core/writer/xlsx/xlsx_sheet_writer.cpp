/*
 * Streams one worksheet part as XML text. Start writes the header, the column styles and the
 * opening of sheetData. StartRow then appends a row tag to buffer_, the row writer is pointed at
 * that same buffer for its cells, and EndRow closes the row and may hand the buffer on. state_ and
 * row_open_ decide which calls are accepted, and write failures pass through Fault before being
 * rethrown.
 */
#include "core/writer/xlsx/xlsx_sheet_writer.h"

#include <charconv>

#include "core/io/errors.h"
#include "core/io/limits.h"
#include "core/writer/style_table.h"
#include "core/writer/writer_guards.h"
#include "core/writer/xlsx/xlsx_workbook_writer.h"
#include "core/writer/zip/zip_package_writer.h"

namespace tabulo {

namespace {

constexpr std::string_view kRowWriterType = "XlsxRowWriter";
constexpr std::string_view kSheetHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
    "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">";

}  // namespace

XlsxSheetWriter::XlsxSheetWriter(XlsxWorkbookWriter& workbook, ZipPackageWriter& package,
                                 std::string name, int32_t number, ExcelSheetVisibility visibility,
                                 bool date1904, CompressionLevel level, bool prefetch_write)
    : PackageSheetWriter(workbook, package, std::move(name), number, visibility, date1904, level, prefetch_write,
                         kInitialBuffer) {}

XlsxSheetWriter::~XlsxSheetWriter() = default;

std::string XlsxSheetWriter::BuildCols() const {
  // The schema does not allow a cols element without children, so no styles means no element at
  // all. Map columns count from 0 and the file's from 1: column 0 with style 3 gives min 1, max 1,
  // style 3.
  if (column_style_map_.empty()) return {};
  std::string s = "<cols>";
  for (const auto& [column, style] : column_style_map_) {
    const std::string n = DecimalText(column + 1);
    s += "<col min=\"" + n + "\" max=\"" + n + "\" style=\"" + DecimalText(style) + "\"/>";
  }
  s += "</cols>";
  return s;
}

void XlsxSheetWriter::Start() {
  try {
    OpenEntry();
    BuildColumnStyles();
    buffer_.SetLength(0);
    buffer_.Append(kSheetHeader);
    // The schema wants cols ahead of sheetData, so column styles must be known before the first
    // row starts.
    buffer_.Append(BuildCols());
    buffer_.Append("<sheetData>");
    output_->Write(buffer_.WrittenSpan());
    buffer_.SetLength(0);
    state_ = kStarted;
    List();
  } catch (...) {
    Fault();
    throw;
  }
}

XlsxRowWriter& XlsxSheetWriter::StartRow(int32_t style_id) {
  // A row style the workbook never registered would be written as an `s`
  // naming no cell format, a file its readers repair or refuse; refused
  // first, as the XLSB sheet does, so nothing of the sheet has started.
  CheckStyleId(style_id);
  if (state_ == kEnded) throw ObjectDisposedError("XlsxSheetWriter");
  if (state_ == kCreated) Start();
  WriterGuards::EnsureNoOpenRow(row_open_, kRowWriterType);
  if (rows_ >= ExcelLimits::kRows) ExcelLimits::ThrowRows(rows_ + 1);
  // Counted and marked open only after the checks above, so a refused call changes neither field.
  ++rows_;
  row_open_ = true;
  if (style_id == 0) {
    buffer_.Append("<row>");
  } else {
    // In pieces: one concatenated string would allocate for every styled row.
    char digits[12];
    const auto end = std::to_chars(digits, digits + sizeof digits, style_id).ptr;
    buffer_.Append("<row s=\"");
    buffer_.Append(std::string_view(digits, static_cast<size_t>(end - digits)));
    buffer_.Append("\" customFormat=\"1\">");
  }
  // One row writer serves the whole sheet. Reset points it at the new row, so a reference kept
  // from an earlier row is the same object.
  if (!row_) row_ = std::make_unique<XlsxRowWriter>(*this);
  auto& row = static_cast<XlsxRowWriter&>(*row_);
  row.Reset(&buffer_, style_id);
  return row;
}

void XlsxSheetWriter::EndRow() {
  if (state_ == kEnded) {
    row_open_ = false;
    return;
  }
  buffer_.Append("</row>");
  row_open_ = false;
  if (buffer_.Length() >= kFlushThreshold) FlushRowBuffer();
}

void XlsxSheetWriter::FlushRowBuffer() {
  try {
    HandOnBuffer();
  } catch (...) {
    Fault();
    throw;
  }
}

void XlsxSheetWriter::End() {
  CheckCanEnd();
  // A sheet without rows still needs its header and the opening of sheetData before the closing
  // tags.
  if (state_ == kCreated) Start();
  try {
    buffer_.Append("</sheetData></worksheet>");
    output_->Write(buffer_.WrittenSpan());
    buffer_.SetLength(0);
    CompleteEntry();
    Finish();
  } catch (...) {
    Fault();
    throw;
  }
}

void XlsxSheetWriter::Close() {
  if (state_ != kEnded) End();
}

}  // namespace tabulo
