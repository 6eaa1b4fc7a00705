#include "core/io/double_text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/io/errors.h"
#include "core/io/limits.h"

namespace tabulo {
namespace {

constexpr double kScales[5] = {1.0, 10.0, 100.0, 1000.0, 10000.0};
constexpr uint64_t kScalesInt[5] = {1, 10, 100, 1000, 10000};

// Nearest integer, ties to even, for |x| < 2^53, without depending on the
// floating-point rounding mode a host may have changed: the truncating
// conversion and the difference below are exact.
inline int64_t RoundHalfEven(double x) noexcept {
  int64_t t = static_cast<int64_t>(x);
  double diff = x - static_cast<double>(t);
  if (diff > 0.5 || (diff == 0.5 && (t & 1) != 0)) return t + 1;
  if (diff < -0.5 || (diff == -0.5 && (t & 1) != 0)) return t - 1;
  return t;
}

inline bool Put(std::span<uint8_t> dst, int32_t& pos, std::string_view text) noexcept {
  if (dst.size() - static_cast<size_t>(pos) < text.size()) return false;
  std::memcpy(dst.data() + pos, text.data(), text.size());
  pos += static_cast<int32_t>(text.size());
  return true;
}

}  // namespace

bool DoubleText::TryFormatScaled(int64_t c, int32_t k, std::span<uint8_t> destination,
                                  int32_t& written) noexcept {
  written = 0;
  if (k < 0 || k > 4) return false;
  // Formed in a local buffer (sign, 20 digits, '.', 4 digits fit easily),
  // then copied once the length is known.
  char buf[32];
  char* p = buf;
  uint64_t magnitude = static_cast<uint64_t>(c);
  if (c < 0) {
    *p++ = '-';
    magnitude = 0 - magnitude;  // also right for INT64_MIN
  }
  const uint64_t scale = kScalesInt[k];
  p = std::to_chars(p, buf + sizeof buf, magnitude / scale).ptr;
  if (k > 0) {
    *p++ = '.';
    uint64_t frac = magnitude % scale;
    for (int32_t i = k - 1; i >= 0; --i) {
      p[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    p += k;
  }
  const size_t len = static_cast<size_t>(p - buf);
  if (destination.size() < len) return false;
  std::memcpy(destination.data(), buf, len);
  written = static_cast<int32_t>(len);
  return true;
}

bool DoubleText::TryFormatDoubleGeneral(double value, std::span<uint8_t> destination,
                                         int32_t& written) noexcept {
  written = 0;
  int32_t pos = 0;
  if (std::isnan(value)) return Put(destination, written, "NaN");
  if (std::isinf(value)) return Put(destination, written, value > 0 ? "Infinity" : "-Infinity");
  if (value == 0) return Put(destination, written, std::signbit(value) ? "-0" : "0");

  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]XX[X]".
  // Copies below have fixed sizes (no library call per piece); the
  // buffers carry the slack for them.
  char sci[32] = {};
  const auto res = std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific);
  const char* end = res.ptr;
  // The exponent takes its sign and two or three digits, so 'e' is found
  // from the end in at most two steps.
  const char* q = end - 4;
  if (*q != 'e') --q;
  char digits[40];
  digits[0] = sci[0];
  std::memcpy(digits + 1, sci + 2, 16);  // the digits after the point, if any
  const int n = q - sci > 1 ? static_cast<int>(q - sci - 1) : 1;
  // '0' after the last digit: positional text with s > n takes them as the
  // appended zeros.
  std::memset(digits + n, '0', 20);
  int e10 = 0;
  for (const char* x = q + 2; x < end; ++x) e10 = e10 * 10 + (*x - '0');
  if (q[1] == '-') e10 = -e10;
  const int s = e10 + 1;  // value = 0.d1..dn x 10^s

  char out[48];
  char* o = out;
  if (std::signbit(value)) *o++ = '-';
  if (s > 17 || s < -3) {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, 16);
      o += n - 1;
    }
    *o++ = 'E';
    int x = s - 1;
    *o++ = x < 0 ? '-' : '+';
    if (x < 0) x = -x;
    if (x >= 100) *o++ = static_cast<char>('0' + x / 100);
    *o++ = static_cast<char>('0' + x / 10 % 10);
    *o++ = static_cast<char>('0' + x % 10);
  } else if (s > 0) {
    std::memcpy(o, digits, 17);
    o += s;
    if (n > s) {
      *o++ = '.';
      std::memcpy(o, digits + s, 17);
      o += n - s;
    }
  } else {
    *o++ = '0';
    *o++ = '.';
    std::memset(o, '0', 4);
    o += -s;
    std::memcpy(o, digits, 17);
    o += n;
  }
  if (!Put(destination, pos, std::string_view(out, static_cast<size_t>(o - out)))) return false;
  written = pos;
  return true;
}

namespace {

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr uint32_t kPowers10[10] = {1,      10,      100,      1000,      10000,
                                    100000, 1000000, 10000000, 100000000, 1000000000};

// Decimal digits of v < 10^9 (one for 0): the bit length estimates log10
// (1233 / 4096 is just above log10(2)), and one comparison corrects it.
// Setting the low bit changes neither (powers of ten above 1 are even) but
// gives 0 the bit length and the count of 1.
inline int32_t DigitCount(uint32_t v) noexcept {
  const uint32_t u = v | 1;
  const int32_t t = (static_cast<int32_t>(std::bit_width(u)) * 1233) >> 12;
  return t + 1 - static_cast<int32_t>(u < kPowers10[t]);
}

// Four digits of v < 10^4, zeros leading, at p.
inline void PutFourDigits(uint8_t* p, uint32_t v) noexcept {
  std::memcpy(p, kDigitPairs + 2 * (v / 100), 2);
  std::memcpy(p + 2, kDigitPairs + 2 * (v % 100), 2);
}

// The fixed-point text of the fast path: "-" when negative, the integer part
// (below 10^9), then '.' and the first k (0 to 4) of the four digits of
// frac4. At most 15 bytes.
inline bool WriteFixed(bool negative, uint32_t integer, uint32_t frac4, int32_t k,
                       std::span<uint8_t> destination, int32_t& written) noexcept {
  // The integer's nine digits, zeros leading, end at digits + 16; the bytes
  // around them are slack for the fixed-size copy below, which takes the n
  // significant ones and whatever follows them. Splitting by 10^4 keeps the
  // divisions independent of one another, unlike a digit-pair loop.
  uint8_t digits[32];
  if (integer < 10000) {
    PutFourDigits(digits + 12, integer);
  } else {
    const uint32_t high = integer / 10000;
    PutFourDigits(digits + 12, integer % 10000);
    PutFourDigits(digits + 8, high % 10000);
    digits[7] = static_cast<uint8_t>('0' + high / 10000);
  }
  const int32_t n = DigitCount(integer);
  // In place when the destination has room for the copy's slack (the
  // callers' usual case), else formed aside and copied once its length is
  // known: sign, 16 copied bytes, and '.' with four digits after at most 10.
  uint8_t local[DoubleText::kMaxDoubleTextBytes];
  const bool direct = destination.size() >= sizeof local;
  uint8_t* const out = direct ? destination.data() : local;
  out[0] = '-';
  uint8_t* p = out + static_cast<int32_t>(negative);
  std::memcpy(p, digits + 16 - n, 16);
  p += n;
  if (k > 0) {
    *p = '.';
    PutFourDigits(p + 1, frac4);
    p += 1 + k;
  }
  const int32_t length = static_cast<int32_t>(p - out);
  if (!direct) {
    if (destination.size() < static_cast<size_t>(length)) {
      written = 0;
      return false;
    }
    std::memcpy(destination.data(), local, static_cast<size_t>(length));
  }
  written = length;
  return true;
}

// Out of line, so the fast path keeps a leaf's small frame: inlined, the
// digit generation's buffers and saved registers were set up for every call.
[[gnu::noinline]] bool FormatGeneral(double value, std::span<uint8_t> destination,
                                     int32_t& written) noexcept {
  return DoubleText::TryFormatDoubleGeneral(value, destination, written);
}

}  // namespace

bool DoubleText::TryFormatDouble(double value, std::span<uint8_t> destination, int32_t& written) noexcept {
  // Integers and amounts with up to four decimals below 10^9 skip digit
  // generation: for the smallest k whose c / 10^k gives the value back
  // exactly, "c with k decimals" is the text the shortest digits would give
  // (fewer decimals cannot round-trip, and two k-decimal texts cannot both
  // round to one double at this magnitude). NaN fails the comparison and
  // takes the general path.
  const double magnitude = std::fabs(value);
  if (value != 0 && magnitude < 1e9) {
    const bool negative = value < 0;
    // Truncation is exact here; an integral value is its own text.
    const int64_t whole = static_cast<int64_t>(magnitude);
    if (static_cast<double>(whole) == magnitude) {
      return WriteFixed(negative, static_cast<uint32_t>(whole), 0, 0, destination, written);
    }
    // When c / 10^k == value for some k <= 4, then value = c / 10^k (1 + d)
    // with |d| <= 2^-53, so value x 10^4 lies within 2.3e-3 of the integer
    // c x 10^(4-k) (below 10^13, so the product's own rounding is inside
    // that too). A larger gap rules out every k at once, which is what most
    // arbitrary doubles meet. Otherwise c4 = round(value x 10^4) is
    // c x 10^(4-k), and the only k worth a division is the smallest one c4's
    // trailing zeros allow: any larger k names the same rational number, so
    // its quotient rounds to the same double.
    const double scaled = magnitude * 1e4;
    const int64_t c4 = RoundHalfEven(scaled);
    if (std::fabs(scaled - static_cast<double>(c4)) <= 0.01) {
      const uint64_t m4 = static_cast<uint64_t>(c4);
      int32_t k = 4;
      uint64_t c = m4;
      // Integral values left above, so at most three zeros come off.
      while (k > 1 && c % 10 == 0) {
        c /= 10;
        --k;
      }
      if (static_cast<double>(c) / kScales[k] == magnitude) {
        return WriteFixed(negative, static_cast<uint32_t>(m4 / 10000),
                          static_cast<uint32_t>(m4 % 10000), k, destination, written);
      }
    }
  }
  return FormatGeneral(value, destination, written);
}

int32_t CellReference::WriteColumnLetters(std::span<uint8_t> destination, int32_t column) {
  if (!ExcelLimits::IsValidColumn(column)) ExcelLimits::ThrowColumns(column);
  uint8_t letters[3];
  int32_t n;
  if (column <= 25) {
    letters[0] = static_cast<uint8_t>('A' + column);
    n = 1;
  } else if (column <= 701) {
    letters[0] = static_cast<uint8_t>('A' + (column - 26) / 26);
    letters[1] = static_cast<uint8_t>('A' + (column - 26) % 26);
    n = 2;
  } else {
    const int32_t d = column - 702;
    letters[0] = static_cast<uint8_t>('A' + d / 676);
    letters[1] = static_cast<uint8_t>('A' + (d / 26) % 26);
    letters[2] = static_cast<uint8_t>('A' + d % 26);
    n = 3;
  }
  if (destination.size() < static_cast<size_t>(n)) {
    throw ArgumentOutOfRangeError("destination", "The destination is too short for the column letters.");
  }
  std::memcpy(destination.data(), letters, static_cast<size_t>(n));
  return n;
}

}  // namespace tabulo
