// One table of a worksheet as a package part describes it: a validated,
// format-neutral record that the XLSX and XLSB parsers build and the table
// binder attaches to its sheet. Rows and columns are zero-based.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/io/errors.h"

namespace tabulo {

class TablePart {
 public:
  static constexpr int32_t kMaxRow = 1048575;
  static constexpr int32_t kMaxColumn = 16383;

  // Validates and builds the record; fails with InvalidDataError: "A table
  // has no name.", or "Table '<name>' is malformed: " and one of "its range
  // lies outside the sheet", "its header and totals row counts do not fit
  // its range", "its column count does not match its range", then ".".
  static TablePart Create(int32_t sheet_index, int32_t table_id, std::string name, int32_t first_row,
                          int32_t first_column, int32_t last_row, int32_t last_column,
                          int32_t header_row_count, int32_t totals_row_count,
                          std::vector<std::string> column_names, std::optional<std::string> style_name);

  // One A1-style reference ("B12" -> row 11, column 1): upper-case letters
  // up to column XFD, then a positive decimal row running to the end. A row
  // number too large for 32 bits saturates, so that the record refuses it as
  // a row past the sheet rather than wrapping to a valid one.
  static bool TryParseCellReference(const uint8_t* bytes, size_t length, int32_t& row, int32_t& column) noexcept;
  static bool TryParseCellReference(std::string_view text, int32_t& row, int32_t& column) noexcept {
    return TryParseCellReference(reinterpret_cast<const uint8_t*>(text.data()), text.size(), row, column);
  }
  // Column letters then row + 1; returns the bytes written (at most 10 for a
  // cell inside the sheet; the destination must hold them).
  static int32_t FormatCellReference(std::span<uint8_t> destination, int32_t row, int32_t column);
  // "A1:C10"; a single cell prints both ends ("B2:B2").
  static std::string FormatRange(int32_t first_row, int32_t first_column, int32_t last_row, int32_t last_column);
  static InvalidDataError Malformed(std::string_view name, std::string_view reason);

  const std::string& Name() const noexcept { return name_; }
  const std::vector<std::string>& ColumnNames() const noexcept { return column_names_; }
  const std::optional<std::string>& StyleName() const noexcept { return style_name_; }
  int32_t SheetIndex() const noexcept { return sheet_index_; }
  int32_t TableId() const noexcept { return table_id_; }
  int32_t FirstRow() const noexcept { return first_row_; }
  int32_t FirstColumn() const noexcept { return first_column_; }
  int32_t LastRow() const noexcept { return last_row_; }
  int32_t LastColumn() const noexcept { return last_column_; }
  int32_t HeaderRowCount() const noexcept { return header_row_count_; }
  int32_t TotalsRowCount() const noexcept { return totals_row_count_; }

 private:
  TablePart() = default;
  std::string name_;
  std::vector<std::string> column_names_;
  std::optional<std::string> style_name_;
  int32_t sheet_index_ = 0;
  int32_t table_id_ = 0;
  int32_t first_row_ = 0;
  int32_t first_column_ = 0;
  int32_t last_row_ = 0;
  int32_t last_column_ = 0;
  int32_t header_row_count_ = 0;
  int32_t totals_row_count_ = 0;
};

}  // namespace tabulo
