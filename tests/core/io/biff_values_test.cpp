#include "core/io/biff_values.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tabulo {
namespace {

TEST(RkNumberTest, DecodeTable) {
  struct Case {
    uint32_t raw;
    double value;
  };
  const Case cases[] = {
      {0x00000007u, 0.01},       {0x00000006u, 1.0},   {0xFFFFFFFFu, -0.01},
      {0x80000002u, -536870912.0}, {0x3FF00001u, 0.01}, {0x405EC001u, 1.23},
      {0xFFFFFFFEu, -1.0},       {0x7FFFFFFEu, 536870911.0}, {0x3FF00000u, 1.0},
      {0x405EC000u, 123.0},      {0x0000008Fu, 0.35},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(RkNumber::Decode(c.raw), c.value);
  }
}

std::string ToUtf8(const std::vector<uint16_t>& units) {
  std::vector<uint8_t> le(units.size() * 2);
  for (size_t i = 0; i < units.size(); ++i) {
    le[2 * i] = static_cast<uint8_t>(units[i]);
    le[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
  }
  std::string out(Utf16Text::MaxUtf8Bytes(units.size()), '\0');
  size_t n = Utf16Text::AppendUtf8(le.data(), units.size(), reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

TEST(Utf16TextTest, AppendUtf8Table) {
  struct Case {
    const char* name;
    std::vector<uint16_t> units;
    std::string utf8;
  };
  const Case cases[] = {
      {"empty", {}, ""},
      {"ascii", {'a', 'b'}, "ab"},
      {"two byte", {0xE9}, "\xC3\xA9"},
      {"three byte", {0x4E2D}, "\xE4\xB8\xAD"},
      {"pair", {0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {"lone high then A", {0xD800, 'A'}, "\xEF\xBF\xBD" "A"},
      {"lone high at end", {0xDBFF}, "\xEF\xBF\xBD"},
      {"lone low", {0xDC00, 'x'}, "\xEF\xBF\xBD" "x"},
      {"high high low", {0xD800, 0xD801, 0xDC01}, "\xEF\xBF\xBD\xF0\x90\x90\x81"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToUtf8(c.units), c.utf8);
  }
}

TEST(Utf16TextTest, WorstCaseFitsTheBound) {
  std::vector<uint16_t> lone(1000, 0xD800);
  EXPECT_EQ(ToUtf8(lone).size(), 3000u);
  EXPECT_LE(3000u, Utf16Text::MaxUtf8Bytes(1000));
}

}  // namespace
}  // namespace tabulo
