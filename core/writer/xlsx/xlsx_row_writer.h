// The cells of one XLSX row: each value becomes one "c" element appended to
// the sheet's buffer, in column order, with no r attribute (a row has no
// gaps; a missing value is an empty cell). Disposal (Close) ends the row.
//
// Failure scope: a refused cell (column past XFD, text over 32,767 UTF-16
// units, a non-finite number, a date before 0100-01-01 or before the
// workbook's epoch) writes no byte and leaves the row open and the writer
// usable. With shared strings a text enters the table before the column
// check, so a refused cell may leave an unreferenced string behind, which
// readers ignore. I/O failures at the row end abandon the workbook.
//
// Hot path: no allocation per cell once warm. Verbatim-safe UTF-8 is
// copied as it is; ill-formed UTF-8 (rare) is repaired into a scratch
// buffer first.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/writer/biff_buffer.h"
#include "core/writer/package_writer.h"

namespace tabulo {

class XlsxSheetWriter;

class XlsxRowWriter final : public PackageRowWriter {
 public:
  explicit XlsxRowWriter(XlsxSheetWriter& sheet) noexcept : sheet_(&sheet) {}

  using IRowWriter::Write;
  void Write(std::string_view utf8) override;
  void Write(std::span<const uint8_t> utf8) override;
  void WriteEmpty() override;
  void Write(bool value) override;
  void Write(DateTimeValue value) override;
  void Write(DateValue value) override;
  void Write(TimeSpanValue value) override;
  void Write(int64_t value) override;
  void Write(double value) override;
  void Close() override;

 private:
  friend class XlsxSheetWriter;
  void Reset(BiffBuffer* buffer, int32_t row_style) noexcept;
  void CheckOpen() const;
  void CheckColumn() const;
  int32_t Style() const noexcept;
  void WriteDateTicks(int64_t ticks);

  XlsxSheetWriter* sheet_;
  BiffBuffer* buffer_ = nullptr;
  BiffBuffer scratch_;
  int32_t row_style_ = 0;
};

}  // namespace tabulo
