// The cells of one XLSB row: each value becomes one BIFF12 cell record in
// the sheet's buffer (text inline or as a shared-string index, booleans,
// numbers as 4-byte RK values when that form gives back the very same bits,
// else 8-byte doubles). A missing value writes nothing and leaves a gap of
// one column; there are no blank or formula records. Disposal (Close) ends
// the row.
//
// Failure scope: a refused cell (column past XFD, text over 32,767 UTF-16
// units, a non-finite number, a date before 0100-01-01 or before the
// workbook's epoch) is refused before its record is framed: no byte stays
// in the buffer, the column does not move, the row stays open.
//
// Hot path: no allocation per cell. UTF-8 text is decoded once into a
// UTF-16 scratch (stack for short texts, pooled otherwise).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/writer/package_writer.h"

namespace tabulo {

class XlsbSheetWriter;

class XlsbRowWriter final : public PackageRowWriter {
 public:
  explicit XlsbRowWriter(XlsbSheetWriter& sheet) noexcept : sheet_(&sheet) {}

  using IRowWriter::Write;
  void Write(std::string_view utf8) override;
  void Write(std::span<const uint8_t> utf8) override;
  // A gap of one column: Skip(1).
  void WriteEmpty() override;
  void Write(bool value) override;
  void Write(DateTimeValue value) override;
  void Write(DateValue value) override;
  // A plain number of days in the column's style (no default time style).
  void Write(TimeSpanValue value) override;
  // The nearest double.
  void Write(int64_t value) override;
  void Write(double value) override;
  void Close() override;

  // Moves the column by `count` without writing; returns the new column.
  // Negative counts are ArgumentOutOfRangeError ("count"); passing column
  // 16,384 is ExcelLimitExceededException "Columns".
  int32_t Skip(int32_t count);

 private:
  friend class XlsbSheetWriter;
  void CheckOpen() const;
  void WriteDateTicks(int64_t ticks);

  XlsbSheetWriter* sheet_;
};

}  // namespace tabulo
