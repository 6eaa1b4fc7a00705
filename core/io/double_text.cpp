#include "core/io/double_text.h"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/io/errors.h"
#include "core/io/limits.h"

namespace tabulo {
namespace {

constexpr uint64_t kScalesInt[5] = {1, 10, 100, 1000, 10000};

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

// The eight ASCII digits of v < 10^8, zeros leading, the most significant
// in the lowest byte (so a little-endian store writes them in order). The
// digits stay in a register: formed by small stores in a stack buffer and
// read back as one wide load, they stalled the load on every number, since
// such a load cannot be forwarded from several narrower pending stores.
// Each step splits every lane of the word at once: 4-digit halves into
// pairs (x / 100 as x * 10486 >> 20, exact below 43,699), then pairs into
// digits (x / 10 as x * 103 >> 10, exact below 179); no lane's product
// reaches the next lane.
inline uint64_t EightDigits(uint32_t v) noexcept {
  uint64_t y = (v / 10000) | (static_cast<uint64_t>(v % 10000) << 32);
  const uint64_t hundreds = ((y * 10486) >> 20) & 0x0000007F0000007FULL;
  y = hundreds | ((y - hundreds * 100) << 16);
  const uint64_t tens = ((y * 103) >> 10) & 0x000F000F000F000FULL;
  y = tens | ((y - tens * 10) << 8);
  return y | 0x3030303030303030ULL;
}

inline void Store8(uint8_t* p, uint64_t v) noexcept {
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  std::memcpy(p, &v, 8);
}

// "-" when negative, then the digits of v < 10^9; returns the length. The
// store runs up to 8 bytes past the text.
inline int32_t WriteInteger(bool negative, uint32_t v, uint8_t* out) noexcept {
  out[0] = '-';
  uint8_t* const p = out + static_cast<int32_t>(negative);
  if (v >= 100000000) {
    *p = static_cast<uint8_t>('0' + v / 100000000);
    Store8(p + 1, EightDigits(v % 100000000));
    return static_cast<int32_t>(negative) + 9;
  }
  const int32_t n = DigitCount(v);
  Store8(p, EightDigits(v) >> (64 - 8 * n));
  return static_cast<int32_t>(negative) + n;
}

// The integer part, '.', and the four decimals of frac4 (1 to 9999) without
// their trailing zeros. The decimals are split into digit lanes as in
// EightDigits; the zero lanes at the top are the trailing zeros.
inline int32_t WriteDecimal(bool negative, uint32_t integer, uint32_t frac4, uint8_t* out) noexcept {
  const int32_t length = WriteInteger(negative, integer, out);
  const uint32_t hundreds = (frac4 * 5243) >> 19;  // frac4 / 100, exact below 43,699
  uint32_t d = hundreds | ((frac4 - hundreds * 100) << 16);
  const uint32_t tens = ((d * 103) >> 10) & 0x000F000F;
  d = tens | ((d - tens * 10) << 8);
  const int32_t decimals = 4 - (std::countl_zero(d) >> 3);
  Store8(out + length, '.' | (static_cast<uint64_t>(d | 0x30303030) << 8));
  return length + 1 + decimals;
}

// Out of line, so the fast path keeps a leaf's small frame: inlined, the
// digit generation's buffers and saved registers were set up for every call.
[[gnu::noinline]] int32_t FormatGeneral(double value, uint8_t* out) noexcept {
  int32_t written = 0;
  (void)DoubleText::TryFormatDoubleGeneral(
      value, std::span<uint8_t>(out, static_cast<size_t>(DoubleText::kMaxDoubleTextBytes)), written);
  return written;
}

// Integers and amounts with up to four decimals below 10^9 skip digit
// generation: for the smallest k whose c / 10^k gives the value back exactly,
// "c with k decimals" is the text the shortest digits would give (fewer
// decimals cannot round-trip, and two k-decimal texts cannot both round to
// one double at this magnitude). NaN fails the comparison and takes the
// general path.
inline int32_t FormatInto(double value, uint8_t* out) noexcept {
  const double magnitude = std::fabs(value);
  if (value != 0 && magnitude < 1e9) {
    const bool negative = value < 0;
    // Truncation is exact here; an integral value is its own text.
    const int64_t whole = static_cast<int64_t>(magnitude);
    if (static_cast<double>(whole) == magnitude) {
      return WriteInteger(negative, static_cast<uint32_t>(whole), out);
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
    if (std::fabs(scaled - near) <= 0.01 && near / 1e4 == magnitude) {
      const uint64_t m4 = static_cast<uint64_t>(c4);
      return WriteDecimal(negative, static_cast<uint32_t>(m4 / 10000),
                          static_cast<uint32_t>(m4 % 10000), out);
    }
  }
  return FormatGeneral(value, out);
}

[[gnu::noinline]] bool FormatIntoShort(double value, std::span<uint8_t> destination,
                                       int32_t& written) noexcept {
  uint8_t local[DoubleText::kMaxDoubleTextBytes];
  const int32_t length = FormatInto(value, local);
  if (destination.size() < static_cast<size_t>(length)) {
    written = 0;
    return false;
  }
  std::memcpy(destination.data(), local, static_cast<size_t>(length));
  written = length;
  return true;
}

}  // namespace

bool DoubleText::TryFormatDouble(double value, std::span<uint8_t> destination, int32_t& written) noexcept {
  // In place when the destination has room for the stores' slack (the
  // callers' usual case), else formed aside and copied once its length is
  // known.
  if (destination.size() < static_cast<size_t>(kMaxDoubleTextBytes)) {
    return FormatIntoShort(value, destination, written);
  }
  written = FormatInto(value, destination.data());
  return true;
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
