/*
 * Writes a row's cells from left to right into a borrowed buffer. Each write checks that the row
 * is open and the column valid, appends the cell through XlsxCellXml, and moves column_ on last,
 * so a failed write does not advance it. The markup carries no cell reference, so column_ must
 * stay in step with the number of cells written. Reset prepares the object for a row and Close
 * hands the end of the row to the sheet.
 */
#include "core/writer/xlsx/xlsx_row_writer.h"

#include <cmath>

#include "core/io/date_serial.h"
#include "core/io/errors.h"
#include "core/io/limits.h"
#include "core/io/string_cache.h"
#include "core/io/utf8_text.h"
#include "core/writer/shared_string_table.h"
#include "core/writer/style_table.h"
#include "core/writer/xlsx/xlsx_cell_xml.h"
#include "core/writer/xlsx/xlsx_sheet_writer.h"
#include "core/writer/xlsx/xlsx_workbook_writer.h"

namespace tabulo {

void XlsxRowWriter::Reset(BiffBuffer* buffer, int32_t row_style) noexcept {
  buffer_ = buffer;
  row_style_ = row_style;
  PackageRowWriter::Reset();
}

void XlsxRowWriter::CheckOpen() const {
  if (disposed_) throw ObjectDisposedError("XlsxRowWriter");
}

void XlsxRowWriter::CheckColumn() const {
  if (!ExcelLimits::IsValidColumn(column_)) ExcelLimits::ThrowColumns(column_);
}

// A row style wins over the column's. Callers run CheckColumn first, since column_ is used for the
// lookup.
int32_t XlsxRowWriter::Style() const noexcept {
  return row_style_ != 0 ? row_style_ : sheet_->ColumnStyle(column_);
}

void XlsxRowWriter::Write(std::string_view utf8) { Write(Utf8Text::Bytes(utf8)); }

void XlsxRowWriter::Write(std::span<const uint8_t> utf8) {
  CheckOpen();
  SharedStringTable* shared = sheet_->SharedStrings();
  // No length check is needed on this path: at most 32,767 bytes are accepted, which cannot be
  // more UTF-16 units than that.
  if (shared == nullptr && XlsxCellXml::CanCopyUtf8Verbatim(utf8)) {
    CheckColumn();
    XlsxCellXml::WriteInlineStringUtf8(*buffer_, utf8, Style());
    ++column_;
    return;
  }
  std::span<const uint8_t> text = utf8;
  if (ValidUtf8Prefix(utf8) != utf8.size()) {
    // Ill-formed subparts read as U+FFFD, as every writer reads them.
    const std::string repaired = DecodeUtf8(utf8);
    // Copied to scratch_ because `text` is used after `repaired` has gone out of scope.
    scratch_.SetLength(0);
    scratch_.Append(repaired);
    text = scratch_.WrittenSpan();
  }
  // The limit counts UTF-16 units of the repaired text: "é" is 2 bytes but 1 unit, an emoji
  // outside the BMP 4 bytes and 2 units.
  const int64_t units = Utf8Text::Utf16Length(text);
  if (units > ExcelLimits::kCellTextChars) {
    ExcelLimits::ThrowCellTextTooLong(static_cast<int32_t>(units), "value");
  }
  if (shared != nullptr) {
    const int32_t index =
        shared->Add(std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    CheckColumn();
    XlsxCellXml::WriteSharedStringCell(*buffer_, index, Style());
  } else {
    CheckColumn();
    XlsxCellXml::WriteInlineString(*buffer_, text, Style());
  }
  ++column_;
}

// Skipping a column needs a real cell, or the following cells would shift left.
void XlsxRowWriter::WriteEmpty() {
  CheckOpen();
  CheckColumn();
  XlsxCellXml::WriteEmptyCell(*buffer_, Style());
  ++column_;
}

void XlsxRowWriter::Write(bool value) {
  CheckOpen();
  CheckColumn();
  XlsxCellXml::WriteBoolCell(*buffer_, value, Style());
  ++column_;
}

void XlsxRowWriter::WriteDateTicks(int64_t ticks) {
  CheckOpen();
  CheckColumn();
  const double oadate = DateSerial::ToOaDateForWriting(ticks);
  const double serial = DateSerial::FromOADate(sheet_->date1904_, oadate);
  const int32_t style = Style();
  // Without a row or column style the date style is used, as the serial would otherwise show as a
  // plain number.
  XlsxCellXml::WriteNumberCell(*buffer_, style != 0 ? style : StyleTable::kDateStyleId, serial);
  ++column_;
}

void XlsxRowWriter::Write(DateTimeValue value) { WriteDateTicks(value.ticks); }

void XlsxRowWriter::Write(DateValue value) {
  // Widened before multiplying, since ticks per day alone exceed 32 bits.
  WriteDateTicks(static_cast<int64_t>(value.day_number) * DateSerial::kTicksPerDay);
}

void XlsxRowWriter::Write(TimeSpanValue value) {
  CheckOpen();
  CheckColumn();
  // Stored as a fraction of days: 36 hours become 1.5. No time format is added.
  XlsxCellXml::WriteNumberCell(*buffer_, Style(),
                               static_cast<double>(value.ticks) / static_cast<double>(DateSerial::kTicksPerDay));
  ++column_;
}

void XlsxRowWriter::Write(int64_t value) {
  CheckOpen();
  CheckColumn();
  XlsxCellXml::WriteIntegerCell(*buffer_, Style(), value);
  ++column_;
}

void XlsxRowWriter::Write(double value) {
  CheckOpen();
  CheckColumn();
  XlsxCellXml::WriteNumberCell(*buffer_, Style(), value);
  ++column_;
}

void XlsxRowWriter::Close() {
  if (disposed_) return;
  // Set before EndRow, so a repeated Close, even after EndRow has thrown, does not end the row
  // twice.
  disposed_ = true;
  sheet_->EndRow();
}

}  // namespace tabulo
