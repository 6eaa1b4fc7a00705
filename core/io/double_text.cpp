#include "core/io/double_text.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/io/errors.h"
#include "core/io/limits.h"

namespace tabulo {
namespace {

constexpr uint64_t kScalesInt[5] = {1, 10, 100, 1000, 10000};

// 10^0 to 10^16.
constexpr uint64_t kPowers10Wide[17] = {1,
                                        10,
                                        100,
                                        1000,
                                        10000,
                                        100000,
                                        1000000,
                                        10000000,
                                        100000000,
                                        1000000000,
                                        10000000000,
                                        100000000000,
                                        1000000000000,
                                        10000000000000,
                                        100000000000000,
                                        1000000000000000,
                                        10000000000000000};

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

// Out of line, so the fast path keeps a leaf's small frame: inlined, the
// digit generation's buffers and saved registers were set up for every call.
int32_t DoubleText::FormatGeneralInto(double value, uint8_t* out) noexcept {
  // Zero and the integers from 10^9 up to 2^53 (counts, identifiers, money
  // in cents) skip std::to_chars. Below 2^53 the spacing of doubles is at
  // most 1, so no other integer, and so no text of fewer digits, reads back
  // as the value: its shortest digits are its own, and the layout writes
  // them positionally (at most 16 digits) with the zeros they end in.
  const double magnitude = std::fabs(value);
  constexpr double kTwo53 = 9007199254740992.0;
  if (magnitude < kTwo53) {
    const uint64_t whole = static_cast<uint64_t>(magnitude);
    if (static_cast<double>(whole) == magnitude) {
      out[0] = '-';
      uint8_t* const p = out + static_cast<int32_t>(std::signbit(value));
      const int32_t sign = static_cast<int32_t>(p - out);
      if (whole < 100000000) {
        // 0 here (below 1 nothing else is integral); "-0" for negative zero.
        const uint32_t v = static_cast<uint32_t>(whole);
        const int32_t n = double_text_detail::DigitCountOfWidth(
            v, double_text_detail::IntegerBitWidth(static_cast<double>(v)));
        double_text_detail::Store8(p, double_text_detail::EightDigits(v) >> (64 - 8 * n));
        return sign + n;
      }
      // 10^9 <= whole < 2^53 < 10^16: a head of 1 to 8 digits, then the
      // low eight.
      const uint64_t head = whole / 100000000;
      const uint32_t low = static_cast<uint32_t>(whole - head * 100000000);
      const uint32_t h = static_cast<uint32_t>(head);
      const int32_t n = double_text_detail::DigitCountOfWidth(
          h, double_text_detail::IntegerBitWidth(static_cast<double>(h)));
      double_text_detail::Store8(p, double_text_detail::EightDigits(h) >> (64 - 8 * n));
      double_text_detail::Store8(p + n, double_text_detail::EightDigits(low));
      return sign + n + 8;
    }
  }
  int32_t written = 0;
  (void)TryFormatDoubleGeneral(value, std::span<uint8_t>(out, static_cast<size_t>(kMaxDoubleTextBytes)),
                               written);
  return written;
}

// The shortest digits found exactly in integers instead of through
// std::to_chars and the layout of its scientific text (the general path,
// which took twice as long alone and more among a row's other work;
// numbers off a short decimal by a rounding error land here and are common
// in sheets). A text with k decimals exists once it exists for a smaller k,
// so the smallest k is found by stepping down from one that surely works;
// the digits are the integer nearest v 10^k, which lies in the interval
// whenever any integer does. That is the text std::to_chars gives (fewest
// digits, then the nearest), except at an exact tie between two nearest
// integers, which is left to the general path.
int32_t DoubleText::FormatFractionInto(double value, bool negative, uint64_t m, int32_t q,
                                       uint32_t whole, int32_t width, uint8_t* out) noexcept {
  using double_text_detail::EightDigits;
  using double_text_detail::HasScaledText;
  using double_text_detail::Store8;
  const int32_t digits = double_text_detail::DigitCountOfWidth(whole, width);
  // 10^k / 2^q >= 1 (an interval at least one unit wide) from
  // k = floor(q log10 2) + 1; 17 significant digits always read back.
  int32_t k = std::min((q * 78913 >> 18) + 1, 17 - digits);
  while (k > 1 && HasScaledText(m, q, kPowers10Wide[k - 1])) --k;
  // A tie: m 10^k / 2^q ends in exactly one half (the low bits suffice).
  const uint64_t half = uint64_t{1} << (q - 1);
  if (((m * kPowers10Wide[k]) & ((half << 1) - 1)) == half) return FormatGeneralInto(value, out);
  const uint64_t n = double_text_detail::NearestScaled(m, q, kPowers10Wide[k]);
  const uint64_t fraction = n - uint64_t{whole} * kPowers10Wide[k];
  const int32_t length = double_text_detail::WriteIntegerOfWidth(negative, whole, width, out);
  out[length] = '.';
  uint8_t* const f = out + length + 1;
  // At most 17 digits in all, so the stores end within the 24 bytes.
  if (k <= 8) {
    Store8(f, EightDigits(static_cast<uint32_t>(fraction)) >> (64 - 8 * k));
  } else {
    const uint32_t high = static_cast<uint32_t>(fraction / 100000000);
    Store8(f, EightDigits(high) >> (64 - 8 * (k - 8)));
    Store8(f + (k - 8), EightDigits(static_cast<uint32_t>(fraction - uint64_t{high} * 100000000)));
  }
  return length + 1 + k;
}

namespace {

[[gnu::noinline]] bool FormatIntoShort(double value, std::span<uint8_t> destination,
                                       int32_t& written) noexcept {
  uint8_t local[DoubleText::kMaxDoubleTextBytes];
  const int32_t length = DoubleText::FormatInto(value, local);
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
