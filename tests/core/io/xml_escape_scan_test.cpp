/*
 * Holds the scanners that find the first XML escape byte to a plain byte-by-byte reference. The
 * first test pins which of the 256 byte values belong to the class; the second relies on that
 * class for its expected positions and runs each available kernel over the same slices.
 */
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "core/io/byte_scan.h"

namespace tabulo {
namespace {

// Returns `n` when no byte matches, which also covers an empty range.
size_t Reference(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (IsXmlEscapeByte(p[i])) return i;
  }
  return n;
}

TEST(XmlEscapeScanTest, ClassOfEveryByteValue) {
  int members = 0;
  for (int b = 0; b < 256; ++b) {
    const auto byte = static_cast<uint8_t>(b);
    // Tab and line feed are outside the class but carriage return is in it. That leaves 30 control
    // bytes, and the seven values named here bring the total to 37.
    const bool expected = (b < 0x20 && b != 0x09 && b != 0x0A) || b == '&' || b == '<' ||
                          b == '>' || b == '"' || b == '\'' || b == '_' || b == 0xEF;
    ASSERT_EQ(IsXmlEscapeByte(byte), expected) << b;
    members += expected;
    // The byte alone, and after 40 clean bytes (a vector block and a tail).
    std::vector<uint8_t> buf(41, 'a');
    buf[40] = byte;
    for (const ByteScanKernels& k : AvailableByteScanKernels()) {
      SCOPED_TRACE(k.name);
      EXPECT_EQ(k.find_xml_escape(&byte, 1), expected ? 0u : 1u) << b;
      EXPECT_EQ(k.find_xml_escape(buf.data(), buf.size()), expected ? 40u : 41u) << b;
    }
  }
  EXPECT_EQ(members, 37);
}

TEST(XmlEscapeScanTest, TwinsAgreeWithTheClassAtEveryOffsetAndTail) {
  std::mt19937 rng(1234);
  // Mostly clean text with rare members, so the first hit lands anywhere.
  const uint8_t clean[] = {'a', 'Z', ' ', '\t', '\n', 0x80, 0xBF, 0xC3, 0xEE, 0xF0, 0x7F, 0x20, 0x21};
  const uint8_t hits[] = {0x00, 0x08, 0x0B, 0x0D, 0x1F, '&', '<', '>', '"', '\'', '_', 0xEF};
  for (int round = 0; round < 40; ++round) {
    std::vector<uint8_t> buf(300);
    for (auto& b : buf) b = clean[rng() % sizeof clean];
    // Zero to two hits, so some buffers have none and the scan must return the full length.
    const int hit_count = static_cast<int>(rng() % 3);
    for (int h = 0; h < hit_count; ++h) buf[rng() % buf.size()] = hits[rng() % sizeof hits];
    for (size_t start = 0; start < 70; ++start) {
      // Lengths grow one by one up to 70, then by 37 (107, 144 and so on), so tails of many sizes
      // follow the blocks.
      for (size_t len = 0; start + len <= buf.size(); len += (len < 70 ? 1 : 37)) {
        const size_t expected = Reference(buf.data() + start, len);
        for (const ByteScanKernels& k : AvailableByteScanKernels()) {
          ASSERT_EQ(k.find_xml_escape(buf.data() + start, len), expected)
              << k.name << " start " << start << " len " << len << " round " << round;
        }
      }
    }
  }
  // A member at every position of a 130-byte clean buffer.
  std::vector<uint8_t> buf(130, 'x');
  for (size_t pos = 0; pos < buf.size(); ++pos) {
    buf[pos] = 0x0D;
    for (const ByteScanKernels& k : AvailableByteScanKernels()) {
      ASSERT_EQ(k.find_xml_escape(buf.data(), buf.size()), pos) << k.name;
    }
    // Restores the byte so that the next position is again the only member; the buffer also ends
    // up clean for the check below.
    buf[pos] = 'x';
  }
  EXPECT_EQ(FindXmlEscape(buf.data(), buf.size()), buf.size());
}

}  // namespace
}  // namespace tabulo
