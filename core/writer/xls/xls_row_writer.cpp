/*
 * Forwards each cell value to the sheet writer at the current row and column, then moves the
 * column. The move comes after the call, so an exception from the sheet writer leaves the column
 * in place. A writer starts closed, is opened for a row by Reset and is closed again by Close.
 */
#include "core/writer/xls/xls_row_writer.h"

#include "core/io/date_serial.h"
#include "core/io/errors.h"
#include "core/io/utf8_text.h"
#include "core/writer/writer_guards.h"
#include "core/writer/xls/xls_sheet_writer.h"

namespace tabulo {

void XlsRowWriter::CheckOpen() const {
  if (disposed_) throw ObjectDisposedError("XlsRowWriter");
}

void XlsRowWriter::Write(std::string_view utf8) { Write(Utf8Text::Bytes(utf8)); }

void XlsRowWriter::Write(std::span<const uint8_t> utf8) {
  CheckOpen();
  Utf8Scratch::WithChars(utf8, this, [](std::u16string_view chars, XlsRowWriter* self) {
    self->sheet_->WriteString(self->row_, self->column_, chars);
  });
  ++column_;
}

void XlsRowWriter::Write(bool value) {
  CheckOpen();
  sheet_->WriteBool(row_, column_, value);
  ++column_;
}

void XlsRowWriter::WriteDateTicks(int64_t ticks) {
  CheckOpen();
  sheet_->WriteDateTime(row_, column_, ticks);
  ++column_;
}

void XlsRowWriter::Write(DateTimeValue value) { WriteDateTicks(value.ticks); }

void XlsRowWriter::Write(DateValue value) {
  // Widening comes first because a single day is 864,000,000,000 ticks, too many for 32 bits.
  WriteDateTicks(static_cast<int64_t>(value.day_number) * DateSerial::kTicksPerDay);
}

void XlsRowWriter::Write(TimeSpanValue value) {
  CheckOpen();
  // Six hours, 216,000,000,000 ticks, become 0.25.
  sheet_->WriteNumber(row_, column_, static_cast<double>(value.ticks) / static_cast<double>(DateSerial::kTicksPerDay));
  ++column_;
}

void XlsRowWriter::Write(int64_t value) {
  CheckOpen();
  // Beyond 2^53 in magnitude, integers may be rounded to the nearest double.
  sheet_->WriteNumber(row_, column_, static_cast<double>(value));
  ++column_;
}

void XlsRowWriter::Write(double value) {
  CheckOpen();
  sheet_->WriteNumber(row_, column_, value);
  ++column_;
}

void XlsRowWriter::Skip(int32_t count) {
  CheckOpen();
  if (count < 0) throw ArgumentOutOfRangeError("count");
  // Subtracting keeps a large count from wrapping the column negative.
  if (count > 0 && count > XlsSheetWriter::kMaxColumns - column_) XlsSheetWriter::ThrowColumns();
  // From column 250, a count of 6 reaches 256 and passes, while 7 is refused.
  column_ += count;
}

void XlsRowWriter::WriteAbsentText() {
  CheckOpen();
  // The column may pass the sheet's limit here and stops at INT32_MAX instead of overflowing.
  if (column_ < INT32_MAX) ++column_;
}

void XlsRowWriter::Close() {
  if (disposed_) return;
  // Set before EndRow, so a second Close does nothing even when EndRow throws.
  disposed_ = true;
  sheet_->EndRow();
}

}  // namespace tabulo
