/*
 * Validates the description of a worksheet table and converts between zero-based cell positions
 * and A1-style text. Create is the one way to a filled record, so a TablePart it returns has a
 * name, a range inside the sheet, and row and column counts that fit that range. Parsing checks
 * the column limit itself but lets an oversized row through as a large number, leaving Create to
 * refuse it. Formatting makes no such range check on rows.
 */
#include "core/io/table_part.h"

#include <charconv>

#include "core/io/double_text.h"

namespace tabulo {

InvalidDataError TablePart::Malformed(std::string_view name, std::string_view reason) {
  std::string message = "Table '";
  message.append(name);
  message.append("' is malformed: ");
  message.append(reason);
  message.append(".");
  return InvalidDataError(std::move(message));
}

TablePart TablePart::Create(int32_t sheet_index, int32_t table_id, std::string name, int32_t first_row,
                            int32_t first_column, int32_t last_row, int32_t last_column,
                            int32_t header_row_count, int32_t totals_row_count,
                            std::vector<std::string> column_names, std::optional<std::string> style_name) {
  if (name.empty()) throw InvalidDataError("A table has no name.");
  // The chained comparisons also cover what is not tested directly: last_row cannot be negative
  // once first_row is not and does not exceed it.
  if (first_row < 0 || first_row > last_row || last_row > kMaxRow || first_column < 0 ||
      first_column > last_column || last_column > kMaxColumn) {
    throw Malformed(name, "its range lies outside the sheet");
  }
  // Both ends are inclusive. A one-row range (rows = 1) may have a header or a totals row, but not
  // both, since 1 + 1 > 1.
  const int64_t rows = int64_t{last_row} - first_row + 1;
  if (header_row_count < 0 || header_row_count > 1 || totals_row_count < 0 || totals_row_count > 1 ||
      header_row_count + totals_row_count > rows) {
    throw Malformed(name, "its header and totals row counts do not fit its range");
  }
  if (static_cast<int64_t>(column_names.size()) != int64_t{last_column} - first_column + 1) {
    throw Malformed(name, "its column count does not match its range");
  }
  TablePart part;
  // Moved only after every check, because the error messages above still need the name.
  part.name_ = std::move(name);
  part.column_names_ = std::move(column_names);
  part.style_name_ = std::move(style_name);
  part.sheet_index_ = sheet_index;
  part.table_id_ = table_id;
  part.first_row_ = first_row;
  part.first_column_ = first_column;
  part.last_row_ = last_row;
  part.last_column_ = last_column;
  part.header_row_count_ = header_row_count;
  part.totals_row_count_ = totals_row_count;
  return part;
}

bool TablePart::TryParseCellReference(const uint8_t* bytes, size_t length, int32_t& row,
                                      int32_t& column) noexcept {
  row = 0;
  column = 0;
  size_t i = 0;
  int32_t col = 0;
  while (i < length && bytes[i] >= 'A' && bytes[i] <= 'Z') {
    // Letters are digits 1 to 26 in base 26. XFD gives 24, then 24 * 26 + 6 = 630, then 630 * 26 +
    // 4 = 16384, which is column 16383. Testing the limit at each letter also keeps a long run of
    // letters from overflowing col.
    col = col * 26 + (bytes[i] - 'A' + 1);
    if (col > kMaxColumn + 1) return false;
    ++i;
  }
  // Letters alone or digits alone are no reference.
  if (i == 0 || i == length) return false;
  int64_t number = 0;
  for (; i < length; ++i) {
    if (bytes[i] < '0' || bytes[i] > '9') return false;
    // Past INT32_MAX the value only has to stay out of the sheet.
    if (number <= INT32_MAX) number = number * 10 + (bytes[i] - '0');
  }
  // Rows are counted from 1 in the text, so A0 fails, while leading zeros as in A01 pass.
  if (number == 0) return false;
  row = number > INT32_MAX ? INT32_MAX : static_cast<int32_t>(number - 1);
  column = col - 1;
  return true;
}

int32_t TablePart::FormatCellReference(std::span<uint8_t> destination, int32_t row, int32_t column) {
  int32_t n = CellReference::WriteColumnLetters(destination, column);
  auto* begin = reinterpret_cast<char*>(destination.data()) + n;
  auto* end = reinterpret_cast<char*>(destination.data()) + destination.size();
  // Widened before adding 1, so that row INT32_MAX does not overflow.
  auto result = std::to_chars(begin, end, int64_t{row} + 1);
  if (result.ec != std::errc()) throw ArgumentOutOfRangeError("destination");
  return static_cast<int32_t>(result.ptr - reinterpret_cast<char*>(destination.data()));
}

std::string TablePart::FormatRange(int32_t first_row, int32_t first_column, int32_t last_row,
                                   int32_t last_column) {
  // Two references inside the sheet take at most 10 bytes each, so with the colon 21 of the 32
  // bytes are used.
  uint8_t buffer[32];
  int32_t n = FormatCellReference(buffer, first_row, first_column);
  buffer[n++] = ':';
  n += FormatCellReference(std::span<uint8_t>(buffer).subspan(static_cast<size_t>(n)), last_row, last_column);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<size_t>(n));
}

}  // namespace tabulo
