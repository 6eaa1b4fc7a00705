// Column types from a sample of rows, through any row enumerator: an
// optional header row names the columns, then up to a sample size of data
// rows is observed cell by cell and each column's observations resolve to
// one ExcelColumnType.
//
// Cell kinds decide most types; a date cell whose serial holds a time of
// day counts as a timestamp, so date-time and time columns keep their
// times (TimeColumn is never inferred). With text classification on, text
// cells that read as whole integers, decimals, "true"/"false" or ISO dates
// count as those, which is what types CSV columns. The text rules are
// deliberately narrow: a leading zero ("007"), an exponent ("1e5"), white
// space or capitals ("TRUE") keep a text a text, so that codes and
// identifiers are never silently typed as numbers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/reader/row_model.h"

namespace tabulo {

// The name of a column type as it prints ("Int64Column").
std::string_view ColumnTypeName(ExcelColumnType type) noexcept;

struct ExcelColumnSchema {
  int32_t Index = 0;
  // The header cell's trimmed text; none without a header cell or when the
  // trimmed text is empty.
  std::optional<std::string> Name;
  ExcelColumnType Type = ExcelColumnType::kStringColumn;
  // An empty cell was seen, or fewer cells than rows sampled.
  bool IsNullable = false;

  bool operator==(const ExcelColumnSchema&) const = default;
  size_t Hash() const noexcept;
  // "ExcelColumnSchema { Index = 0, Name = Id, Type = Int64Column,
  // IsNullable = False }" (nothing after "Name = " when there is none).
  std::string ToString() const;
};

class SchemaInference {
 public:
  // What the sample showed of one column.
  struct ColumnStat {
    int32_t count = 0;
    bool saw_empty = false;
    bool saw_text = false;
    bool saw_number = false;
    bool saw_date = false;
    bool saw_timestamp = false;
    bool saw_bool = false;
    bool saw_other = false;
    bool saw_non_integral = false;
    bool saw_not_zero_one = false;
  };

  // One schema per column from first_column up to the highest column seen.
  // `rows` must be fresh; it is advanced, never reset or disposed.
  // header_row: 0 none, else the 1-based row holding the names. Throws
  // ArgumentOutOfRangeError for a negative header_row or a sample_size
  // below 1, ArgumentError when the sheet ends before the header row;
  // enumerator failures propagate. first_column >= 0 (asserted).
  static std::vector<ExcelColumnSchema> Infer(IExcelRowEnumerator& rows, bool date1904,
                                              int32_t header_row, int32_t sample_size,
                                              bool classify_text, int32_t first_column);

  // Advances header_row times. True when every advance found a row (the
  // enumerator then stands on the header row); else false with the message
  // "sheet has fewer than N row(s); cannot resolve header_row.".
  [[nodiscard]] static bool SkipToHeaderRow(IExcelRowEnumerator& rows, int32_t header_row,
                                            std::string& message);

  // What a text cell reads as with text classification on.
  enum class TextClass : uint8_t {
    kText,
    kZeroOrOne,  // "0" or "1": an integer that may also be a boolean
    kInteger,
    kDecimal,
    kBool,       // "true" or "false"
    kDate,       // yyyy-MM-dd
    kTimestamp,  // an ISO date with a time
  };

  // Decides from the bytes alone, with a dispatch on the first bytes and the
  // length, and without computing the value: what inference runs per cell.
  // `buffer` holds `text` and the bytes after it, which the classifier may
  // read a word at a time but which never change the answer.
  static TextClass ClassifyText(std::span<const uint8_t> text, std::span<const uint8_t> buffer) noexcept;
  static TextClass ClassifyText(std::span<const uint8_t> text) noexcept { return ClassifyText(text, text); }
  // The same without vector instructions, which ClassifyText uses where
  // the machine has them: for tests to hold both to one answer.
  static TextClass ClassifyTextScalar(std::span<const uint8_t> text, std::span<const uint8_t> buffer) noexcept;
  // The same answer built on the general parsers (the decimal parse, the ISO
  // date-time parse, the integer conversion), for tests to hold the fast
  // classifier against.
  static TextClass ClassifyTextReference(std::span<const uint8_t> text) noexcept;

  static void Observe(ColumnStat& stat, const CellView& cell, bool classify_text) noexcept;
  static ExcelColumnType ResolveType(const ColumnStat& stat, bool classify_text) noexcept;
};

}  // namespace tabulo
