// Field encodings that the binary workbook formats share: RK numbers (BIFF8
// and BIFF12 cells) and UTF-16 character runs turned into UTF-8 (BIFF8 and
// BIFF12 strings). Readers and writers of both formats use these, so they
// live here rather than in one format's folder.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "core/io/endian.h"

namespace tabulo {

struct RkNumber {
  // Bit 1 set: bits 2-31 are a signed 30-bit integer. Clear: they are the
  // top 30 bits of a double whose other 34 bits are zero. Bit 0 divides by
  // 100 as a true division: 35 x 0.01 is 0.35000000000000003, 35 / 100.0 is
  // 0.35, and files written by others hold the latter.
  static double Decode(uint32_t raw) noexcept {
    double value;
    if ((raw & 2u) != 0) {
      value = static_cast<double>(static_cast<int32_t>(raw) >> 2);
    } else {
      value = std::bit_cast<double>(static_cast<uint64_t>(raw & 0xFFFFFFFCu) << 32);
    }
    if ((raw & 1u) != 0) value /= 100.0;
    return value;
  }
  static double Decode(int32_t raw) noexcept { return Decode(static_cast<uint32_t>(raw)); }

  // The RK form of a finite value, only when decoding it gives back the very
  // same bits (so -0.0 stays -0.0 and no value is rounded on the way to a
  // file): the high word of a double whose low 34 bits are zero, an integer
  // of 30 bits, or either of those divided by 100. False (rk 0) otherwise;
  // the caller then writes the full 8-byte number.
  static bool TryEncode(double x, int32_t& rk) noexcept {
    rk = 0;
    const uint64_t bits = std::bit_cast<uint64_t>(x);
    constexpr uint64_t kLow34 = 0x3FFFFFFFFull;
    if ((bits & kLow34) == 0) {
      rk = static_cast<int32_t>(static_cast<uint32_t>(bits >> 32));
      return true;
    }
    constexpr double kLimit = 536870912.0;  // 2^29: the 30-bit integer range
    // The range test comes before any conversion: converting a double outside
    // the int32 range is undefined.
    if (x > -kLimit && x < kLimit) {
      const int32_t i = static_cast<int32_t>(x);
      if (static_cast<double>(i) == x) {
        // A multiply, not a shift: shifting a negative value left is not
        // portable arithmetic.
        rk = i * 4 + 2;
        return true;
      }
    }
    const double b = x * 100.0;
    if (b > -kLimit && b < kLimit) {
      const double r = std::nearbyint(b);  // ties to even in the default mode
      if (std::fabs(b - r) < 0.000001) {
        const int32_t candidate = static_cast<int32_t>(r) * 4 + 3;
        if (std::bit_cast<uint64_t>(Decode(candidate)) == bits) {
          rk = candidate;
          return true;
        }
      }
    }
    const uint64_t b_bits = std::bit_cast<uint64_t>(b);
    if ((b_bits & kLow34) == 0) {
      const int32_t candidate = static_cast<int32_t>((static_cast<uint32_t>(b_bits >> 32) & 0xFFFFFFFCu) | 1u);
      if (std::bit_cast<uint64_t>(Decode(candidate)) == bits) {
        rk = candidate;
        return true;
      }
    }
    return false;
  }
};

struct Utf16Text {
  // Bytes of UTF-8 that AppendUtf8 may write for `units` code units: 3 per
  // unit covers a lone surrogate (U+FFFD) and a pair (4 bytes for 2 units).
  static constexpr size_t MaxUtf8Bytes(size_t units) noexcept { return 3 * units + 3; }

  // The leading code units that are ASCII, found four at a time (so up to
  // three ASCII units before the first other one may be left uncounted).
  static size_t AsciiRunUnits(const uint8_t* le_bytes, size_t units) noexcept {
    size_t i = 0;
    while (units - i >= 4 && (LoadLeUnchecked<uint64_t>(le_bytes + 2 * i) & kNonAsciiUnits) == 0) i += 4;
    return i;
  }

  // Converts `units` little-endian UTF-16 code units at `le_bytes` to UTF-8
  // at `destination` (which the caller sized with MaxUtf8Bytes) and returns
  // the bytes written. A valid pair becomes one 4-byte sequence; an unpaired
  // surrogate becomes U+FFFD. Nothing fails. Runs of ASCII, nearly all text
  // in practice, are taken four units at a time.
  static size_t AppendUtf8(const uint8_t* le_bytes, size_t units, uint8_t* destination) noexcept {
    size_t i = 0;
    uint8_t* out = destination;
    while (units - i >= 4) {
      const uint64_t w = LoadLeUnchecked<uint64_t>(le_bytes + 2 * i);
      if ((w & kNonAsciiUnits) != 0) break;
      StoreLe<uint32_t>(out, PackAscii4(w));
      out += 4;
      i += 4;
    }
    // An ASCII text's last one to three units: the four units that end it
    // again, overlapping units already written with the same bytes.
    if (i < units && units - i < 4 && units >= 4) {
      const uint64_t w = LoadLeUnchecked<uint64_t>(le_bytes + 2 * (units - 4));
      if ((w & kNonAsciiUnits) == 0) {
        StoreLe<uint32_t>(destination + units - 4, PackAscii4(w));
        return units;
      }
    }
    // The rest, from the first block holding another unit, one at a time.
    return static_cast<size_t>(out - destination) + AppendUtf8Units(le_bytes + 2 * i, units - i, out);
  }

 private:
  // A set bit here in four little-endian units means one of them is not ASCII.
  static constexpr uint64_t kNonAsciiUnits = 0xFF80FF80FF80FF80ULL;

  // Four ASCII units 00cc each: their low bytes gathered into one word.
  static uint32_t PackAscii4(uint64_t w) noexcept {
    w = (w | (w >> 8)) & 0x0000FFFF0000FFFFULL;
    w = (w | (w >> 16)) & 0xFFFFFFFFULL;
    return static_cast<uint32_t>(w);
  }

  static size_t AppendUtf8Units(const uint8_t* le_bytes, size_t units, uint8_t* destination) noexcept {
    uint8_t* out = destination;
    size_t i = 0;
    while (i < units) {
      uint32_t c = static_cast<uint32_t>(le_bytes[2 * i]) | (static_cast<uint32_t>(le_bytes[2 * i + 1]) << 8);
      ++i;
      if (c < 0x80) {
        *out++ = static_cast<uint8_t>(c);
        continue;
      }
      if (c < 0x800) {
        *out++ = static_cast<uint8_t>(0xC0 | (c >> 6));
        *out++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
        continue;
      }
      if (c >= 0xD800 && c <= 0xDFFF) {
        uint32_t low = 0;
        if (c <= 0xDBFF && i < units) {
          low = static_cast<uint32_t>(le_bytes[2 * i]) | (static_cast<uint32_t>(le_bytes[2 * i + 1]) << 8);
        }
        if (low >= 0xDC00 && low <= 0xDFFF) {
          ++i;
          uint32_t cp = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          *out++ = static_cast<uint8_t>(0xF0 | (cp >> 18));
          *out++ = static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F));
          *out++ = static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F));
          *out++ = static_cast<uint8_t>(0x80 | (cp & 0x3F));
          continue;
        }
        c = 0xFFFD;
      }
      *out++ = static_cast<uint8_t>(0xE0 | (c >> 12));
      *out++ = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
      *out++ = static_cast<uint8_t>(0x80 | (c & 0x3F));
    }
    return static_cast<size_t>(out - destination);
  }
};

}  // namespace tabulo
