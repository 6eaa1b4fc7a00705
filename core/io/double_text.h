// Number text and column letters, shared by the readers' text views of
// numeric cells, the C interface's row encoding and the workbook writers.
//
// TryFormatDouble is the one rule of the whole library for turning a double
// into text; its output is part of what files and callers see and must not
// change. Digits are the shortest round trip, as std::to_chars gives them
// (no locale); their layout is ours.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>

#include "core/io/biff_values.h"

#if !defined(TABULO_FORCE_SCALAR) && defined(__SSE2__)
#include <emmintrin.h>
#endif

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

  // TryFormatDouble into `out`, which has kMaxDoubleTextBytes bytes of room
  // (all of which may be overwritten); returns the text's length. Inline,
  // so the fill loops of the row views keep the common numbers (integers
  // and short decimals) free of calls.
  static int32_t FormatInto(double value, uint8_t* out) noexcept;
  // FormatInto, inlined even where the compiler would call it: for the one
  // loop that formats most of the numbers a row view shows, where the call
  // and the registers it saves cost more than the integer text itself.
  [[gnu::always_inline]] static int32_t FormatIntoInlined(double value, uint8_t* out) noexcept;

  // FormatInto(RkNumber::Decode(raw), out), byte for byte: a BIFF RK
  // integer (or integer hundredths) is written from the integer itself,
  // without the round trip through a double and the tests that find the
  // integer in it again.
  static int32_t FormatRkInto(uint32_t raw, uint8_t* out) noexcept;

  // c / 10^k with exactly k decimals (k 0 to 4), "-" for negative c. False
  // when it does not fit or k is out of range.
  [[nodiscard]] static bool TryFormatScaled(int64_t c, int32_t k, std::span<uint8_t> destination,
                                            int32_t& written) noexcept;

  // The general path alone (shortest digits laid out by the rule), for the
  // tests that hold the fast path to it.
  [[nodiscard]] static bool TryFormatDoubleGeneral(double value, std::span<uint8_t> destination,
                                                   int32_t& written) noexcept;

 private:
  [[gnu::noinline]] static int32_t FormatGeneralInto(double value, uint8_t* out) noexcept;
  // A value of FormatInto's integer range (1 to 10^9, m / 2^q, integer part
  // `whole` of bit length `width`) that four decimals do not give back: its
  // shortest digits, or the general path at an exact tie.
  [[gnu::noinline]] static int32_t FormatFractionInto(double value, bool negative, uint64_t m, int32_t q,
                                                      uint32_t whole, int32_t width, uint8_t* out) noexcept;
};

namespace double_text_detail {

inline constexpr uint32_t kPowers10[10] = {1,      10,      100,      1000,      10000,
                                           100000, 1000000, 10000000, 100000000, 1000000000};

// Decimal digits of v < 10^9 (one for 0) whose bit length is `width` (0
// for 0): the bit length estimates log10 (1233 / 4096 is just above
// log10(2)), and one comparison corrects it. Setting the low bit changes
// neither (powers of ten above 1 are even) but gives 0 the count of 1.
inline int32_t DigitCountOfWidth(uint32_t v, int32_t width) noexcept {
  const int32_t t = (width * 1233) >> 12;
  return t + 1 - static_cast<int32_t>((v | 1) < kPowers10[t]);
}

// The bit length of trunc(m) for 0 <= m < 2^31 (0 when m < 1), read off
// m's exponent. The number paths take it from there rather than from a bit
// scan of the integer: without LZCNT in the baseline instruction set the
// scan is BSR, which some cores run one per four cycles or slower, and it
// sat on the path of every number a row view formats.
inline int32_t IntegerBitWidth(double m) noexcept {
  const int32_t width = static_cast<int32_t>(std::bit_cast<uint64_t>(m) >> 52) - 1022;
  return width > 0 ? width : 0;
}

// Quotients by 10^4 and 10^8 as multiplications by rounded-up reciprocals,
// exact for every 32-bit v (the rounding error times v stays below one unit
// of the shift). Written out because the compiler chooses: in a large
// caller whose blocks it estimates as rarely run, it turned `v / 10000` with
// `v % 10000` into one hardware division, which takes tens of cycles on
// some cores.
inline uint32_t Div10000(uint32_t v) noexcept {
  return static_cast<uint32_t>((uint64_t{v} * 3518437209u) >> 45);
}
inline uint32_t Div100000000(uint32_t v) noexcept {
  return static_cast<uint32_t>((uint64_t{v} * 1441151881u) >> 57);
}

// The eight ASCII digits of v < 10^8, zeros leading, the most significant
// in the lowest byte (so a little-endian store writes them in order). The
// digits stay in a register: formed by small stores in a stack buffer and
// read back as one wide load, they stalled the load on every number, since
// such a load cannot be forwarded from several narrower pending stores.
// Each step splits every lane of the word at once: 4-digit halves into
// pairs (x / 100 as x * 10486 >> 20, exact below 43,699), then pairs into
// digits (x / 10 as x * 103 >> 10, exact below 179); no lane's product
// reaches the next lane. The portable twin of EightDigits.
[[gnu::always_inline]] inline uint64_t EightDigitsScalar(uint32_t v) noexcept {
  const uint32_t high = Div10000(v);
  uint64_t y = high | (static_cast<uint64_t>(v - high * 10000) << 32);
  const uint64_t hundreds = ((y * 10486) >> 20) & 0x0000007F0000007FULL;
  y = hundreds | ((y - hundreds * 100) << 16);
  const uint64_t tens = ((y * 103) >> 10) & 0x000F000F000F000FULL;
  y = tens | ((y - tens * 10) << 8);
  return y | 0x3030303030303030ULL;
}

#if !defined(TABULO_FORCE_SCALAR) && defined(__SSE2__)
// EightDigitsScalar in 16-bit vector lanes: every lane of each 4-digit half
// takes the quotient by its own power of ten in one high multiply (by a
// rounded-up reciprocal, then a power of two that drops the excess bits),
// and one multiply by 10 and a subtraction leave each lane its digit. A
// third of the scalar form's instructions, and no chain of dependent
// multiplies: the row views format several numbers a row, and the scalar
// form's latency was what each waited on.
[[gnu::always_inline]] inline uint64_t EightDigits(uint32_t v) noexcept {
  const __m128i value = _mm_cvtsi32_si128(static_cast<int>(v));
  // v / 10^4 as v * ceil(2^45 / 10^4) >> 45, exact for every 32-bit v.
  const __m128i high =
      _mm_srli_epi64(_mm_mul_epu32(value, _mm_set1_epi32(static_cast<int>(3518437209u))), 45);
  const __m128i low = _mm_sub_epi32(value, _mm_mul_epu32(high, _mm_set1_epi32(10000)));
  // Lanes 0-3 hold 4 x high, lanes 4-7 4 x low (the factor 4 keeps the
  // first multiply's high half precise enough).
  const __m128i halves = _mm_slli_epi64(_mm_unpacklo_epi16(high, low), 2);
  const __m128i spread16 = _mm_unpacklo_epi16(halves, halves);
  const __m128i spread = _mm_unpacklo_epi32(spread16, spread16);
  // Lane k of a half: the half's leading k + 1 digits (x / 10^(3 - k)).
  // 2^15, the unsigned multiplier, in the signed lanes the intrinsics take.
  constexpr int16_t kTwo15 = static_cast<int16_t>(0x8000);
  const __m128i scaled =
      _mm_mulhi_epu16(spread, _mm_setr_epi16(8389, 5243, 13108, kTwo15, 8389, 5243, 13108, kTwo15));
  const __m128i leading = _mm_mulhi_epu16(
      scaled, _mm_setr_epi16(1 << 7, 1 << 11, 1 << 13, kTwo15, 1 << 7, 1 << 11, 1 << 13, kTwo15));
  // Each lane less ten times the lane before it is its own digit.
  const __m128i before = _mm_slli_epi64(_mm_mullo_epi16(leading, _mm_set1_epi16(10)), 16);
  const __m128i digits = _mm_sub_epi16(leading, before);
  const __m128i ascii = _mm_add_epi8(_mm_packus_epi16(digits, digits), _mm_set1_epi8('0'));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(ascii));
}
#else
[[gnu::always_inline]] inline uint64_t EightDigits(uint32_t v) noexcept { return EightDigitsScalar(v); }
#endif

inline void Store8(uint8_t* p, uint64_t v) noexcept {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// "-" when negative, then the digits of v < 10^9, whose bit length is
// `width`; returns the length. The store runs up to 8 bytes past the text.
[[gnu::always_inline]] inline int32_t WriteIntegerOfWidth(bool negative, uint32_t v, int32_t width,
                                                         uint8_t* out) noexcept {
  out[0] = '-';
  uint8_t* const p = out + static_cast<int32_t>(negative);
  if (v >= 100000000) {
    const uint32_t first = Div100000000(v);
    *p = static_cast<uint8_t>('0' + first);
    Store8(p + 1, EightDigits(v - first * 100000000));
    return static_cast<int32_t>(negative) + 9;
  }
  const int32_t n = DigitCountOfWidth(v, width);
  Store8(p, EightDigits(v) >> (64 - 8 * n));
  return static_cast<int32_t>(negative) + n;
}

// The integer part (bit length `width`), '.', and the four decimals of
// frac4 (1 to 9999) without their trailing zeros. The decimals are split
// into digit lanes as in EightDigits; the zero lanes at the top are the
// trailing zeros, counted by comparisons rather than a bit scan (see
// IntegerBitWidth).
[[gnu::always_inline]] inline int32_t WriteDecimal(bool negative, uint32_t integer, int32_t width,
                                                  uint32_t frac4, uint8_t* out) noexcept {
  const int32_t length = WriteIntegerOfWidth(negative, integer, width, out);
  const uint32_t hundreds = (frac4 * 5243) >> 19;  // frac4 / 100, exact below 43,699
  uint32_t d = hundreds | ((frac4 - hundreds * 100) << 16);
  const uint32_t tens = ((d * 103) >> 10) & 0x000F000F;
  d = tens | ((d - tens * 10) << 8);
  const int32_t decimals = 1 + static_cast<int32_t>(d > 0xFF) + static_cast<int32_t>(d > 0xFFFF) +
                           static_cast<int32_t>(d > 0xFFFFFF);
  Store8(out + length, '.' | (static_cast<uint64_t>(d | 0x30303030) << 8));
  return length + 1 + decimals;
}

// Whether a text with k decimals reads back as m / 2^q (q in [23, 52],
// p = 10^k <= 10^16): an integer must lie strictly inside 10^k times the
// value's rounding interval, that is, a multiple of 2^(q+1) strictly
// between (2m - 1) p and (2m + 1) p. The lower end's remainder by 2^(q+1)
// needs only the low 64 bits of the product, since 2^(q+1) divides 2^64,
// and with the width 2p it stays below 2^56. Neither end is itself such a
// multiple (k < q + 1), so whether the ends count (m even) never matters.
inline bool HasScaledText(uint64_t m, int32_t q, uint64_t p) noexcept {
  const uint64_t below = (uint64_t{2} << q) - 1;
  return (((2 * m - 1) * p) & below) + 2 * p > below;
}

// The integer nearest m x p / 2^q, for p = 10^k <= 10^16 (the product
// needs up to 107 bits).
inline uint64_t NearestScaled(uint64_t m, int32_t q, uint64_t p) noexcept {
  const unsigned __int128 t = static_cast<unsigned __int128>(m) * p;
  return static_cast<uint64_t>((t + (uint64_t{1} << (q - 1))) >> q);
}

}  // namespace double_text_detail

// Integers and amounts with up to four decimals below 10^9 skip digit
// generation: for the smallest k whose c / 10^k gives the value back exactly,
// "c with k decimals" is the text the shortest digits would give (fewer
// decimals cannot round-trip, and two k-decimal texts cannot both round to
// one double at this magnitude). NaN fails the comparison and takes the
// general path.
inline int32_t DoubleText::FormatInto(double value, uint8_t* out) noexcept {
  return FormatIntoInlined(value, out);
}

[[gnu::always_inline]] inline int32_t DoubleText::FormatIntoInlined(double value, uint8_t* out) noexcept {
  // From 1 to 10^9 (most numbers of a sheet) both tests are made on the
  // value's bits in integers rather than by the double arithmetic below, a
  // chain of conversions, comparisons and a division whose latency every
  // number of a row view waited on (the XLSB read 0.4% faster). The
  // value is m / 2^q with q in [23, 52]. It is an integer when the bits
  // below the point are zero. Some c / 10^4 gives it back exactly when
  // HasScaledText says so; the interval is then under 0.002 wide, so c is
  // the integer nearest v x 10^4 and the division test below would have
  // found the same c.
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  const uint64_t magnitude_bits = bits & ~(uint64_t{1} << 63);
  constexpr uint64_t kOneBits = 0x3FF0000000000000ULL;      // 1.0
  constexpr uint64_t kBillionBits = 0x41CDCD6500000000ULL;  // 1e9
  if (magnitude_bits - kOneBits < kBillionBits - kOneBits) {
    const bool negative = (bits >> 63) != 0;
    const int32_t q = 1075 - static_cast<int32_t>(magnitude_bits >> 52);
    const uint64_t m = (magnitude_bits & ((uint64_t{1} << 52) - 1)) | (uint64_t{1} << 52);
    const uint32_t whole = static_cast<uint32_t>(m >> q);
    const int32_t width = 53 - q;
    if ((m << (64 - q)) == 0) return double_text_detail::WriteIntegerOfWidth(negative, whole, width, out);
    if (double_text_detail::HasScaledText(m, q, 10000)) {
      const uint64_t c4 = double_text_detail::NearestScaled(m, q, 10000);
      return double_text_detail::WriteDecimal(negative, whole, width,
                                              static_cast<uint32_t>(c4 - uint64_t{whole} * 10000), out);
    }
    return FormatFractionInto(value, negative, m, q, whole, width, out);
  }
  const double magnitude = std::fabs(value);
  if (value != 0 && magnitude < 1e9) {
    const bool negative = value < 0;
    // Truncation is exact here; an integral value is its own text.
    const int64_t whole = static_cast<int64_t>(magnitude);
    const int32_t width = double_text_detail::IntegerBitWidth(magnitude);
    if (static_cast<double>(whole) == magnitude) {
      return double_text_detail::WriteIntegerOfWidth(negative, static_cast<uint32_t>(whole), width, out);
    }
    // When c / 10^k == value for some k <= 4, then value = c / 10^k (1 + d)
    // with |d| <= 2^-53, so value x 10^4 lies within 2.3e-3 of the integer
    // c4 = c x 10^(4-k) (below 10^13, so the product's own rounding and the
    // half added here are inside that too). A larger gap rules out every k
    // at once, which is what most arbitrary doubles meet. Otherwise c4 / 10^4
    // names the same rational number as c / 10^k, so one division tests
    // every k, and the zeros that end c4's digits give the smallest k.
    const double scaled = magnitude * 1e4;
    const int64_t c4 = static_cast<int64_t>(scaled + 0.5);
    const double near = static_cast<double>(c4);
    // The integer part is `whole`: c4 / 10^4 is no integer here, and the
    // double nearest it lies far closer to it than 10^-4, so both truncate
    // alike; c4 - whole x 10^4 is then the four decimals.
    if (std::fabs(scaled - near) <= 0.01 && near / 1e4 == magnitude) {
      const uint32_t integer = static_cast<uint32_t>(whole);
      return double_text_detail::WriteDecimal(
          negative, integer, width, static_cast<uint32_t>(c4 - static_cast<int64_t>(integer) * 10000), out);
    }
  }
  return FormatGeneralInto(value, out);
}

// An RK integer i has |i| <= 2^29, below the fast path's 10^9, so FormatInto
// would take its integer branch for i != 0 (0 takes the general path, which
// writes "0"). Hundredths c / 100 with c % 100 != 0 have a fraction of at
// least 0.01, so the decimal branch would find the integer part c / 100 and
// the four decimals (c % 100) x 100, and those are written here.
[[gnu::always_inline]] inline int32_t DoubleText::FormatRkInto(uint32_t raw, uint8_t* out) noexcept {
  if ((raw & 2u) == 0) return FormatInto(RkNumber::Decode(raw), out);
  const int32_t i = static_cast<int32_t>(raw) >> 2;
  if (i == 0) {
    out[0] = '0';
    return 1;
  }
  const bool negative = i < 0;
  uint32_t magnitude = negative ? 0u - static_cast<uint32_t>(i) : static_cast<uint32_t>(i);
  uint32_t hundredths = 0;
  if ((raw & 1u) != 0) {
    const uint32_t whole = magnitude / 100;
    hundredths = magnitude - whole * 100;
    magnitude = whole;
  }
  // The bit length from the exponent, as FormatInto takes it (see
  // IntegerBitWidth).
  const int32_t width = double_text_detail::IntegerBitWidth(static_cast<double>(magnitude));
  if (hundredths == 0) return double_text_detail::WriteIntegerOfWidth(negative, magnitude, width, out);
  return double_text_detail::WriteDecimal(negative, magnitude, width, hundredths * 100, out);
}

struct CellReference {
  // Upper-case letters of a zero-based column (0 -> A, 701 -> ZZ, 16383 ->
  // XFD); returns their count, 1 to 3. A column outside 0..16383 raises
  // ExcelLimitExceededException "Columns" (limit 16384, actual column + 1);
  // a destination too short for the letters raises ArgumentOutOfRangeError.
  static int32_t WriteColumnLetters(std::span<uint8_t> destination, int32_t column);
};

}  // namespace tabulo
