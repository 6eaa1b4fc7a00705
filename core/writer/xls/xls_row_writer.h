// The cells of one XLS row, written through the sheet writer into its cell
// buffer. Each successful write advances the column by one; a refused cell
// (column 256 or beyond, text over 32,767 UTF-16 units, a non-finite number,
// a date before 0100-01-01 or the workbook's epoch) writes no record, leaves
// the column where it was and the writer usable.
//
// An absent value (WriteEmpty, an empty optional) is Skip(1): it leaves a
// gap and is refused at column 256 like a cell. WriteAbsentText is the gap of
// an absent text, which never fails.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/writer/writer_interfaces.h"

namespace tabulo {

class XlsSheetWriter;

class XlsRowWriter final : public IRowWriter {
 public:
  explicit XlsRowWriter(XlsSheetWriter& sheet) noexcept : sheet_(&sheet) {}

  using IRowWriter::Write;
  void Write(std::string_view utf8) override;
  void Write(std::span<const uint8_t> utf8) override;
  void WriteEmpty() override { Skip(1); }
  void Write(bool value) override;
  void Write(DateTimeValue value) override;
  void Write(DateValue value) override;
  void Write(TimeSpanValue value) override;
  void Write(int64_t value) override;
  void Write(double value) override;
  void Close() override;

  // No cell; the column moves by `count`. A negative count is
  // ArgumentOutOfRangeError "count"; one that passes column 256 is the
  // column-limit failure, and the column stays.
  void Skip(int32_t count);
  void WriteAbsentText();

  int32_t Column() const noexcept { return column_; }
  int32_t RowNumber() const noexcept { return row_; }

 private:
  friend class XlsSheetWriter;
  void Reset(int32_t row) noexcept {
    row_ = row;
    column_ = 0;
    disposed_ = false;
  }
  void CheckOpen() const;
  void WriteDateTicks(int64_t ticks);

  XlsSheetWriter* sheet_;
  int32_t row_ = 0;
  int32_t column_ = 0;
  bool disposed_ = true;
};

}  // namespace tabulo
