#include "core/io/double_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/io/biff_values.h"
#include "core/io/errors.h"

namespace tabulo {
namespace {

std::string Format(double v, size_t capacity = 32) {
  uint8_t buf[64];
  int32_t n = -1;
  if (!DoubleText::TryFormatDouble(v, std::span<uint8_t>(buf, capacity), n)) return "<too short>";
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

std::string FormatGeneral(double v) {
  uint8_t buf[64];
  int32_t n = -1;
  if (!DoubleText::TryFormatDoubleGeneral(v, buf, n)) return "<too short>";
  return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Expected texts made by make_format_double_table.py (Python's repr digits
// laid out by the rule), pasted unchanged.
TEST(DoubleTextTest, FormatDoubleTable) {
  struct Case {
    const char* name;
    uint64_t bits;
    const char* text;
  } cases[] = {
      {"0", 0x0000000000000000ULL, "0"},
      {"-0", 0x8000000000000000ULL, "-0"},
      {"1", 0x3FF0000000000000ULL, "1"},
      {"-1.5", 0xBFF8000000000000ULL, "-1.5"},
      {"2.5", 0x4004000000000000ULL, "2.5"},
      {"3", 0x4008000000000000ULL, "3"},
      {"0.5", 0x3FE0000000000000ULL, "0.5"},
      {"-0.5", 0xBFE0000000000000ULL, "-0.5"},
      {"0.125", 0x3FC0000000000000ULL, "0.125"},
      {"0.1", 0x3FB999999999999AULL, "0.1"},
      {"0.3", 0x3FD3333333333333ULL, "0.3"},
      {"1.05", 0x3FF0CCCCCCCCCCCDULL, "1.05"},
      {"4.35", 0x4011666666666666ULL, "4.35"},
      {"45000", 0x40E5F90000000000ULL, "45000"},
      {"1234.5678", 0x40934A456D5CFAADULL, "1234.5678"},
      {"0.1234", 0x3FBF972474538EF3ULL, "0.1234"},
      {"0.12345", 0x3FBF9A6B50B0F27CULL, "0.12345"},
      {"123456.789", 0x40FE240C9FBE76C9ULL, "123456.789"},
      {"999999999.9999", 0x41CDCD64FFFFFCB9ULL, "999999999.9999"},
      {"999999999.99995", 0x41CDCD64FFFFFE5DULL, "999999999.99995"},
      {"999999999.5", 0x41CDCD64FFC00000ULL, "999999999.5"},
      {"-999999999", 0xC1CDCD64FF800000ULL, "-999999999"},
      {"1e9", 0x41CDCD6500000000ULL, "1000000000"},
      {"-1e9", 0xC1CDCD6500000000ULL, "-1000000000"},
      {"123456789.12345", 0x419D6F34547E69ADULL, "123456789.12345"},
      {"0.1+0.2", 0x3FD3333333333334ULL, "0.30000000000000004"},
      {"1/3", 0x3FD5555555555555ULL, "0.3333333333333333"},
      {"-1/3", 0xBFD5555555555555ULL, "-0.3333333333333333"},
      {"1/7", 0x3FC2492492492492ULL, "0.14285714285714285"},
      {"1/24", 0x3FA5555555555555ULL, "0.041666666666666664"},
      {"2^53", 0x4340000000000000ULL, "9007199254740992"},
      {"2^53+2", 0x4340000000000001ULL, "9007199254740994"},
      {"2^63", 0x43E0000000000000ULL, "9.223372036854776E+18"},
      {"123456789012", 0x423CBE991A140000ULL, "123456789012"},
      {"1e15", 0x430C6BF526340000ULL, "1000000000000000"},
      {"1e16", 0x4341C37937E08000ULL, "10000000000000000"},
      {"9.999999999999999e16", 0x4376345785D89FFFULL, "99999999999999980"},
      {"1e17", 0x4376345785D8A000ULL, "1E+17"},
      {"1.5e17", 0x4380A741A4627800ULL, "1.5E+17"},
      {"1e21", 0x444B1AE4D6E2EF50ULL, "1E+21"},
      {"1e23", 0x44B52D02C7E14AF6ULL, "1E+23"},
      {"1e100", 0x54B249AD2594C37DULL, "1E+100"},
      {"12345678901234567890", 0x43E56A95319D63E1ULL, "1.2345678901234567E+19"},
      {"0.001", 0x3F50624DD2F1A9FCULL, "0.001"},
      {"0.001234", 0x3F5437C5692B3CC5ULL, "0.001234"},
      {"0.0001", 0x3F1A36E2EB1C432DULL, "0.0001"},
      {"0.00012345", 0x3F202E4B6CE5DC68ULL, "0.00012345"},
      {"5e-05", 0x3F0A36E2EB1C432DULL, "5E-05"},
      {"1e-05", 0x3EE4F8B588E368F1ULL, "1E-05"},
      {"1.5e-05", 0x3EEF75104D551D69ULL, "1.5E-05"},
      {"-1e-07", 0xBE7AD7F29ABCAF48ULL, "-1E-07"},
      {"1.0000000000000002", 0x3FF0000000000001ULL, "1.0000000000000002"},
      {"DBL_MAX", 0x7FEFFFFFFFFFFFFFULL, "1.7976931348623157E+308"},
      {"-DBL_MAX", 0xFFEFFFFFFFFFFFFFULL, "-1.7976931348623157E+308"},
      {"smallest normal", 0x0010000000000000ULL, "2.2250738585072014E-308"},
      {"smallest subnormal", 0x0000000000000001ULL, "5E-324"},
      {"-subnormal", 0x80002E055C9A3F6CULL, "-2.5E-310"},
      {"NaN", 0x7FF8000000000000ULL, "NaN"},
      {"Infinity", 0x7FF0000000000000ULL, "Infinity"},
      {"-Infinity", 0xFFF0000000000000ULL, "-Infinity"},
      {"0.00009999", 0x3F1A36371EA531A8ULL, "9.999E-05"},
      {"0.99995", 0x3FEFFF972474538FULL, "0.99995"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double v = std::bit_cast<double>(c.bits);
    EXPECT_EQ(Format(v), c.text);
    EXPECT_EQ(FormatGeneral(v), c.text);
    EXPECT_LE(std::string(c.text).size(), size_t{DoubleText::kMaxDoubleTextBytes});
  }
}

TEST(DoubleTextTest, FormatDoubleReportsShortDestination) {
  // 1.7976931348623157E+308 has 23 bytes.
  EXPECT_EQ(Format(1.7976931348623157e308, 16), "<too short>");
  EXPECT_EQ(Format(1.7976931348623157e308, 23), "1.7976931348623157E+308");
  EXPECT_EQ(Format(-1.7976931348623157e-300, 24), "-1.7976931348623157E-300");
  EXPECT_EQ(Format(-1.7976931348623157e-300, 23), "<too short>");
  EXPECT_EQ(Format(12.5, 3), "<too short>");
  EXPECT_EQ(Format(12.5, 4), "12.5");
  EXPECT_EQ(Format(std::nan(""), 2), "<too short>");
  EXPECT_EQ(Format(0.0, 0), "<too short>");
}

TEST(DoubleTextTest, FormatScaled) {
  uint8_t buf[32];
  int32_t n = 0;
  auto text = [&] { return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n)); };
  ASSERT_TRUE(DoubleText::TryFormatScaled(105, 2, buf, n));
  EXPECT_EQ(text(), "1.05");
  ASSERT_TRUE(DoubleText::TryFormatScaled(1, 4, buf, n));
  EXPECT_EQ(text(), "0.0001");
  ASSERT_TRUE(DoubleText::TryFormatScaled(-5, 1, buf, n));
  EXPECT_EQ(text(), "-0.5");
  ASSERT_TRUE(DoubleText::TryFormatScaled(INT64_MIN, 0, buf, n));
  EXPECT_EQ(text(), "-9223372036854775808");
  ASSERT_TRUE(DoubleText::TryFormatScaled(INT64_MIN, 4, buf, n));
  EXPECT_EQ(text(), "-922337203685477.5808");
  EXPECT_FALSE(DoubleText::TryFormatScaled(1, 5, buf, n));
  EXPECT_FALSE(DoubleText::TryFormatScaled(1, -1, buf, n));
  EXPECT_FALSE(DoubleText::TryFormatScaled(12345, 2, std::span<uint8_t>(buf, 5), n));
}

// Random doubles of every kind: the fast path agrees with the general one,
// and strtod reads every text back to the same bits.
TEST(DoubleTextTest, RandomDoublesRoundTripAndPathsAgree) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 200000; ++i) {
    double v;
    switch (i % 4) {
      case 0:
        v = std::bit_cast<double>(rng());
        break;
      case 1:  // spreadsheet amounts: up to four decimals below 10^9
        v = static_cast<double>(static_cast<int64_t>(rng() % 20000000000000ULL) - 10000000000000LL) /
            std::pow(10.0, static_cast<double>(rng() % 5));
        break;
      case 2:  // near the fast-path and layout boundaries
        v = std::pow(10.0, static_cast<double>(static_cast<int>(rng() % 40) - 20)) *
            (1.0 + static_cast<double>(rng() % 1000) / 1000.0);
        break;
      default:
        v = static_cast<double>(static_cast<int64_t>(rng())) / static_cast<double>(1 + rng() % 100000);
        break;
    }
    std::string text = Format(v);
    SCOPED_TRACE(text);
    ASSERT_LE(text.size(), size_t{DoubleText::kMaxDoubleTextBytes});
    ASSERT_EQ(text, FormatGeneral(v));
    if (std::isnan(v)) {
      ASSERT_EQ(text, "NaN");
      continue;
    }
    double back = std::strtod(text.c_str(), nullptr);
    ASSERT_EQ(std::bit_cast<uint64_t>(back), std::bit_cast<uint64_t>(v));
  }
}

// Positional texts of magnitudes from 10^-4 up to 10^15 are the shortest
// round-trip digits in fixed notation, which std::to_chars writes on its
// own: an independent check of both paths. (Higher up, where the spacing of
// doubles passes 1, to_chars keeps the exact integer digits where our text
// pads the shortest digits with zeros.) The values crowd the fast
// path's edges: integers, amounts c / 10^k and their neighbours one step
// away, where four decimals no longer give the value back.
TEST(DoubleTextTest, PositionalTextsEqualShortestFixedDigits) {
  std::mt19937_64 rng(29);
  auto shortest_fixed = [](double v) {
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
  };
  for (int i = 0; i < 300000; ++i) {
    double v;
    switch (i % 5) {
      case 0:  // integers up to and just past the fast path's bound
        v = static_cast<double>(rng() % 2000000001ULL);
        break;
      case 1:  // amounts with k decimals below 10^9
        v = static_cast<double>(rng() % 10000000000000ULL) /
            std::pow(10.0, static_cast<double>(rng() % 5));
        break;
      case 2: {  // an amount's neighbour
        const double a = static_cast<double>(rng() % 100000000ULL) /
                         std::pow(10.0, static_cast<double>(rng() % 5));
        v = std::nextafter(a, (rng() & 1) ? 2e9 : 0.0);
        break;
      }
      case 3:  // small magnitudes near 10^-4 and one
        v = std::pow(10.0, -4.0 + static_cast<double>(rng() % 4000) / 1000.0);
        break;
      default:  // anything positional
        v = std::pow(10.0, -4.0 + static_cast<double>(rng() % 19000) / 1000.0);
        break;
    }
    if (v < 1e-4 || v >= 1e15) continue;
    if (rng() & 1) v = -v;
    SCOPED_TRACE(shortest_fixed(v));
    ASSERT_EQ(Format(v), shortest_fixed(v));
    ASSERT_EQ(Format(v, DoubleText::kMaxDoubleTextBytes), shortest_fixed(v));
  }
}

// Values from 1 to 10^9 with a fraction that four decimals do not give
// back take the exact shortest-digits search, which must give to_chars's
// text: arbitrary mantissas at every exponent, products like a sheet's
// r x 1.5e-3, amounts a few steps off c / 10^k for every k (where the
// fewest digits are fewest by a little, and several k are tested), binary
// fractions whose decimals end in 5 (ties between two nearest integers),
// and the first and last doubles past 1 and below 10^9.
TEST(DoubleTextTest, FractionsBelowTenToTheNineEqualTheGeneralText) {
  std::mt19937_64 rng(41);
  std::vector<double> values = {std::nextafter(1.0, 2.0), std::nextafter(1e9, 0.0),
                                std::nextafter(2.0, 0.0), 1.0 + 0x1p-17, 1.0 + 0x1p-14,
                                123456789.5 + 0x1p-3, 0.1 + 0.2 + 1};
  for (int e = 0; e < 30; ++e) {
    for (int i = 0; i < 4000; ++i) {
      const uint64_t mantissa = rng() & ((uint64_t{1} << 52) - 1);
      values.push_back(std::bit_cast<double>((static_cast<uint64_t>(1023 + e) << 52) | mantissa));
    }
  }
  for (int r = 0; r < 400000; r += 3) values.push_back(r * 1.5e-3 + 1);
  for (int k = 1; k <= 16; ++k) {
    for (int i = 0; i < 3000; ++i) {
      const double a = std::floor(static_cast<double>(rng() % 1000000000) / std::pow(10.0, k % 9)) +
                       static_cast<double>(rng() % 10000) / std::pow(10.0, k % 5 + 1);
      double v = a;
      for (int step = static_cast<int>(rng() % 4); step > 0; --step) v = std::nextafter(v, (i & 1) ? 2e9 : 0.0);
      values.push_back(v);
    }
  }
  for (int j = 1; j <= 30; ++j) {
    for (int i = 0; i < 500; ++i) {
      values.push_back(static_cast<double>(1 + rng() % 100000) + std::ldexp(static_cast<double>(rng() % 64 | 1), -j));
    }
  }
  for (double v : values) {
    if (!(v >= 1 && v < 1e9) || v == std::floor(v)) continue;
    for (double signed_v : {v, -v}) {
      const std::string text = Format(signed_v);
      SCOPED_TRACE(text);
      ASSERT_EQ(text, FormatGeneral(signed_v));
      ASSERT_EQ(Format(signed_v, DoubleText::kMaxDoubleTextBytes), text);
      ASSERT_EQ(std::bit_cast<uint64_t>(std::strtod(text.c_str(), nullptr)), std::bit_cast<uint64_t>(signed_v));
    }
  }
}

// Every four-decimal tail behind integer parts of each digit count: the
// trailing zeros the fast path drops, the digits it keeps, and the ninth
// integer digit it writes apart, against to_chars.
TEST(DoubleTextTest, EveryFourDecimalTailEqualsShortestFixedDigits) {
  const int64_t integers[] = {0, 7, 98, 999, 4096, 99999, 100000, 8765432, 99999999, 100000000, 999999999};
  for (int64_t integer : integers) {
    for (int64_t frac = 0; frac < 10000; ++frac) {
      const double v = static_cast<double>(integer * 10000 + frac) / 1e4;
      if (v == 0) continue;
      for (double signed_v : {v, -v}) {
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof buf, signed_v, std::chars_format::fixed);
        ASSERT_EQ(Format(signed_v), std::string(buf, r.ptr));
      }
    }
  }
}

// The fast path counts an integer part's digits from the value's exponent:
// integers and amounts on each side of every power of two and of ten below
// 10^9, where the bit length or the digit count steps, against to_chars.
TEST(DoubleTextTest, DigitCountsAtEveryPowerOfTwoAndTen) {
  std::vector<int64_t> edges;
  for (int64_t p = 1; p < 1000000000; p *= 2) edges.push_back(p);
  for (int64_t p = 1; p < 1000000000; p *= 10) edges.push_back(p);
  for (int64_t edge : edges) {
    for (int64_t integer = std::max<int64_t>(0, edge - 1); integer <= edge + 1 && integer < 1000000000; ++integer) {
      for (double tail : {0.0, 0.5, 0.0625, 0.9999}) {
        const double v = static_cast<double>(integer) + tail;
        if (v == 0) continue;
        for (double signed_v : {v, -v}) {
          char buf[64];
          const auto r = std::to_chars(buf, buf + sizeof buf, signed_v, std::chars_format::fixed);
          ASSERT_EQ(Format(signed_v), std::string(buf, r.ptr));
        }
      }
    }
  }
}

// Zero and the integers from 10^9 to 2^53, which skip the digit search,
// against the general path and against std::to_chars' fixed digits (exact
// integer digits, an independent check): every power of two and ten up
// there with its neighbours, 2^53 and above (the general path again), and
// random integers of every length.
TEST(DoubleTextTest, LargeIntegersEqualTheGeneralText) {
  std::vector<double> values = {0.0, -0.0, 1e9, 999999999.0, 1e15, 1e16, 9007199254740991.0,
                                9007199254740992.0, 9007199254740994.0, 18014398509481984.0, 1e17};
  for (int64_t p = 1; p <= (int64_t{1} << 55); p *= 2) {
    for (int64_t d = -2; d <= 2; ++d) values.push_back(static_cast<double>(p + d));
  }
  for (int64_t p = 1; p <= 100000000000000000; p *= 10) {
    for (int64_t d = -2; d <= 2; ++d) values.push_back(static_cast<double>(p + d));
  }
  std::mt19937_64 rng(53);
  for (int i = 0; i < 200000; ++i) {
    const int bits = 1 + static_cast<int>(rng() % 53);
    const uint64_t v = rng() >> (64 - bits);
    values.push_back(static_cast<double>(v));
    // Near-integers one step off, which must not take the integer path.
    values.push_back(std::nextafter(static_cast<double>(v), 0.0));
  }
  for (double v : values) {
    for (double signed_v : {v, -v}) {
      const std::string text = Format(signed_v);
      SCOPED_TRACE(text);
      ASSERT_EQ(text, FormatGeneral(signed_v));
      if (std::fabs(signed_v) < 9007199254740992.0 && std::trunc(signed_v) == signed_v) {
        char buf[64];
        const auto r = std::to_chars(buf, buf + sizeof buf, signed_v, std::chars_format::fixed);
        ASSERT_EQ(text, std::string(buf, r.ptr));
      }
    }
  }
}

// The vector digit split against the portable one it replaces on x86-64:
// every value below 10^6 (where the leading zeros vary), a stride through
// the rest of 10^8 and each power of ten's neighbours.
TEST(DoubleTextTest, EightDigitsEqualsItsPortableTwin) {
  auto check = [](uint32_t v) {
    ASSERT_EQ(double_text_detail::EightDigits(v), double_text_detail::EightDigitsScalar(v)) << v;
  };
  for (uint32_t v = 0; v < 1000000; ++v) check(v);
  for (uint32_t v = 1000000; v < 100000000; v += 97) check(v);
  for (uint32_t p = 10; p <= 100000000; p *= 10) {
    check(p - 1);
    if (p < 100000000) check(p);
  }
  char digits[9] = {};
  const uint64_t word = double_text_detail::EightDigits(12345678);
  std::memcpy(digits, &word, 8);
  if constexpr (std::endian::native == std::endian::little) {
    EXPECT_STREQ(digits, "12345678");
  }
}

// An RK's own text equals the text of its decoded value, for every form:
// integers and hundredths at the 30-bit ends, around powers of two and ten
// and at random, and the double forms, which take the decoded road.
TEST(DoubleTextTest, RkTextEqualsTheDecodedValuesText) {
  auto check = [](uint32_t raw) {
    uint8_t rk[64];
    uint8_t decoded[64];
    const int32_t n = DoubleText::FormatRkInto(raw, rk);
    const int32_t m = DoubleText::FormatInto(RkNumber::Decode(raw), decoded);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(rk), static_cast<size_t>(n)),
              std::string(reinterpret_cast<char*>(decoded), static_cast<size_t>(m)))
        << "raw 0x" << std::hex << raw;
  };
  auto integer = [](int32_t i, bool hundredths) {
    return (static_cast<uint32_t>(i) << 2) | 2u | (hundredths ? 1u : 0u);
  };
  std::vector<int32_t> values = {0, 1, -1, 99, 100, 101, -100, 536870911, -536870912, 536870900};
  for (int32_t p = 1; p < (1 << 29); p *= 2) values.insert(values.end(), {p - 1, p, p + 1, -p});
  for (int32_t p = 10; p < (1 << 29); p *= 10) values.insert(values.end(), {p - 1, p, -p + 1});
  for (int32_t i = -20000; i <= 20000; ++i) values.push_back(i);
  std::mt19937 rng(7);
  for (int k = 0; k < 200000; ++k) values.push_back(static_cast<int32_t>(rng()) >> 2);
  for (int32_t i : values) {
    check(integer(i, false));
    check(integer(i, true));
  }
  // The double forms: the high word of a double, plain or divided by 100.
  for (double d : {0.0, -0.0, 1.5, -2.25, 1e300, 0.1, 123456.5}) {
    const uint32_t high = static_cast<uint32_t>(std::bit_cast<uint64_t>(d) >> 32) & ~3u;
    check(high);
    check(high | 1u);
  }
  for (int k = 0; k < 100000; ++k) check(static_cast<uint32_t>(rng()) & ~2u);
}

// The fast path writes in place only into room for its longest text; a
// shorter destination gets the same text or a refusal, never a partial one.
TEST(DoubleTextTest, FastPathIntoShortDestinations) {
  const double values[] = {7, -7, 12.5, -999999999.9999, 999999999, 0.0001, -0.25, 123456.78};
  for (double v : values) {
    const std::string full = Format(v);
    for (size_t capacity = 0; capacity <= 16; ++capacity) {
      SCOPED_TRACE(full + " into " + std::to_string(capacity));
      EXPECT_EQ(Format(v, capacity), capacity >= full.size() ? full : "<too short>");
    }
  }
}

TEST(CellReferenceTest, ColumnLettersTable) {
  struct Case {
    int32_t column;
    const char* letters;
  } cases[] = {{0, "A"},    {25, "Z"},    {26, "AA"},   {51, "AZ"},    {52, "BA"},
               {701, "ZZ"}, {702, "AAA"}, {727, "AAZ"}, {1377, "AZZ"}, {1378, "BAA"},
               {16383, "XFD"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.column);
    uint8_t buf[3];
    int32_t n = CellReference::WriteColumnLetters(buf, c.column);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n)), c.letters);
  }
}

TEST(CellReferenceTest, ColumnOutsideTheSheetFails) {
  struct Case {
    int32_t column;
    const char* message;
  } cases[] = {{16384, "Columns limit exceeded: 16385 exceeds 16384."},
               {-1, "Columns limit exceeded: 0 exceeds 16384."},
               {INT32_MIN, "Columns limit exceeded: -2147483647 exceeds 16384."}};
  for (const auto& c : cases) {
    uint8_t buf[3];
    try {
      (void)CellReference::WriteColumnLetters(buf, c.column);
      ADD_FAILURE() << "no failure for " << c.column;
    } catch (const ExcelLimitExceededException& e) {
      EXPECT_EQ(e.LimitName(), "Columns");
      EXPECT_EQ(e.Limit(), 16384);
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  uint8_t two[2];
  EXPECT_THROW((void)CellReference::WriteColumnLetters(two, 702), ArgumentOutOfRangeError);
  EXPECT_EQ(CellReference::WriteColumnLetters(two, 701), 2);
}

}  // namespace
}  // namespace tabulo
