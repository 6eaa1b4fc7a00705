// Conversions of one cell, seen through a CellView, to the values of typed
// columns: double, 64-bit integer, boolean, date, time of day, date-time.
// Each returns false (with a zero value) when the cell does not convert, so
// the caller can record a null or a mismatch; none throws for bad content.
//
// Everything is culture-invariant: '.' is the decimal point, ',' the group
// separator. Numeric cells never touch their text. Text goes to the fast
// parsers of value_text.h first (plain decimals, small integers, ISO dates)
// and only then to the general invariant parsers there; all of them read the
// UTF-8 bytes in place.
//
// Units: date-times are 100-nanosecond ticks since 0001-01-01 00:00:00;
// dates are whole days since 0001-01-01; times of day are ticks since
// midnight, 0 to 863,999,999,999.
#pragma once

#include <cstdint>
#include <type_traits>

#include "core/reader/row_model.h"

namespace tabulo {

struct CellValue {
  // The cell's number; else its text as a decimal, then by the general
  // parser with group separators, "NaN" and "Infinity". May allocate for a
  // grouped text of more than 256 bytes.
  [[nodiscard]] static bool TryGetDouble(const CellView& cell, double& value);

  // A number that is whole and inside [-2^63, 2^63); else an optional '-'
  // and 1 to 18 digits; else the text as an integer with white space and a
  // sign around it, inside the 64-bit range.
  [[nodiscard]] static bool TryGetInt64(const CellView& cell, int64_t& value) noexcept;

  // TryGetInt64 or TryGetDouble by the value type, for column builders.
  template <typename T>
  [[nodiscard]] static bool TryGetNumber(const CellView& cell, T& value) {
    static_assert(std::is_same_v<T, int64_t> || std::is_same_v<T, double>);
    if constexpr (std::is_same_v<T, int64_t>) {
      return TryGetInt64(cell, value);
    } else {
      return TryGetDouble(cell, value);
    }
  }

  // Text "1", "0", "true" or "false" (exactly, lower case); else, for a
  // number or date cell, its value when it is exactly 1 or 0.
  [[nodiscard]] static bool TryGetBoolean(const CellView& cell, bool& value) noexcept;

  // The fraction of a day of the cell's number (or of its text read as a
  // number): -0.25 gives 18:00; rounded to the nearest tick, halves away
  // from zero, a full day giving 0. NaN and infinities fail.
  [[nodiscard]] static bool TryGetTimeOfDay(const CellView& cell, int64_t& ticks) noexcept;

  // Text holding a time of day and nothing else: no date part, no zone.
  [[nodiscard]] static bool TryGetTime(const CellView& cell, int64_t& ticks) noexcept;

  // An ISO yyyy-MM-dd text; else text holding a date and nothing else: no
  // time part, no zone.
  [[nodiscard]] static bool TryGetDate(const CellView& cell, int32_t& days) noexcept;

  // An ISO date or date-time text; else the general parse of a text that
  // holds a date (and optionally a time). A text with a zone gives the UTC
  // instant it names. A time without a date fails: its date would be the day
  // of reading. Numeric cells are the cell view's own TryGetDateTime, which
  // callers try first.
  [[nodiscard]] static bool TryGetDateTime(const CellView& cell, int64_t& ticks) noexcept;
};

}  // namespace tabulo
