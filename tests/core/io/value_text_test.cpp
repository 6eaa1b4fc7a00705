/*
 * Checks the ISO date-time parser, the decimal fast path and the date format classifier. Fixed
 * cases cover each of them, and the two parsers also face generated input judged independently: by
 * a second implementation, by the round trip through std::to_chars, or by std::from_chars. For
 * numbers, false means only that the fast path declined the text, so the random number tests skip
 * such texts and judge just the values it does return. The generators use fixed seeds, so a
 * failing text turns up again on the next run.
 */
#include "core/io/value_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace tabulo {
namespace {

// The length is passed explicitly, so the parser works on the view's bytes and needs no
// terminator.
bool ParseIso(std::string_view s, int64_t& ticks) {
  return IsoDateTime::TryParse(reinterpret_cast<const uint8_t*>(s.data()), s.size(), ticks);
}

// Expected ticks from Python's datetime (an independent calendar):
// ((date.toordinal() - 1) * 86400 + seconds) * 10**7 + fraction ticks.
TEST(IsoDateTimeTest, AcceptedShapes) {
  // A tick is 100 ns, counted from 0001-01-01. For example, 2000-02-29 is 730178 days after it,
  // and 730178 * 864000000000 gives 630873792000000000. A short fraction is scaled to seven
  // digits, so ".1234" adds 1234000 ticks.
  struct Case {
    const char* text;
    int64_t ticks;
  } cases[] = {
      {"2024-02-29", 638447616000000000},
      {"2024-02-29T23:59:59.9999999", 638448479999999999},
      {"2024-02-29 23:59:59.9999999", 638448479999999999},
      {"0001-01-01", 0},
      {"0001-01-01T00:00:00", 0},
      {"9999-12-31T23:59:59.9999999", 3155378975999999999},
      {"1900-03-01T12:30:15.1234", 599317506151234000},
      {"2000-02-29", 630873792000000000},
      {"2000-02-29T00:00:00.0", 630873792000000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at a value no case expects, so the cases whose answer is 0 show that the parser
    // really stored it.
    int64_t ticks = -1;
    EXPECT_TRUE(ParseIso(c.text, ticks));
    EXPECT_EQ(ticks, c.ticks);
  }
}

TEST(IsoDateTimeTest, RejectedShapes) {
  // Near misses of the accepted shapes: days the month lacks (1900 is no leap year, while 2000
  // above is), fields out of range, missing digits or seconds, an eighth fraction digit, wrong
  // separators and trailing bytes.
  const char* cases[] = {
      "2023-02-29", "1900-02-29", "2024-13-01", "2024-00-10", "0000-01-01", "2024-1-01",
      "2024-04-31", "2024-02-29T24:00:00", "2024-02-29T10:60:00", "2024-02-29T10:00:60",
      "2024-02-29T10:00:00Z", "2024-02-29T10:00:00.", "2024-02-29T10:00:00.12345678",
      "2024-02-29T10:00", "2024-02-29t10:00:00", "2024-02-29X10:00:00", "2024/02/29",
      "+024-02-29", "2024-02-2a", "2024-02-29T10:00:00,5", "2024-02-29T10:00:0a", "", "2024-02-2",
      "2024-02-29 ", "2024-02-29T10:00:00.5x", "2024-02-29T1:00:00",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    // A rejected text must leave 0 behind, not the caller's old value; 42 makes an untouched
    // output visible.
    int64_t ticks = 42;
    EXPECT_FALSE(ParseIso(c, ticks));
    EXPECT_EQ(ticks, 0);
  }
}

// The 27-byte word path against the byte path: valid texts and every
// single-byte change of them (each position, bytes around the digit and
// separator ranges), so each check of the word path is crossed.
TEST(IsoDateTimeTest, WordPathEqualsBytePath) {
  // Each base is 27 bytes long, the only length the word path is given here. The last one names a
  // day that does not exist, so a single change can also turn a rejected text into a valid one, as
  // when the year becomes 2020.
  const std::string bases[] = {"2024-02-29T23:59:59.9999999", "0001-01-01 00:00:00.0000000",
                               "9999-12-31T23:59:59.9999999", "1900-02-28 12:34:56.0102030",
                               "2023-02-29T10:00:00.0000000"};
  // '/' and ':' are the neighbours of the digit range. The last two values are 0xB0, which is '0'
  // with its high bit set, and 0x09, which is the value of '9' without its ASCII offset.
  const uint8_t probes[] = {0x00, '/', '0', '1', '2', '3', '5', '9', ':', ';', '-', '.', ' ',
                            'T', 't', 0x7F, 0x80, 0xF9, 0xFA, 0xFF, '0' + 0x80, '9' - 0x30};
  int checked = 0;
  for (const std::string& base : bases) {
    for (size_t pos = 0; pos < base.size(); ++pos) {
      for (uint8_t probe : probes) {
        std::string s = base;
        s[pos] = static_cast<char>(probe);
        const auto* p = reinterpret_cast<const uint8_t*>(s.data());
        // The outputs are compared even when both paths reject the text, so they must agree on
        // what a failure stores as well.
        int64_t a = -1, b = -1;
        bool ok_word = IsoDateTime::TryParse27(p, s.size(), a);
        bool ok_byte = IsoDateTime::TryParseScalar(p, s.size(), b);
        ASSERT_EQ(ok_word, ok_byte) << s;
        ASSERT_EQ(a, b) << s;
        ++checked;
      }
    }
  }
  std::mt19937 rng(8);
  for (int i = 0; i < 20000; ++i) {
    std::string s = bases[rng() % std::size(bases)];
    // Up to three bytes change at once, since positions may repeat. This reaches combinations of
    // errors that the single-byte loop cannot.
    for (int k = 0; k < 3; ++k) s[rng() % s.size()] = static_cast<char>(rng() % 256);
    const auto* p = reinterpret_cast<const uint8_t*>(s.data());
    int64_t a = -1, b = -1;
    ASSERT_EQ(IsoDateTime::TryParse27(p, s.size(), a), IsoDateTime::TryParseScalar(p, s.size(), b)) << s;
    ASSERT_EQ(a, b);
  }
  // Guards against the loops passing without comparing anything; the tables above give 5 * 27 * 22
  // = 2970 comparisons.
  EXPECT_GT(checked, 0);
}

// `cap` limits the significant digits the caller accepts.
bool Parse(std::string_view s, int32_t cap, double& v) { return NumberText::TryParseDecimal(s, cap, v); }

TEST(NumberTextTest, TryParseDecimalTable) {
  // `fast` is false both for malformed text and for valid numbers the fast path leaves alone, such
  // as "1e65"; `value` is ignored then. Leading zeros do not use up the cap, but trailing ones do,
  // so "1.0000000000000000000" counts 20 digits and is declined.
  struct Case {
    const char* text;
    int32_t cap;
    bool fast;
    double value;
  } cases[] = {
      {"1.5", 19, true, 1.5},
      {"-0", 19, true, -0.0},
      {"+7", 19, true, 7.0},
      {"0.1", 15, true, 0.1},
      {"123456789012345", 15, true, 123456789012345.0},
      {"-2.5e-3", 19, true, -0.0025},
      {"1E+2", 19, true, 100.0},
      {"1.", 19, true, 1.0},
      {".5", 19, true, 0.5},
      {"0000000000000000000001", 19, true, 1.0},  // 22 digits, 1 significant
      {"1e23", 19, true, 1e23},
      {"9007199254740993", 19, true, 9007199254740992.0},
      {"1.7976931348623157e308", 19, false, 0},  // power beyond 10^64
      {"1e400", 19, false, 0},
      {"1e-400", 19, false, 0},
      {"1e1000", 19, false, 0},
      {"12,5", 19, false, 0},
      {" 1", 19, false, 0},
      {"1 ", 19, false, 0},
      {"", 19, false, 0},
      {"-", 19, false, 0},
      {".", 19, false, 0},
      {"e5", 19, false, 0},
      {"1e", 19, false, 0},
      {"1e+", 19, false, 0},
      {"1x", 19, false, 0},
      {"--1", 19, false, 0},
      {"Infinity", 19, false, 0},
      {"NaN", 19, false, 0},
      {"1.0000000000000000000", 19, false, 0},   // 20 significant digits
      {"0.1234567890123456", 15, false, 0},      // 16 significant digits
      {"0.123456789012345", 15, true, 0.123456789012345},
      {"1234567890123456789", 19, true, 1234567890123456789.0},
      {"12345678901234567890", 25, false, 0},    // cap taken as 19
      {"1e-64", 19, true, 1e-64},
      {"1e-65", 19, false, 0},
      {"1e64", 19, true, 1e64},
      {"1e65", 19, false, 0},
      {"4.9406564584124654e-324", 19, false, 0},  // subnormal
      {"2.2250738585072014e-308", 19, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    double v = 12345;
    bool fast = Parse(c.text, c.cap, v);
    ASSERT_EQ(fast, c.fast);
    if (fast) {
      // Comparing bits tells -0.0 from 0.0, which == would not. It also pins the rounding:
      // 9007199254740993 is 2^53 + 1, halfway between two doubles, and goes to the even one,
      // 9007199254740992.
      EXPECT_EQ(std::bit_cast<uint64_t>(v), std::bit_cast<uint64_t>(c.value)) << v;
    }
  }
}

TEST(NumberTextTest, PiecesTable) {
  // Counting starts at the first nonzero digit and ignores the point, so "0.00120" has the three
  // digits 1, 2 and 0, and "0.0" has none.
  auto count = [](std::string_view s) {
    return NumberText::CountSignificantDigits(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  };
  EXPECT_EQ(count("000123"), 3);
  EXPECT_EQ(count("0.00120"), 3);
  EXPECT_EQ(count("100"), 3);
  EXPECT_EQ(count("0.0"), 0);
  EXPECT_EQ(count("12.34"), 4);
  // Takes the text after the 'e': one optional sign, then digits, with a magnitude of 1000 already
  // refused.
  auto exponent = [](std::string_view s, int32_t& e) {
    return NumberText::TryParseExponent(reinterpret_cast<const uint8_t*>(s.data()), s.size(), e);
  };
  int32_t e = 0;
  EXPECT_TRUE(exponent("+12", e));
  EXPECT_EQ(e, 12);
  EXPECT_TRUE(exponent("-999", e));
  EXPECT_EQ(e, -999);
  EXPECT_TRUE(exponent("007", e));
  EXPECT_EQ(e, 7);
  EXPECT_FALSE(exponent("", e));
  EXPECT_FALSE(exponent("+", e));
  EXPECT_FALSE(exponent("1000", e));
  EXPECT_FALSE(exponent("1a", e));
  EXPECT_FALSE(exponent("+-1", e));
  double v = 0;
  EXPECT_TRUE(NumberText::TryComposeDouble(1, 23, false, v));
  EXPECT_EQ(v, 1e23);
  EXPECT_TRUE(NumberText::TryComposeDouble(9007199254740993ULL, 0, false, v));
  EXPECT_EQ(v, 9007199254740992.0);
  EXPECT_TRUE(NumberText::TryComposeDouble(0, 5, true, v));
  // A zero mantissa must keep its sign, and -0.0 == 0 holds, so the sign bit is checked
  // separately.
  EXPECT_TRUE(std::signbit(v) && v == 0);
  EXPECT_FALSE(NumberText::TryComposeDouble(1, 65, false, v));
  EXPECT_FALSE(NumberText::TryComposeDouble(1, -65, false, v));
  // This is the largest finite double, so the value itself would fit; it is declined because the
  // power 292 lies beyond 64.
  EXPECT_TRUE(NumberText::TryComposeDouble(17976931348623157ULL, 292, false, v) == false);
}

// A fast result is always the correctly rounded value: compare against
// std::from_chars on shortest texts of random doubles, all bit patterns and
// a log-uniform spread where most texts take the fast paths.
TEST(NumberTextTest, RandomShortestDoublesAreExactOrDeclined) {
  std::mt19937_64 rng(2024);
  // Counts only the odd rounds, about half of kCount; the final check wants more than 40000 of
  // those 50000 to be fast.
  int fast_spread = 0;
  constexpr int kCount = 100000;
  for (int i = 0; i < kCount; ++i) {
    double d;
    bool spread = i % 2 == 1;
    if (spread) {
      std::uniform_real_distribution<double> exp10(-60.0, 60.0);
      d = std::pow(10.0, exp10(rng)) * ((rng() & 1) ? -1 : 1);
    } else {
      d = std::bit_cast<double>(rng());
      // Infinities and NaNs would be written as words rather than digits.
      if (!std::isfinite(d)) continue;
    }
    char buf[64];
    // Without a precision, std::to_chars writes the shortest text that reads back as exactly `d`.
    // A correctly rounded parse must therefore return the bits of `d`, and no second parser is
    // needed.
    auto res = std::to_chars(buf, buf + sizeof buf, d);
    std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
    SCOPED_TRACE(std::string(text));
    double v = 0;
    if (Parse(text, 19, v)) {
      ASSERT_EQ(std::bit_cast<uint64_t>(v), std::bit_cast<uint64_t>(d));
      if (spread) ++fast_spread;
    }
    // The same digits in plain positional form where that is short.
    if (std::fabs(d) >= 1e-20 && std::fabs(d) < 1e20) {
      // Overwrites `buf`, so `text` must not be used from here on; the trace above holds its own
      // copy. The limits on `d` keep the positional text well within 64 bytes.
      auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
      std::string_view ftext(buf, static_cast<size_t>(fixed.ptr - buf));
      if (Parse(ftext, 19, v)) {
        ASSERT_EQ(std::bit_cast<uint64_t>(v), std::bit_cast<uint64_t>(d));
      }
    }
  }
  // Most of the spread takes a fast path; texts below about 1e-47 with 17
  // digits need a power under 10^-64 and are declined by design.
  EXPECT_GT(fast_spread, kCount / 2 * 80 / 100);
}

// Random digit strings (not shortest forms): long mantissas, halfway-ish
// values and many fraction digits.
TEST(NumberTextTest, RandomDigitStringsMatchFromChars) {
  std::mt19937_64 rng(99);
  for (int i = 0; i < 100000; ++i) {
    std::string s;
    // std::from_chars accepts a leading minus but no plus, so a plus is never generated.
    if (rng() & 1) s += '-';
    int int_digits = static_cast<int>(rng() % 20);
    int frac_digits = static_cast<int>(rng() % 20);
    for (int k = 0; k < int_digits; ++k) s += static_cast<char>('0' + rng() % 10);
    // When both counts are 0 the mantissa is a lone ".", which the parser has to decline;
    // accepting it would fail the from_chars checks below.
    if (frac_digits > 0 || int_digits == 0) {
      s += '.';
      for (int k = 0; k < frac_digits; ++k) s += static_cast<char>('0' + rng() % 10);
    }
    if (rng() % 3 == 0) {
      char exp[8];
      // Exponents run from -50 to 49. std::to_chars adds no terminator, so the text is appended up
      // to `r.ptr`.
      auto r = std::to_chars(exp, exp + sizeof exp, static_cast<int>(rng() % 100) - 50);
      s.push_back('e');
      s.append(exp, r.ptr);
    }
    SCOPED_TRACE(s);
    double v = 0;
    if (!Parse(s, 19, v)) continue;
    double expected = 0;
    auto r = std::from_chars(s.data(), s.data() + s.size(), expected);
    // The reference must accept the whole text too, which catches a fast path that takes something
    // std::from_chars would refuse or read only in part.
    ASSERT_EQ(r.ec, std::errc());
    ASSERT_EQ(r.ptr, s.data() + s.size());
    ASSERT_EQ(std::bit_cast<uint64_t>(v), std::bit_cast<uint64_t>(expected));
  }
}

TEST(DateFormatsTest, BuiltInIds) {
  // The ids come in pairs, such as 14 and 22 or 27 and 36; the ids expected to fail below lie
  // directly outside each pair, with 0 and -1 added.
  for (int id : {14, 22, 27, 36, 45, 47, 50, 58, 71, 81}) EXPECT_TRUE(DateFormats::IsBuiltInDateFormat(id)) << id;
  for (int id : {0, 13, 23, 26, 37, 44, 48, 49, 59, 70, 82, -1}) {
    EXPECT_FALSE(DateFormats::IsBuiltInDateFormat(id)) << id;
  }
}

TEST(DateFormatsTest, FormatCodes) {
  // Letters in quotes, in brackets such as [Red], or after a backslash do not make a date. An
  // unclosed quote or bracket hides the rest of the code, while a closed one ends its effect, so
  // the s in 0"x"s counts.
  struct Case {
    const char* code;
    bool date;
  } cases[] = {
      {"yyyy-mm-dd", true},
      {"h:mm AM/PM", true},
      {"[h]:mm", true},
      {"[$-409]mmm", true},
      {"DD/MM/YYYY", true},
      {"0.00", false},
      {"[Red]0", false},
      {"\\d0", false},
      {"\"yyyy\"0", false},
      {"General", false},
      {"\"unclosed d", false},
      {"[unclosed d", false},
      {"0\"x\"s", true},
      {"\\", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    std::string_view utf8(c.code);
    // Widening byte by byte is a correct conversion only because the codes are all ASCII. Both
    // overloads must give the same answer.
    std::u16string utf16(utf8.begin(), utf8.end());
    EXPECT_EQ(DateFormats::IsDateFormatString(utf8), c.date);
    EXPECT_EQ(DateFormats::IsDateFormatString(std::u16string_view(utf16)), c.date);
  }
}

}  // namespace
}  // namespace tabulo
