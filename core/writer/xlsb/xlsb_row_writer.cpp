/*
 * Turns typed values into cells at a running column and passes them to the sheet writer, which
 * checks the limits, picks the record and holds the bytes. A value call checks that the row is
 * open, writes, then moves the column, so a cell that throws leaves the column where it was.
 */
#include "core/writer/xlsb/xlsb_row_writer.h"

#include "core/io/date_serial.h"
#include "core/io/errors.h"
#include "core/io/limits.h"
#include "core/io/utf8_text.h"
#include "core/writer/xlsb/xlsb_sheet_writer.h"

namespace tabulo {

void XlsbRowWriter::CheckOpen() const {
  if (disposed_) throw ObjectDisposedError("XlsbRowWriter");
}

void XlsbRowWriter::Write(std::string_view utf8) { Write(Utf8Text::Bytes(utf8)); }

void XlsbRowWriter::Write(std::span<const uint8_t> utf8) {
  CheckOpen();
  sheet_->WriteStringCell(column_, utf8);
  ++column_;
}

void XlsbRowWriter::WriteEmpty() {
  CheckOpen();
  Skip(1);
}

int32_t XlsbRowWriter::Skip(int32_t count) {
  CheckOpen();
  if (count < 0) throw ArgumentOutOfRangeError("count");
  // Subtracting avoids overflow for a huge count. From column 16,380, a count of 4 passes and 5 is
  // refused.
  if (count > 0 && column_ > ExcelLimits::kColumns - count) {
    throw ExcelLimitExceededException("Columns", ExcelLimits::kColumns, static_cast<int64_t>(column_) + count);
  }
  column_ += count;
  return column_;
}

void XlsbRowWriter::Write(bool value) {
  CheckOpen();
  sheet_->WriteBoolCell(column_, value);
  ++column_;
}

void XlsbRowWriter::WriteDateTicks(int64_t ticks) {
  CheckOpen();
  sheet_->WriteDateCell(column_, DateSerial::ToOaDateForWriting(ticks));
  ++column_;
}

void XlsbRowWriter::Write(DateTimeValue value) { WriteDateTicks(value.ticks); }

void XlsbRowWriter::Write(DateValue value) {
  // Widened first, so the product is computed in 64 bits.
  WriteDateTicks(static_cast<int64_t>(value.day_number) * DateSerial::kTicksPerDay);
}

void XlsbRowWriter::Write(TimeSpanValue value) {
  CheckOpen();
  // Twelve hours are stored as 0.5.
  sheet_->WriteNumberCell(column_, sheet_->GetCellStyle(column_),
                          static_cast<double>(value.ticks) / static_cast<double>(DateSerial::kTicksPerDay));
  ++column_;
}

void XlsbRowWriter::Write(int64_t value) { Write(static_cast<double>(value)); }

void XlsbRowWriter::Write(double value) {
  CheckOpen();
  sheet_->WriteNumberCell(column_, sheet_->GetCellStyle(column_), value);
  ++column_;
}

void XlsbRowWriter::Close() {
  if (disposed_) return;
  // Set before EndRow, so a second Close after a failed flush does not end the row twice.
  disposed_ = true;
  sheet_->EndRow();
}

}  // namespace tabulo
