/*
 * Converts one cell to a typed value, trying the cheap readings before the general invariant
 * parsers. Numeric targets take the stored number when there is one, while booleans look at the
 * text first. Dates, clock times and date-times are read from the text alone, and the date, time
 * and zone flags of the parse decide whether it fits the target. No state is kept between calls.
 */
#include "core/reader/cell_value.h"

#include <algorithm>
#include <cmath>

#include "core/io/value_text.h"

namespace tabulo {

namespace {

// 9999-12-31 23:59:59.9999999, the last tick a date-time can hold.
constexpr int64_t kMaxTicks = 3'155'378'975'999'999'999;
constexpr int64_t kTicksPerMinute = 60 * kTicksPerSecond;

// The cell's number, else its text read as one without group separators.
bool NumberOf(const CellView& cell, double& value) noexcept {
  if (cell.HasNumber) {
    value = cell.Number;
    return true;
  }
  if (NumberText::TryParseDecimal(cell.Text.data(), cell.Text.size(), NumberText::kMaxCap, value)) {
    return true;
  }
  // Ungrouped text never reaches the allocating branch.
  return InvariantNumber::TryParseDouble(cell.Text.data(), cell.Text.size(), InvariantNumber::kFloat,
                                         value);
}

bool IsText(std::span<const uint8_t> text, std::string_view word) noexcept {
  return text.size() == word.size() &&
         std::equal(text.begin(), text.end(), reinterpret_cast<const uint8_t*>(word.data()));
}

}  // namespace

bool CellValue::TryGetDouble(const CellView& cell, double& value) {
  value = 0;
  if (cell.HasNumber) {
    value = cell.Number;
    return true;
  }
  if (NumberText::TryParseDecimal(cell.Text.data(), cell.Text.size(), NumberText::kMaxCap, value)) {
    return true;
  }
  return InvariantNumber::TryParseDouble(
      cell.Text.data(), cell.Text.size(),
      InvariantNumber::kAllowThousands | InvariantNumber::kAllowNamedValues, value);
}

bool CellValue::TryGetInt64(const CellView& cell, int64_t& value) noexcept {
  value = 0;
  if (cell.HasNumber) {
    const double v = cell.Number;
    // -2^63 and 2^63 are exact doubles; the range test also refuses NaN.
    if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0) || v != std::trunc(v)) {
      return false;
    }
    value = static_cast<int64_t>(v);
    return true;
  }
  // Up to 18 digits cannot overflow, so they need no checks.
  const uint8_t* p = cell.Text.data();
  size_t n = cell.Text.size();
  const bool negative = n > 0 && p[0] == '-';
  // A lone "-" gives 0 digits and is left to the general parser, as is a text of 19 digits.
  const size_t digits = n - (negative ? 1 : 0);
  if (digits >= 1 && digits <= 18) {
    int64_t m = 0;
    size_t i = negative ? 1 : 0;
    for (; i < n; ++i) {
      // The unsigned byte makes characters below '0' wrap around: '.' (46) becomes 254, so one
      // comparison rejects both sides of the digit range.
      const uint8_t d = static_cast<uint8_t>(p[i] - '0');
      if (d > 9) break;
      m = m * 10 + d;
    }
    if (i == n) {
      value = negative ? -m : m;
      return true;
    }
  }
  return InvariantNumber::TryParseInt64(p, n, value);
}

bool CellValue::TryGetBoolean(const CellView& cell, bool& value) noexcept {
  value = false;
  const std::span<const uint8_t> text = cell.Text;
  // The text is tested before the kind, so these spellings convert in a cell of any kind.
  if (text.size() == 1 && (text[0] == '0' || text[0] == '1')) {
    value = text[0] == '1';
    return true;
  }
  if (IsText(text, "true")) {
    value = true;
    return true;
  }
  if (IsText(text, "false")) return true;
  // Other kinds stop here: "1.0" is true in a number cell but does not convert in a text cell.
  if (cell.Kind != static_cast<int32_t>(CellKind::kNumber) &&
      cell.Kind != static_cast<int32_t>(CellKind::kDate)) {
    return false;
  }
  double v = 0;
  // NaN differs from both 0 and 1, so it is refused here too.
  if (!NumberOf(cell, v) || (v != 0 && v != 1)) return false;
  value = v == 1;
  return true;
}

bool CellValue::TryGetTimeOfDay(const CellView& cell, int64_t& ticks) noexcept {
  ticks = 0;
  double v = 0;
  if (!NumberOf(cell, v) || !std::isfinite(v)) return false;
  // Floor, not truncation, keeps the fraction positive: -0.25 - (-1) = 0.75, which is 18:00.
  const double fraction = v - std::floor(v);
  // std::round rounds halves away from zero. The product is below 2^40.
  auto t = static_cast<int64_t>(std::round(fraction * static_cast<double>(kTicksPerDay)));
  // Rounding can reach a full day, and a tiny negative such as -1e-20 gives a fraction of exactly
  // 1.0; both wrap to midnight.
  if (t >= kTicksPerDay) t = 0;
  ticks = t;
  return true;
}

bool CellValue::TryGetTime(const CellView& cell, int64_t& ticks) noexcept {
  ticks = 0;
  InvariantDateTime::Result r;
  if (!InvariantDateTime::TryParse(cell.Text.data(), cell.Text.size(), r) || r.has_date ||
      r.has_zone || !r.has_time) {
    return false;
  }
  ticks = r.ticks;
  return true;
}

bool CellValue::TryGetDate(const CellView& cell, int32_t& days) noexcept {
  days = 0;
  int64_t t = 0;
  // The ISO parser also accepts date-times, so the length test keeps a text with a time from being
  // cut down to its date.
  if (cell.Text.size() == 10 && IsoDateTime::TryParse(cell.Text, t)) {
    days = static_cast<int32_t>(t / kTicksPerDay);
    return true;
  }
  InvariantDateTime::Result r;
  if (!InvariantDateTime::TryParse(cell.Text.data(), cell.Text.size(), r) || !r.has_date ||
      r.has_time || r.has_zone) {
    return false;
  }
  days = static_cast<int32_t>(r.ticks / kTicksPerDay);
  return true;
}

bool CellValue::TryGetDateTime(const CellView& cell, int64_t& ticks) noexcept {
  if (IsoDateTime::TryParse(cell.Text, ticks)) return true;
  ticks = 0;
  InvariantDateTime::Result r;
  if (!InvariantDateTime::TryParse(cell.Text.data(), cell.Text.size(), r) || !r.has_date) {
    return false;
  }
  int64_t t = r.ticks;
  if (r.has_zone) {
    // Local time minus offset is UTC: 10:00 at +02:00 has offset_minutes 120 and gives 08:00.
    // 0001-01-01 00:30 at +01:00 would fall below tick 0 and fails.
    t -= static_cast<int64_t>(r.offset_minutes) * kTicksPerMinute;
    // An offset can carry the first or last day out of the range.
    if (t < 0 || t > kMaxTicks) return false;
  }
  ticks = t;
  return true;
}

}  // namespace tabulo
