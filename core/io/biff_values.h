// Field encodings that the binary workbook formats share: RK numbers (BIFF8
// and BIFF12 cells) and UTF-16 character runs turned into UTF-8 (BIFF8 and
// BIFF12 strings). Readers and writers of both formats use these, so they
// live here rather than in one format's folder.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>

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
};

struct Utf16Text {
  // Bytes of UTF-8 that AppendUtf8 may write for `units` code units: 3 per
  // unit covers a lone surrogate (U+FFFD) and a pair (4 bytes for 2 units).
  static constexpr size_t MaxUtf8Bytes(size_t units) noexcept { return 3 * units + 3; }

  // Converts `units` little-endian UTF-16 code units at `le_bytes` to UTF-8
  // at `destination` (which the caller sized with MaxUtf8Bytes) and returns
  // the bytes written. A valid pair becomes one 4-byte sequence; an unpaired
  // surrogate becomes U+FFFD. Nothing fails.
  static size_t AppendUtf8(const uint8_t* le_bytes, size_t units, uint8_t* destination) noexcept {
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
