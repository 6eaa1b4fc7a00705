#include "core/writer/xlsx/xlsx_cell_xml.h"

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

bool XlsxCellXml::TryFormatScaled(int64_t c, int32_t k, std::span<uint8_t> destination,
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

bool XlsxCellXml::TryFormatDoubleGeneral(double value, std::span<uint8_t> destination,
                                         int32_t& written) noexcept {
  written = 0;
  int32_t pos = 0;
  if (std::isnan(value)) return Put(destination, written, "NaN");
  if (std::isinf(value)) return Put(destination, written, value > 0 ? "Infinity" : "-Infinity");
  if (value == 0) return Put(destination, written, std::signbit(value) ? "-0" : "0");

  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]XX[X]".
  char sci[32];
  const auto res = std::to_chars(sci, sci + sizeof sci, std::fabs(value), std::chars_format::scientific);
  const char* end = res.ptr;
  char digits[17];
  int n = 0;
  const char* q = sci;
  for (; q < end && *q != 'e'; ++q) {
    if (*q != '.') digits[n++] = *q;
  }
  // q points at 'e'
  int e10 = 0;
  std::from_chars(q + (q[1] == '+' ? 2 : 1), end, e10);
  const int s = e10 + 1;  // value = 0.d1..dn x 10^s

  char out[kMaxDoubleTextBytes];
  char* o = out;
  if (std::signbit(value)) *o++ = '-';
  if (s > 17 || s < -3) {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, static_cast<size_t>(n - 1));
      o += n - 1;
    }
    *o++ = 'E';
    int x = s - 1;
    *o++ = x < 0 ? '-' : '+';
    if (x < 0) x = -x;
    if (x < 10) *o++ = '0';
    o = std::to_chars(o, out + sizeof out, x).ptr;
  } else if (s > 0) {
    const int whole = s < n ? s : n;
    std::memcpy(o, digits, static_cast<size_t>(whole));
    o += whole;
    for (int i = n; i < s; ++i) *o++ = '0';
    if (n > s) {
      *o++ = '.';
      std::memcpy(o, digits + s, static_cast<size_t>(n - s));
      o += n - s;
    }
  } else {
    *o++ = '0';
    *o++ = '.';
    for (int i = 0; i < -s; ++i) *o++ = '0';
    std::memcpy(o, digits, static_cast<size_t>(n));
    o += n;
  }
  if (!Put(destination, pos, std::string_view(out, static_cast<size_t>(o - out)))) return false;
  written = pos;
  return true;
}

bool XlsxCellXml::TryFormatDouble(double value, std::span<uint8_t> destination, int32_t& written) noexcept {
  // Integers and amounts with up to four decimals below 10^9 skip digit
  // generation; the first k that reproduces the value exactly gives the same
  // text as the shortest digits would (fewer decimals cannot round-trip, and
  // two k-decimal texts cannot both round to one double at this magnitude).
  // NaN fails the comparison and takes the general path.
  if (value != 0 && std::fabs(value) < 1e9) {
    for (int32_t k = 0; k < 5; ++k) {
      const double p = kScales[k];
      const int64_t c = RoundHalfEven(p * value);
      if (static_cast<double>(c) / p == value) return TryFormatScaled(c, k, destination, written);
    }
  }
  return TryFormatDoubleGeneral(value, destination, written);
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
