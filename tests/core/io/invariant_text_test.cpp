// The general invariant number and date-time parsers: their grammar, their
// range handling, and agreement with std::from_chars and the ISO parser,
// which serve as the independent references.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "core/io/value_text.h"

namespace tabulo {
namespace {

// Expected value both for texts past the range of double and for the spelled-out infinities; a
// negative row uses its negation.
constexpr double kInf = std::numeric_limits<double>::infinity();

// The ticks of an ISO text, by the separately tested ISO parser.
int64_t Iso(std::string_view text) {
  // Uses a non-fatal check because gtest's fatal assertions need a function returning void. A text
  // the ISO parser refuses is therefore reported here, and the caller still goes on to compare
  // with whatever ticks holds.
  int64_t ticks = -1;
  EXPECT_TRUE(IsoDateTime::TryParse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), ticks))
      << text;
  return ticks;
}

// Each row parses one text under its own style flags. Rows with style 0 pin what is accepted with
// neither flag: signs, surrounding white space, fractions and exponents. The same text can appear
// twice, as "1,234.5" does, to show that the flag alone decides.
TEST(InvariantNumberTest, DoubleGrammar) {
  constexpr uint32_t kAll = InvariantNumber::kAllowThousands | InvariantNumber::kAllowNamedValues;
  // The value is compared for refused rows too, which is why they carry 0: a refusal has to leave
  // zero in the output, not the caller's old value.
  struct Case {
    const char* text;
    uint32_t style;
    bool ok;
    double value;
  } cases[] = {
      {"1,234.5", kAll, true, 1234.5},
      {"12,345,678", kAll, true, 12345678},
      {"-1,000", kAll, true, -1000},
      {"1,234.5", 0, false, 0},          // groups need the style
      {"12,5", kAll, false, 0},          // a decimal comma is not a group
      {"1,2345", kAll, false, 0},
      {"1234,567", kAll, false, 0},      // a first group of four
      {",123", kAll, false, 0},
      {"1,234,", kAll, false, 0},
      {"1,,234", kAll, false, 0},
      {"1.234,5", kAll, false, 0},       // no groups in the fraction
      {"  -12\t", 0, true, -12},
      {"\n+1.5e3 ", 0, true, 1500},
      {"1.", 0, true, 1},
      {".5", 0, true, 0.5},
      {"-.5E-1", 0, true, -0.05},
      {".", 0, false, 0},
      {"e5", 0, false, 0},
      {"1e", 0, false, 0},
      {"1e+", 0, false, 0},
      {"1e5.5", 0, false, 0},
      {"--1", 0, false, 0},
      {"+-1", 0, false, 0},
      {"1 000", kAll, false, 0},
      {"0x10", kAll, false, 0},
      {"", kAll, false, 0},
      {"   ", kAll, false, 0},
      {"1e400", 0, true, kInf},          // past the range: an infinity
      {"-1e400", 0, true, -kInf},
      {"1e-400", 0, true, 0.0},          // below it: a zero
      {"0.0000001e-320", 0, true, 0.0},
      {"123456789e99999999999", 0, true, kInf},  // the exponent saturates
      {"4.9e-324", 0, true, 4.9e-324},   // subnormals are kept
      {"NaN", kAll, true, std::numeric_limits<double>::quiet_NaN()},
      {" nan ", kAll, true, std::numeric_limits<double>::quiet_NaN()},
      {"-NaN", kAll, false, 0},
      {"Infinity", kAll, true, kInf},
      {"-infinity", kAll, true, -kInf},
      {"+Infinity", kAll, true, kInf},
      {"Infinity", 0, false, 0},
      {"inf", kAll, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Starts at -1, which no refused row expects, so a parser that returned false without writing
    // its output would fail the comparison with 0.
    double v = -1;
    ASSERT_EQ(InvariantNumber::TryParseDouble(c.text, c.style, v), c.ok);
    // NaN compares unequal to itself, and its sign and payload bits are not part of what is
    // promised, so only its being a NaN is checked.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(v));
    } else {
      // Comparing bits instead of values tells 0.0 from -0.0, which == treats as equal. "1e-400"
      // must therefore give a positive zero, and "4.9e-324" exactly the smallest subnormal.
      EXPECT_EQ(std::bit_cast<uint64_t>(v), std::bit_cast<uint64_t>(c.value)) << v;
    }
  }
  // Underflow keeps the sign: "-1e-400" becomes -0.0. The variable starts as a positive zero, so
  // the sign bit can only come from the parser.
  double neg = 0;
  ASSERT_TRUE(InvariantNumber::TryParseDouble("-1e-400", 0, neg));
  EXPECT_TRUE(std::signbit(neg) && neg == 0);
}

// Checks rounding where the digits far exceed what a 64-bit integer holds. std::from_chars gives
// the correctly rounded reference, so equality is exact and an error of one unit in the last place
// fails.
TEST(InvariantNumberTest, LongTextsRoundLikeFromChars) {
  // Digits well past 19 and grouped texts past the stack buffer.
  std::string grouped = "1";
  // The same number without commas. It has 1 + 100 * 3 = 301 integer digits, about 1.007e300,
  // which stays below the double maximum of about 1.8e308; many more rounds of the loop would turn
  // the comparison into one of infinities.
  std::string plain = "1";
  for (int i = 0; i < 100; ++i) {
    // The zeros matter: every group after the first needs exactly three digits, so ",7" would be
    // refused.
    grouped += ",007";
    plain += "007";
  }
  grouped += ".25";
  plain += ".25";
  std::string digits = "0.";
  // Since 7 and 10 share no factor, the digits run through 0 7 4 1 8 5 2 9 6 3 and repeat, giving
  // 400 fraction digits without a long run of one digit.
  for (int i = 0; i < 400; ++i) digits += static_cast<char>('0' + (i * 7) % 10);
  for (const std::string& text : {plain, digits, std::string("123456789012345678901234567890")}) {
    double expected = 0;
    std::from_chars(text.data(), text.data() + text.size(), expected);
    double v = 0;
    // Thousands are allowed although these texts hold no comma, so the flag must not change how an
    // ungrouped number is read.
    ASSERT_TRUE(InvariantNumber::TryParseDouble(text, InvariantNumber::kAllowThousands, v));
    EXPECT_EQ(v, expected);
  }
  // std::from_chars stops at a comma, so the reference for the grouped text comes from its
  // comma-free twin. Both must round to the same double.
  double expected = 0;
  std::from_chars(plain.data(), plain.data() + plain.size(), expected);
  double v = 0;
  ASSERT_TRUE(InvariantNumber::TryParseDouble(grouped, InvariantNumber::kAllowThousands, v));
  EXPECT_EQ(v, expected);
}

// There is no style argument here: groups, fractions and exponents are refused outright, even
// "1.0" with its whole value. Overflow is refused as well, whereas the double parser answers it
// with an infinity. The minimum has a magnitude one above the maximum, so it cannot be built as a
// positive int64_t and then negated.
TEST(InvariantNumberTest, Int64Grammar) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"42", true, 42},
      {" +42 ", true, 42},
      {"\t-7\r\n", true, -7},
      {"00012", true, 12},
      {"-0", true, 0},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999", false, 0},
      {"1.0", false, 0},
      {"1,000", false, 0},
      {"1e3", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"+ 1", false, 0},
      {"1 2", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // As with doubles, the -1 shows that a refusal writes 0.
    int64_t v = -1;
    ASSERT_EQ(InvariantNumber::TryParseInt64(c.text, v), c.ok);
    EXPECT_EQ(v, c.value);
  }
}

// Each accepted text is paired with an ISO spelling of the same wall-clock value, so the table
// needs no raw tick numbers. A text with only a time is placed on 0001-01-01.
TEST(InvariantDateTimeTest, Forms) {
  struct Case {
    const char* text;
    const char* iso;  // the expected wall-clock value; nullptr: refused
    // Expected has_date, has_time and has_zone; like the offset, they are not compared for refused
    // rows.
    bool date, time, zone;
    // Signed minutes: "-0530" is -(5 * 60 + 30) = -330. The rows bound it at 14 hours either way,
    // so +14:00 gives 840 and +14:01 is refused.
    int32_t offset;
  } cases[] = {
      {"2024-01-05", "2024-01-05", true, false, false, 0},
      {" 2024-1-5 ", "2024-01-05", true, false, false, 0},
      {"2024/01/05", "2024-01-05", true, false, false, 0},
      {"1/5/2024", "2024-01-05", true, false, false, 0},   // month first
      {"12/31/2024", "2024-12-31", true, false, false, 0},
      {"5 Jan 2024", "2024-01-05", true, false, false, 0},
      {"05-jan-2024", "2024-01-05", true, false, false, 0},
      {"5 September 2024", "2024-09-05", true, false, false, 0},
      {"January 5, 2024", "2024-01-05", true, false, false, 0},
      {"Jan 5 2024", "2024-01-05", true, false, false, 0},
      {"Friday, January 5, 2024", "2024-01-05", true, false, false, 0},
      {"fri 5 Jan 2024", "2024-01-05", true, false, false, 0},
      {"2024-02-29", "2024-02-29", true, false, false, 0},
      {"10:30", "0001-01-01T10:30:00", false, true, false, 0},
      {"7:05:09", "0001-01-01T07:05:09", false, true, false, 0},
      {"10:30:15.1234567", "0001-01-01T10:30:15.1234567", false, true, false, 0},
      {"10 PM", "0001-01-01T22:00:00", false, true, false, 0},
      {"12 am", "0001-01-01T00:00:00", false, true, false, 0},
      {"12:30PM", "0001-01-01T12:30:00", false, true, false, 0},
      {"10:30Z", "0001-01-01T10:30:00", false, true, true, 0},
      {"2024-01-05T10:30:00Z", "2024-01-05T10:30:00", true, true, true, 0},
      {"2024-01-05 10:30 +02:00", "2024-01-05T10:30:00", true, true, true, 120},
      {"2024-01-05T10:30:00-0530", "2024-01-05T10:30:00", true, true, true, -330},
      {"2024-01-05T10:30:00+01", "2024-01-05T10:30:00", true, true, true, 60},
      {"2024-01-05 10:30 UTC", "2024-01-05T10:30:00", true, true, true, 0},
      {"1/5/2024 10:30 PM", "2024-01-05T22:30:00", true, true, false, 0},
      {"5 Jan 2024 08:00:00.5 GMT", "2024-01-05T08:00:00.5", true, true, true, 0},
      {"2024-02-30", nullptr, false, false, false, 0},
      {"2023-02-29", nullptr, false, false, false, 0},
      {"0000-01-01", nullptr, false, false, false, 0},
      {"2024-13-01", nullptr, false, false, false, 0},
      {"13/1/2024", nullptr, false, false, false, 0},
      {"1/5/24", nullptr, false, false, false, 0},         // two-digit years
      {"24-01-05", nullptr, false, false, false, 0},
      {"Jan 2024", nullptr, false, false, false, 0},       // no day
      {"15 January", nullptr, false, false, false, 0},     // no year
      {"2024-01", nullptr, false, false, false, 0},
      {"Monday, January 5, 2024", nullptr, false, false, false, 0},  // a Friday
      {"Friday 10:00", nullptr, false, false, false, 0},   // a day name without a date
      {"2024-01-05T", nullptr, false, false, false, 0},
      {"1/5/2024T10:00", nullptr, false, false, false, 0}, // T only after year-first
      {"2024-01-05 10:30 +14:00", "2024-01-05T10:30:00", true, true, true, 840},
      {"2:24-1400", "0001-01-01T02:24:00", false, true, true, -840},
      {"2024-01-05 10:30 +15:00", nullptr, false, false, false, 0},
      {"2024-01-05 10:30 +14:01", nullptr, false, false, false, 0},
      {"2:24-1420", nullptr, false, false, false, 0},
      {"2024-01-05 10:30 CET", nullptr, false, false, false, 0},
      {"10:30:15.12345678", nullptr, false, false, false, 0},
      {"13:00 PM", nullptr, false, false, false, 0},
      {"24:00", nullptr, false, false, false, 0},
      {"10:60", nullptr, false, false, false, 0},
      {"10:5", nullptr, false, false, false, 0},
      {"10", nullptr, false, false, false, 0},
      {"10:30 AMX", nullptr, false, false, false, 0},
      {"abc", nullptr, false, false, false, 0},
      {"", nullptr, false, false, false, 0},
      {"2024-01-05x", nullptr, false, false, false, 0},
      {"2024-01-056", nullptr, false, false, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    InvariantDateTime::Result r;
    // Preset so that the zero expected after a refusal must have been written by the parser.
    r.ticks = -1;
    const bool ok = InvariantDateTime::TryParse(c.text, r);
    ASSERT_EQ(ok, c.iso != nullptr);
    if (!ok) {
      EXPECT_EQ(r.ticks, 0);
      continue;
    }
    // The offset is reported and not applied: "2024-01-05 10:30 +02:00" keeps the ticks of 10:30,
    // not those of 08:30.
    EXPECT_EQ(r.ticks, Iso(c.iso));
    EXPECT_EQ(r.has_date, c.date);
    EXPECT_EQ(r.has_time, c.time);
    // Needed beside the offset, because "10:30Z" and "10:30" both give 0 minutes and differ only
    // in this flag.
    EXPECT_EQ(r.has_zone, c.zone);
    EXPECT_EQ(r.offset_minutes, c.offset);
  }
}

// The samples include a leap day, both separators and the last tick of year 9999. Seven fraction
// digits are the finest accepted; the table above refuses eight. Only the ticks are compared here,
// not the flags.
TEST(InvariantDateTimeTest, AcceptsEveryIsoShape) {
  // What the ISO parser takes, the general one takes with the same value.
  for (const char* text : {"2024-02-29", "2024-02-29T23:59:59", "2024-02-29 23:59:59.9999999",
                           "0001-01-01T00:00:00.1", "9999-12-31T23:59:59.9999999"}) {
    SCOPED_TRACE(text);
    InvariantDateTime::Result r;
    ASSERT_TRUE(InvariantDateTime::TryParse(text, r));
    EXPECT_EQ(r.ticks, Iso(text));
  }
}

}  // namespace
}  // namespace tabulo
