// Number text and column letters, shared by the readers' text views of
// numeric cells, the C interface's row encoding and the workbook writers.
//
// TryFormatDouble is the one rule of the whole library for turning a double
// into text; its output is part of what files and callers see and must not
// change. Digits come from std::to_chars (shortest round trip, no locale);
// their layout is ours.
#pragma once

#include <cstdint>
#include <span>

namespace tabulo {

class DoubleText {
 public:
  // No text of TryFormatDouble is longer: "-", 17 digits, ".", "E-", 3
  // exponent digits.
  static constexpr int32_t kMaxDoubleTextBytes = 24;

  // Writes the value as ASCII without a terminating NUL:
  //  - non-zero values below 10^9 in magnitude that are exact with at most
  //    four decimals: fixed-point with the fewest decimals (2.5, 0.125, 3);
  //  - otherwise the shortest round-trip digits d1..dn, with the value
  //    written as 0.d1..dn x 10^s: scientific "d1.d2..dnE+XX" when s > 17 or
  //    s < -3, else positional (1e16 -> 10000000000000000, 1e17 -> 1E+17,
  //    0.0001 -> 0.0001, 1e-05 -> 1E-05);
  //  - "0", "-0", "NaN", "Infinity", "-Infinity".
  // False when the destination is too short (the count is then not to be
  // used); kMaxDoubleTextBytes always suffices. Bytes of the destination
  // past the text may be overwritten.
  [[nodiscard]] static bool TryFormatDouble(double value, std::span<uint8_t> destination,
                                            int32_t& written) noexcept;

  // c / 10^k with exactly k decimals (k 0 to 4), "-" for negative c. False
  // when it does not fit or k is out of range.
  [[nodiscard]] static bool TryFormatScaled(int64_t c, int32_t k, std::span<uint8_t> destination,
                                            int32_t& written) noexcept;

  // The general path alone (shortest digits laid out by the rule), for the
  // tests that hold the fast path to it.
  [[nodiscard]] static bool TryFormatDoubleGeneral(double value, std::span<uint8_t> destination,
                                                   int32_t& written) noexcept;
};

struct CellReference {
  // Upper-case letters of a zero-based column (0 -> A, 701 -> ZZ, 16383 ->
  // XFD); returns their count, 1 to 3. A column outside 0..16383 raises
  // ExcelLimitExceededException "Columns" (limit 16384, actual column + 1);
  // a destination too short for the letters raises ArgumentOutOfRangeError.
  static int32_t WriteColumnLetters(std::span<uint8_t> destination, int32_t column);
};

}  // namespace tabulo
