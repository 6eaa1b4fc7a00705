// Text routines shared by the readers and the value conversions: ISO-8601
// date-times, the fast decimal-number parse, and date number-format
// detection. All are pure functions over UTF-8 bytes; nothing allocates or
// throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tabulo {

// Date-times are counts of 100-nanosecond ticks since 0001-01-01 00:00:00,
// without time zone.
constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kTicksPerDay = 864'000'000'000;

struct IsoDateTime {
  // Accepts exactly yyyy-MM-dd (10 bytes), yyyy-MM-dd?HH:mm:ss (19) and
  // yyyy-MM-dd?HH:mm:ss.f with 1 to 7 fraction digits (21 to 27), where ?
  // is a space or 'T'. No zone suffix, sign, week or ordinal forms. On
  // failure ticks is 0.
  static bool TryParse(const uint8_t* bytes, size_t length, int64_t& ticks) noexcept;
  static bool TryParse(std::span<const uint8_t> bytes, int64_t& ticks) noexcept {
    return TryParse(bytes.data(), bytes.size(), ticks);
  }

  // Twins for the tests: the byte-by-byte path for every length, and the
  // word-at-a-time path TryParse takes for 27-byte texts (false for other
  // lengths). Both accept and return exactly the same.
  static bool TryParseScalar(const uint8_t* bytes, size_t length, int64_t& ticks) noexcept;
  static bool TryParse27(const uint8_t* bytes, size_t length, int64_t& ticks) noexcept;
};

struct NumberText {
  // Significant-digit caps of the callers: 19 for value conversions, cell
  // views and schema inference, 15 for XLSX number cells.
  static constexpr int32_t kMaxCap = 19;
  static constexpr int32_t kXlsxCap = 15;

  // Optional sign, digits, optional '.' and digits, optional exponent
  // (e/E, optional sign, 1 to 3 digits). False means no fast result: the
  // caller falls back to its own parser. No white space, separators,
  // "Infinity" or "NaN". A cap above 19 is taken as 19, so the digits
  // always fit 64 bits. Results are correctly rounded; values that would be
  // subnormal, overflow, or need a power of ten outside 10^-64..10^64 have
  // no fast result.
  static bool TryParseDecimal(const uint8_t* bytes, size_t length, int32_t cap, double& value) noexcept;
  static bool TryParseDecimal(std::string_view text, int32_t cap, double& value) noexcept {
    return TryParseDecimal(reinterpret_cast<const uint8_t*>(text.data()), text.size(), cap, value);
  }

  // Digits counted from the first non-zero digit on; '.' never counts and
  // every other byte does (so trailing zeros count, leading zeros do not).
  static int32_t CountSignificantDigits(const uint8_t* bytes, size_t length) noexcept;

  // Optional '+' or '-', then 1 to 3 digits.
  static bool TryParseExponent(const uint8_t* bytes, size_t length, int32_t& exponent) noexcept;

  // The double nearest to mantissa x 10^power (ties to even), by the
  // Eisel-Lemire method. False for power outside -64..64, for subnormal or
  // overflowing results, and for the rare products it cannot decide.
  static bool TryComposeDouble(uint64_t mantissa, int32_t power, bool negative, double& value) noexcept;
};

struct DateFormats {
  // True for the built-in date and time number formats: 14-22, 27-36,
  // 45-47, 50-58, 71-81.
  static constexpr bool IsBuiltInDateFormat(int32_t id) noexcept {
    return (id >= 14 && id <= 22) || (id >= 27 && id <= 36) || (id >= 45 && id <= 47) ||
           (id >= 50 && id <= 58) || (id >= 71 && id <= 81);
  }

  // True when a date letter (y m d h s, either case) stands outside quoted
  // text, brackets and backslash escapes.
  static bool IsDateFormatString(std::u16string_view code) noexcept;
  // The same over UTF-8: every byte the scan looks at is ASCII, and no
  // multi-byte sequence contains an ASCII byte, so the answer is the same.
  static bool IsDateFormatString(std::string_view code) noexcept;
};

// The general culture-invariant parsers behind the value conversions'
// fallbacks, for texts the fast paths above leave alone. They read UTF-8
// bytes in place; white space is U+0009-U+000D and U+0020.
struct InvariantNumber {
  // Style bits of TryParseDouble. The base grammar is: white space, an
  // optional sign, digits with an optional '.' (at least one digit on either
  // side), an optional exponent (e/E, optional sign, digits), white space.
  static constexpr uint32_t kFloat = 0;
  // ',' between digit groups of the integer part: a first group of 1 to 3
  // digits and further groups of exactly 3, so "1,234.5" reads as 1234.5
  // while a decimal comma ("12,5") is refused rather than read as 125.
  static constexpr uint32_t kAllowThousands = 1;
  // "NaN", "Infinity", "+Infinity" and "-Infinity" (ASCII case ignored).
  static constexpr uint32_t kAllowNamedValues = 2;

  // Correctly rounded; a magnitude past the double range reads as an
  // infinity and one below it as a zero of the text's sign. On failure value
  // is 0. May allocate (only for grouped texts of more than 256 bytes).
  static bool TryParseDouble(const uint8_t* bytes, size_t length, uint32_t style, double& value);
  static bool TryParseDouble(std::string_view text, uint32_t style, double& value) {
    return TryParseDouble(reinterpret_cast<const uint8_t*>(text.data()), text.size(), style, value);
  }

  // White space, an optional sign, digits (no group separators), white
  // space; false on overflow of the 64-bit range. On failure value is 0.
  static bool TryParseInt64(const uint8_t* bytes, size_t length, int64_t& value) noexcept;
  static bool TryParseInt64(std::string_view text, int64_t& value) noexcept {
    return TryParseInt64(reinterpret_cast<const uint8_t*>(text.data()), text.size(), value);
  }
};

// The general invariant date-time parser. Accepted, surrounded by white
// space (month and day names in English, full or three letters, ASCII case
// ignored):
//   date  yyyy-M-d | yyyy/M/d | M/d/yyyy | d MMM yyyy | d-MMM-yyyy |
//         MMM d yyyy | MMM d, yyyy     (years 1 to 9999, four digits)
//         optionally led by a day name and an optional ',', which must
//         match the date
//   time  H:mm | H:mm:ss | H:mm:ss.f (1 to 7 fraction digits), each
//         optionally followed by AM or PM; or H AM / H PM
//   zone  after a time: Z, UTC, GMT, or +HH, +HHmm, +HH:mm (or '-')
// A date and a time are separated by white space, or by 'T' after the
// numeric year-first form. Two-digit years and texts missing the year are
// refused: their reading would depend on the day the file is read.
struct InvariantDateTime {
  struct Result {
    // The date (midnight when there is no time) plus the time of day, as
    // written: the zone offset is not applied. A time alone counts from
    // 0001-01-01.
    int64_t ticks = 0;
    int32_t offset_minutes = 0;  // east of UTC; 0 for Z, UTC and GMT
    bool has_date = false;
    bool has_time = false;
    bool has_zone = false;
  };
  static bool TryParse(const uint8_t* bytes, size_t length, Result& result) noexcept;
  static bool TryParse(std::string_view text, Result& result) noexcept {
    return TryParse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), result);
  }
};

}  // namespace tabulo
