/*
 * Checks two decoders of packed spreadsheet values: RkNumber, which squeezes some doubles into 32
 * bits, and Utf16Text, which turns little-endian UTF-16 into UTF-8. Fixed tables pin exact bit
 * patterns and byte strings first. Generated input then tests the general rules: an accepted
 * double must survive encode and decode unchanged, and the text conversion must equal a plain
 * unit-by-unit reference. Output buffers are sized with MaxUtf8Bytes before AppendUtf8 writes,
 * then cut to the count it returns.
 */
#include "core/io/biff_values.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/core/io/utf16_cases.h"

namespace tabulo {
namespace {

TEST(RkNumberTest, DecodeTable) {
  struct Case {
    uint32_t raw;
    double value;
  };
  // Bit 1 selects a signed 30-bit integer in the upper bits, otherwise those bits are the top of a
  // double; bit 0 divides by 100. So 0x8F is 143, 143 >> 2 is 35, and both low bits are set,
  // giving 0.35. 0x405EC001 is the double 123.0 divided by 100, giving 1.23.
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

TEST(RkNumberTest, EncodeTable) {
  struct Case {
    double value;
    bool ok;
    uint32_t rk;
  };
  // The plain double form wins when it is exact, so 1.0 gives 0x3FF00000 and not the integer form
  // 0x6. Negative zero needs the double form, as an integer has no signed zero. 1.23 becomes 123 *
  // 4 + 3 = 495 = 0x1EF. 536870913 is two past the largest 30-bit integer and has too many
  // significant bits for the double form.
  const Case cases[] = {
      {0.0, true, 0x00000000u},        {-0.0, true, 0x80000000u},      {1.0, true, 0x3FF00000u},
      {-1.0, true, 0xBFF00000u},       {0.5, true, 0x3FE00000u},       {123456789.0, true, 0x1D6F3456u},
      {536870911.0, true, 0x7FFFFFFEu}, {-7.0, true, 0xC01C0000u},     {1.23, true, 0x000001EFu},
      {0.1, true, 0x0000002Bu},        {0.01, true, 0x00000007u},      {123.45, true, 0x0000C0E7u},
      {3.14159, false, 0},             {1.0 / 3.0, false, 0},          {1e10, false, 0},
      {536870913.0, false, 0},         {-536870913.0, false, 0},       {9007199254740994.0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Starting from -1 proves that a refused value sets rk to 0 instead of leaving it untouched.
    int32_t rk = -1;
    EXPECT_EQ(RkNumber::TryEncode(c.value, rk), c.ok);
    EXPECT_EQ(static_cast<uint32_t>(rk), c.rk);
  }
}

// Whatever TryEncode accepts decodes to the same bits; random doubles of
// every shape, and short decimals, which the x100 forms are for.
TEST(RkNumberTest, AcceptedValuesDecodeBitIdentically) {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  // A xorshift generator with a fixed seed repeats the same values on every run; its state must
  // never be zero, or it would stay zero.
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  int accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    double x;
    switch (i % 4) {
      case 0: x = std::bit_cast<double>(next()); break;
      case 1: x = static_cast<double>(static_cast<int64_t>(next() % 2000000000) - 1000000000); break;
      case 2: x = static_cast<double>(static_cast<int64_t>(next() % 20000000) - 10000000) / 100.0; break;
      // Clearing the low 34 bits leaves just the 30 bits that the double form can hold.
      default: x = std::bit_cast<double>(next() & ~uint64_t{0x3FFFFFFFF}); break;
    }
    if (!std::isfinite(x)) continue;
    int32_t rk = 0;
    if (RkNumber::TryEncode(x, rk)) {
      ++accepted;
      // Comparing bits instead of values also tells -0.0 from 0.0.
      ASSERT_EQ(std::bit_cast<uint64_t>(RkNumber::Decode(rk)), std::bit_cast<uint64_t>(x)) << x;
    } else {
      ASSERT_EQ(rk, 0);
    }
  }
  // Without a floor on the accepted count, an encoder that refused everything would pass the loop.
  EXPECT_GT(accepted, 100000);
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
  // The surrogate rows show that a lone half becomes U+FFFD and the unit after it is still
  // converted. In the last row the first high half is replaced, then D801 DC01 pairs up as 0x10000
  // + (1 << 10) + 1 = U+10401. The split literal before "A" keeps the hex escape from swallowing
  // the letter.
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
  // Three bytes per unit is the most possible, since a surrogate pair spends four bytes on two
  // units.
  EXPECT_EQ(ToUtf8(lone).size(), 3000u);
  EXPECT_LE(3000u, Utf16Text::MaxUtf8Bytes(1000));
}

// The conversion one unit at a time, written out plainly as the reference
// for the four-unit ASCII runs.
std::vector<uint8_t> ReferenceUtf8(const uint8_t* le, size_t units) {
  std::vector<uint8_t> out;
  auto unit = [le](size_t i) { return static_cast<uint32_t>(le[2 * i] | (le[2 * i + 1] << 8)); };
  for (size_t i = 0; i < units; ++i) {
    uint32_t cp = unit(i);
    // The bound on i + 1 is tested before the next unit is read, so a high half at the end falls
    // through to the replacement branch.
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && unit(i + 1) >= 0xDC00 && unit(i + 1) <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (unit(i + 1) - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<uint8_t>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<uint8_t>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<uint8_t>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<uint8_t>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<uint8_t>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<uint8_t>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<uint8_t>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// The four-unit ASCII runs against the reference: texts of every length up
// to 65 and at every start within a word, with one non-ASCII unit (or a
// pair, or a lone surrogate) at each position or none, and random mixes.
TEST(Utf16TextTest, AsciiRunsEqualTheUnitByUnitRule) {
  testing::ForEachUtf16Case([](const std::vector<uint8_t>& le, size_t start) {
    const size_t units = (le.size() - start) / 2;
    const uint8_t* p = le.data() + start;
    const std::vector<uint8_t> expected = ReferenceUtf8(p, units);
    std::vector<uint8_t> got(Utf16Text::MaxUtf8Bytes(units));
    got.resize(Utf16Text::AppendUtf8(p, units, got.data()));
    ASSERT_EQ(got, expected);
    const size_t run = Utf16Text::AsciiRunUnits(p, units);
    ASSERT_EQ(run % 4, 0u);
    ASSERT_LE(run, units);
    for (size_t i = 0; i < run; ++i) ASSERT_TRUE(p[2 * i] < 0x80 && p[2 * i + 1] == 0);
    // A run may stop early only for a reason: if four units remain, at least one of them must be
    // non-ASCII.
    if (units - run >= 4) {
      bool all_ascii = true;
      for (size_t i = run; i < run + 4; ++i) all_ascii &= p[2 * i] < 0x80 && p[2 * i + 1] == 0;
      ASSERT_FALSE(all_ascii);
    }
  });
}

}  // namespace
}  // namespace tabulo
