#include "core/reader/schema_inference.h"

#include <algorithm>
#include <cassert>
#include <functional>

#include "core/io/errors.h"
#include "core/io/value_text.h"
#include "core/reader/cell_value.h"

namespace tabulo {

namespace {

bool IsText(std::span<const uint8_t> text, std::string_view word) noexcept {
  return text.size() == word.size() &&
         std::equal(text.begin(), text.end(), reinterpret_cast<const uint8_t*>(word.data()));
}

bool IsZeroOrOne(std::span<const uint8_t> text) noexcept {
  return text.size() == 1 && (text[0] == '0' || text[0] == '1');
}

// The length of the white-space character (as a reader of names counts it:
// ASCII and the Unicode spaces) that starts at p, or 0.
size_t WhiteAt(const std::string& s, size_t p) noexcept {
  const auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  const size_t left = s.size() - p;
  const uint8_t c = b(p);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && left >= 2 && (b(p + 1) == 0x85 || b(p + 1) == 0xA0)) return 2;
  if (c == 0xE1 && left >= 3 && b(p + 1) == 0x9A && b(p + 2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && left >= 3) {
    const uint8_t c1 = b(p + 1), c2 = b(p + 2);
    if (c1 == 0x80 && (c2 <= 0x8A || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && left >= 3 && b(p + 1) == 0x80 && b(p + 2) == 0x80) return 3;  // U+3000
  return 0;
}

// The start of the white-space character that ends just before `end`, or end.
size_t WhiteBefore(const std::string& s, size_t begin, size_t end) noexcept {
  for (size_t width = 1; width <= 3 && width <= end - begin; ++width) {
    if (WhiteAt(s, end - width) == width) return end - width;
  }
  return end;
}

std::optional<std::string> TrimmedName(const std::string& text) {
  size_t begin = 0, end = text.size();
  for (size_t w; begin < end && (w = WhiteAt(text, begin)) != 0;) begin += w;
  for (size_t b; begin < end && (b = WhiteBefore(text, begin, end)) != end;) end = b;
  if (begin == end) return std::nullopt;
  return text.substr(begin, end - begin);
}

// Recognises number, boolean and ISO date texts; false leaves the text a text.
bool ClassifyText(SchemaInference::ColumnStat& stat, const CellView& cell) noexcept {
  const std::span<const uint8_t> text = cell.Text;
  const size_t n = text.size();
  int64_t ticks = 0;
  if (n >= 10 && text[4] == '-') {
    // A '-' at position 4 ends any number shape and is no boolean, so only
    // the ISO form can recognise the text: the common date column skips the
    // number attempts.
    if (!IsoDateTime::TryParse(text, ticks)) return false;
    (n == 10 ? stat.saw_date : stat.saw_timestamp) = true;
    return true;
  }
  size_t p = n > 0 && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  const size_t digits_start = p;
  while (p < n && static_cast<uint8_t>(text[p] - '0') < 10) ++p;
  const size_t digits = p - digits_start;
  const bool whole = digits > 0 && p == n;
  const bool no_leading_zero = digits <= 1 || text[digits_start] != '0';

  if (whole && no_leading_zero) {
    // Up to 18 digits always fit; longer runs take the range check.
    int64_t v = 0;
    if (digits > 18 && !CellValue::TryGetInt64(cell, v)) return false;  // out of range: a text
    stat.saw_number = true;
    if (!IsZeroOrOne(text)) stat.saw_not_zero_one = true;
    return true;
  }
  double v = 0;
  // The fast parse accepts no letter but an exponent's e or E, so looking
  // for one only in what it accepted is the same as refusing any text that
  // holds one, without a pass over every text.
  if (no_leading_zero && NumberText::TryParseDecimal(text.data(), n, NumberText::kMaxCap, v) &&
      std::find_if(text.begin(), text.end(), [](uint8_t b) { return (b | 0x20) == 'e'; }) ==
          text.end()) {
    stat.saw_number = true;
    stat.saw_non_integral = true;
    stat.saw_not_zero_one = true;
    return true;
  }
  if (IsText(text, "true") || IsText(text, "false")) {
    stat.saw_bool = true;
    return true;
  }
  if (IsoDateTime::TryParse(text, ticks)) {
    (n == 10 ? stat.saw_date : stat.saw_timestamp) = true;
    return true;
  }
  return false;
}

}  // namespace

std::string_view ColumnTypeName(ExcelColumnType type) noexcept {
  switch (type) {
    case ExcelColumnType::kStringColumn: return "StringColumn";
    case ExcelColumnType::kInt64Column: return "Int64Column";
    case ExcelColumnType::kFloat64Column: return "Float64Column";
    case ExcelColumnType::kBoolColumn: return "BoolColumn";
    case ExcelColumnType::kDateColumn: return "DateColumn";
    case ExcelColumnType::kTimeColumn: return "TimeColumn";
    case ExcelColumnType::kTimestampColumn: return "TimestampColumn";
  }
  return "Unknown";
}

size_t ExcelColumnSchema::Hash() const noexcept {
  size_t h = std::hash<int32_t>{}(Index);
  const auto mix = [&h](size_t v) { h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2); };
  mix(Name ? std::hash<std::string>{}(*Name) : 0x51ED270B27ull);
  mix(std::hash<int32_t>{}(static_cast<int32_t>(Type)));
  mix(IsNullable ? 1 : 2);
  return h;
}

std::string ExcelColumnSchema::ToString() const {
  std::string s = "ExcelColumnSchema { Index = " + DecimalText(Index) + ", Name = ";
  if (Name) s += *Name;
  s += ", Type = ";
  s += ColumnTypeName(Type);
  s += IsNullable ? ", IsNullable = True }" : ", IsNullable = False }";
  return s;
}

bool SchemaInference::SkipToHeaderRow(IExcelRowEnumerator& rows, int32_t header_row,
                                      std::string& message) {
  message.clear();
  for (int32_t i = 0; i < header_row; ++i) {
    if (!rows.Advance()) {
      message = "sheet has fewer than " + DecimalText(header_row) +
                " row(s); cannot resolve header_row.";
      return false;
    }
  }
  return true;
}

void SchemaInference::Observe(ColumnStat& stat, const CellView& cell, bool classify_text) noexcept {
  ++stat.count;
  switch (static_cast<CellKind>(cell.Kind)) {
    case CellKind::kEmpty: stat.saw_empty = true; break;
    case CellKind::kString:
      if (!classify_text || !ClassifyText(stat, cell)) stat.saw_text = true;
      break;
    case CellKind::kNumber: {
      stat.saw_number = true;
      int64_t v = 0;
      if (!CellValue::TryGetInt64(cell, v)) stat.saw_non_integral = true;
      if (!IsZeroOrOne(cell.Text)) stat.saw_not_zero_one = true;
      break;
    }
    case CellKind::kDate: stat.saw_date = true; break;
    case CellKind::kBool: stat.saw_bool = true; break;
    default: stat.saw_other = true; break;
  }
}

ExcelColumnType SchemaInference::ResolveType(const ColumnStat& stat, bool classify_text) noexcept {
  if (stat.saw_other) return ExcelColumnType::kStringColumn;
  const bool numbers_are_bools = classify_text && stat.saw_bool && stat.saw_number &&
                                 !stat.saw_non_integral && !stat.saw_not_zero_one;
  const bool number = stat.saw_number && !numbers_are_bools;
  const bool date_like = stat.saw_date || stat.saw_timestamp;
  const int groups = int{stat.saw_text} + int{number} + int{date_like} + int{stat.saw_bool};
  if (groups != 1 || stat.saw_text) return ExcelColumnType::kStringColumn;
  if (date_like) {
    return stat.saw_timestamp ? ExcelColumnType::kTimestampColumn : ExcelColumnType::kDateColumn;
  }
  if (stat.saw_bool) return ExcelColumnType::kBoolColumn;
  return stat.saw_non_integral ? ExcelColumnType::kFloat64Column : ExcelColumnType::kInt64Column;
}

std::vector<ExcelColumnSchema> SchemaInference::Infer(IExcelRowEnumerator& rows, bool date1904,
                                                      int32_t header_row, int32_t sample_size,
                                                      bool classify_text, int32_t first_column) {
  // Date cells are known by their kind and date texts by their ISO form, so
  // the date system changes no observation.
  (void)date1904;
  assert(first_column >= 0 && "callers pass a non-negative first column");
  if (header_row < 0) throw ArgumentOutOfRangeError("headerRow");
  if (sample_size <= 0) throw ArgumentOutOfRangeError("sampleSize");

  std::vector<std::optional<std::string>> names;
  std::vector<ColumnStat> stats;
  const auto ensure_column = [&](int32_t column) {
    const auto needed = static_cast<size_t>(column) + 1;
    if (stats.size() < needed) {
      stats.resize(needed);
      names.resize(needed);
    }
  };

  if (header_row > 0) {
    std::string message;
    // The message is the whole sentence C callers see, so no parameter
    // suffix is added to it.
    if (!SkipToHeaderRow(rows, header_row, message)) throw ArgumentError(message);
    const Row& row = rows.Current();
    for (const CellDesc& cell : row.Cells) {
      if (cell.Column < 0) continue;
      ensure_column(cell.Column);
      const CachedString text = CellView(row, cell).GetString();
      names[static_cast<size_t>(cell.Column)] = TrimmedName(*text);
    }
  }

  int32_t sampled = 0;
  while (sampled < sample_size && rows.Advance()) {
    ++sampled;
    const Row& row = rows.Current();
    for (const CellDesc& cell : row.Cells) {
      if (cell.Column < 0) continue;
      ensure_column(cell.Column);
      ColumnStat& stat = stats[static_cast<size_t>(cell.Column)];
      if (stat.saw_text || stat.saw_other) {
        // Settled as a string column whatever follows: only nullability
        // can still change, so the cell's value is not looked at.
        ++stat.count;
        stat.saw_empty |= cell.Kind == static_cast<uint8_t>(CellKind::kEmpty);
        continue;
      }
      Observe(stat, CellView(row, cell), classify_text);
    }
  }
  for (ColumnStat& stat : stats) {
    if (stat.count < sampled) stat.saw_empty = true;
  }

  std::vector<ExcelColumnSchema> result;
  const auto count = static_cast<int32_t>(stats.size());
  if (first_column >= count) return result;
  result.reserve(static_cast<size_t>(count - first_column));
  for (int32_t c = first_column; c < count; ++c) {
    const ColumnStat& stat = stats[static_cast<size_t>(c)];
    result.push_back(ExcelColumnSchema{c, names[static_cast<size_t>(c)],
                                       ResolveType(stat, classify_text), stat.saw_empty});
  }
  return result;
}

}  // namespace tabulo
