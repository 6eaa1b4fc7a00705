// The cell conversions of typed columns, one table per conversion, over
// text cells and numeric cells.
#include "core/reader/cell_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "core/io/value_text.h"

namespace tabulo {
namespace {

// Feeds hand-built cells to the typed conversions and checks both the returned flag and the value
// written. Text and Number build the cells, and Iso turns ISO text into the tick counts that date
// rows expect. Apart from the last test, the loops start the output at a value that no failing row
// expects, so a conversion that fails without resetting its output to zero or false is caught. The
// flag is checked with ASSERT, so the first row with a wrong flag ends its test. A second is
// 10,000,000 ticks (1.5 seconds is expected as 15,000,000), which makes an hour 36,000,000,000.
constexpr int64_t kHour = 3600 * kTicksPerSecond;

// The span points at the caller's characters and holds no copy, so they must outlive it. The
// tables pass string literals, which last as long as the program.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// The kind is a parameter because equal characters can convert differently by kind: "1.0" is true
// in a kNumber cell and no boolean at all in a kString one.
CellView Text(std::string_view s, CellKind kind = CellKind::kString) { return CellView(kind, Bytes(s), 0); }

// The value is set beside the text and not parsed from it, so the two may disagree. The row with
// value 2 and text "abc" uses this to show that the number is what gets read.
CellView Number(double v, CellKind kind = CellKind::kNumber, std::string_view text = {}) {
  CellView c(kind, Bytes(text), 0);
  c.Number = v;
  c.HasNumber = true;
  return c;
}

// Reports a bad literal with EXPECT and goes on, since ASSERT can only return from a void function
// and this one returns the ticks.
int64_t Iso(std::string_view text) {
  int64_t ticks = -1;
  EXPECT_TRUE(IsoDateTime::TryParse(Bytes(text), ticks)) << text;
  return ticks;
}

// Values are compared exactly, so "-2.5E-3" must give the same double as the literal -0.0025. A
// comma passes as a group separator in "1,234.5" but is refused as a decimal mark in "12,5".
TEST(CellValueTest, TryGetDouble) {
  struct DCase {
    const char* name;
    CellView cell;
    bool ok;
    double value;
  } cases[] = {
      {"number", Number(1.25), true, 1.25},
      {"number ignores its text", Number(2, CellKind::kNumber, "abc"), true, 2},
      {"fast decimal", Text("1.5"), true, 1.5},
      {"exponent", Text("-2.5E-3"), true, -0.0025},
      {"group separators", Text("1,234.5"), true, 1234.5},
      {"white space", Text(" 7 "), true, 7},
      {"leading plus", Text("+3"), true, 3},
      {"NaN", Text("NaN"), true, std::numeric_limits<double>::quiet_NaN()},
      {"-Infinity", Text("-Infinity"), true, -std::numeric_limits<double>::infinity()},
      {"decimal comma", Text("12,5"), false, 0},
      {"word", Text("abc"), false, 0},
      {"empty", Text("", CellKind::kEmpty), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    double v = -1;
    ASSERT_EQ(CellValue::TryGetDouble(c.cell, v), c.ok);
    // NaN is unequal to itself, so EXPECT_EQ would fail even on the right result.
    if (std::isnan(c.value)) {
      EXPECT_TRUE(std::isnan(v));
    } else {
      EXPECT_EQ(v, c.value);
    }
    // The overload chosen by the output type must agree with the named method on success or
    // failure; its value is not compared here.
    double via_template = -1;
    EXPECT_EQ(CellValue::TryGetNumber(c.cell, via_template), c.ok);
  }
}

TEST(CellValueTest, TryGetInt64) {
  struct ICase {
    const char* name;
    CellView cell;
    bool ok;
    int64_t value;
  } cases[] = {
      {"whole number", Number(3.0), true, 3},
      {"fraction", Number(3.5), false, 0},
      {"2^63", Number(9223372036854775808.0), false, 0},
      {"-2^63", Number(-9223372036854775808.0), true, std::numeric_limits<int64_t>::min()},
      {"largest double below 2^63", Number(9223372036854774784.0), true, 9223372036854774784},
      {"NaN", Number(std::numeric_limits<double>::quiet_NaN()), false, 0},
      {"infinity", Number(std::numeric_limits<double>::infinity()), false, 0},
      {"negative zero", Number(-0.0), true, 0},
      {"fast text", Text("-42"), true, -42},
      {"18 digits", Text("999999999999999999"), true, 999999999999999999},
      {"plus sign", Text("+42"), true, 42},
      {"white space", Text(" 42 "), true, 42},
      {"19 digits", Text("9223372036854775807"), true, std::numeric_limits<int64_t>::max()},
      {"19 digits negative", Text("-9223372036854775808"), true, std::numeric_limits<int64_t>::min()},
      {"overflow", Text("9223372036854775808"), false, 0},
      {"decimal text", Text("1.0"), false, 0},
      {"grouped", Text("1,000"), false, 0},
      {"sign alone", Text("-"), false, 0},
      {"empty", Text(""), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t v = -1;
    ASSERT_EQ(CellValue::TryGetInt64(c.cell, v), c.ok);
    EXPECT_EQ(v, c.value);
    int64_t via_template = -1;
    EXPECT_EQ(CellValue::TryGetNumber(c.cell, via_template), c.ok);
  }
}

// The optional carries both expectations: no value means that the conversion fails. Numbers count
// only as exactly 1 or 0, and words only in lower case.
TEST(CellValueTest, TryGetBoolean) {
  struct BCase {
    const char* name;
    CellView cell;
    std::optional<bool> value;
  } cases[] = {
      {"text 1", Text("1"), true},
      {"text 0", Text("0"), false},
      {"true", Text("true"), true},
      {"false", Text("false"), false},
      {"bool cell", Text("1", CellKind::kBool), true},
      {"capitals", Text("TRUE"), std::nullopt},
      {"yes", Text("yes"), std::nullopt},
      {"number 1", Number(1), true},
      {"number 0", Number(0), false},
      {"number 2", Number(2), std::nullopt},
      {"number 0.5", Number(0.5), std::nullopt},
      {"date cell 1", Number(1, CellKind::kDate), true},
      {"number text 1.0", Text("1.0", CellKind::kNumber), true},
      {"number text 1e0", Text(" 1e0 ", CellKind::kNumber), true},
      {"string text 1.0", Text("1.0"), std::nullopt},
      {"empty", Text("", CellKind::kEmpty), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts at true because a failing row expects false; starting at false would hide an output
    // left untouched.
    bool v = true;
    ASSERT_EQ(CellValue::TryGetBoolean(c.cell, v), c.value.has_value());
    EXPECT_EQ(v, c.value.value_or(false));
  }
}

TEST(CellValueTest, TryGetTimeOfDay) {
  struct TCase {
    const char* name;
    CellView cell;
    bool ok;
    int64_t ticks;
  } cases[] = {
      {"half a day", Number(0.5), true, 12 * kHour},
      {"whole days dropped", Number(1.75), true, 18 * kHour},
      {"negative counts forwards", Number(-0.25), true, 18 * kHour},
      {"rounds to a full day", Number(0.99999999999999), true, 0},
      {"a date-time serial", Number(45352.25, CellKind::kDate), true, 6 * kHour},
      {"numeric text", Text("0.25"), true, 6 * kHour},
      {"text with exponent", Text("2.5e-1"), true, 6 * kHour},
      {"NaN", Number(std::numeric_limits<double>::quiet_NaN()), false, 0},
      {"infinity", Number(-std::numeric_limits<double>::infinity()), false, 0},
      {"time text is not a number", Text("10:30"), false, 0},
      {"word", Text("noon"), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t v = -1;
    ASSERT_EQ(CellValue::TryGetTimeOfDay(c.cell, v), c.ok);
    EXPECT_EQ(v, c.ticks);
  }
  // One tick's rounding: 1/3 of a day is 288,000,000,000 ticks exactly.
  int64_t third = 0;
  // The double nearest to 1/3 lies slightly below it, and the result must still be the full 8
  // hours.
  ASSERT_TRUE(CellValue::TryGetTimeOfDay(Number(1.0 / 3), third));
  EXPECT_EQ(third, 288'000'000'000);
}

// The counterpart of TryGetTimeOfDay: clock text is accepted and numbers are refused, so 0.5 fails
// here and "10:30" fails there. Noon is the 12-hour edge, since "12:00 pm" must stay at 12 hours
// and not become 24.
TEST(CellValueTest, TryGetTime) {
  struct TCase {
    const char* name;
    CellView cell;
    bool ok;
    int64_t ticks;
  } cases[] = {
      {"hours and minutes", Text("10:30"), true, 10 * kHour + 30 * 60 * kTicksPerSecond},
      {"fraction", Text("00:00:01.5"), true, 15'000'000},
      {"12-hour", Text("10 PM"), true, 22 * kHour},
      {"noon", Text("12:00 pm"), true, 12 * kHour},
      {"with a date", Text("2024-01-05 10:30"), false, 0},
      {"with a zone", Text("10:30Z"), false, 0},
      {"with an offset", Text("10:30 +01:00"), false, 0},
      {"a date alone", Text("2024-01-05"), false, 0},
      {"a number", Number(0.5), false, 0},
      {"word", Text("noon"), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t v = -1;
    ASSERT_EQ(CellValue::TryGetTime(c.cell, v), c.ok);
    EXPECT_EQ(v, c.ticks);
  }
}

// Text with a time part is refused even at midnight, so no time is dropped silently. "2/9/2024" is
// 9 February, the month coming first, and 29 February exists in 2024 but not in 2023.
TEST(CellValueTest, TryGetDate) {
  // Days are counted from 0001-01-01 as day 0. The division is exact because the rows pass dates
  // without a time, which fall on midnight.
  const auto day = [](std::string_view iso) { return static_cast<int32_t>(Iso(iso) / kTicksPerDay); };
  struct DCase {
    const char* name;
    CellView cell;
    bool ok;
    int32_t days;
  } cases[] = {
      {"ISO", Text("2024-02-29"), true, day("2024-02-29")},
      {"first day", Text("0001-01-01"), true, 0},
      {"ISO with a time", Text("2024-02-29T10:00:00"), false, 0},
      {"ISO at midnight", Text("2024-02-29 00:00:00"), false, 0},
      {"single-digit parts", Text("2024-2-9"), true, day("2024-02-09")},
      {"month first", Text("2/9/2024"), true, day("2024-02-09")},
      {"month name", Text("Feb 9, 2024"), true, day("2024-02-09")},
      {"with a zone", Text("2024-02-09 10:00Z"), false, 0},
      {"not a day", Text("2023-02-29"), false, 0},
      {"a serial is not text", Number(45352), false, 0},
      {"empty", Text(""), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t v = -1;
    ASSERT_EQ(CellValue::TryGetDate(c.cell, v), c.ok);
    EXPECT_EQ(v, c.days);
  }
}

// An offset is subtracted to reach UTC: 10:00 at +02:00 is 08:00, and 22:30 at -05:00 is 03:30 on
// the next day. The two edge rows are valid local times whose UTC value leaves the range, half an
// hour before year 1 and half an hour into year 10000.
TEST(CellValueTest, TryGetDateTime) {
  struct DCase {
    const char* name;
    CellView cell;
    const char* iso;  // nullptr: fails
  } cases[] = {
      {"ISO fraction", Text("2024-02-29T10:00:00.5"), "2024-02-29T10:00:00.5"},
      {"ISO date", Text("2024-02-29"), "2024-02-29"},
      {"offset to UTC", Text("2024-01-01T10:00:00+02:00"), "2024-01-01T08:00:00"},
      {"negative offset", Text("2024-01-01T22:30:00-05:00"), "2024-01-02T03:30:00"},
      {"Z", Text("2024-01-01 10:00 Z"), "2024-01-01T10:00:00"},
      {"month name and 12-hour", Text("Jan 5, 2024 3:00 PM"), "2024-01-05T15:00:00"},
      {"time alone", Text("10:00"), nullptr},
      {"offset before the first day", Text("0001-01-01T00:30:00+01:00"), nullptr},
      {"offset after the last day", Text("9999-12-31T23:30:00-01:00"), nullptr},
      {"word", Text("soon"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t v = -1;
    ASSERT_EQ(CellValue::TryGetDateTime(c.cell, v), c.iso != nullptr);
    EXPECT_EQ(v, c.iso != nullptr ? Iso(c.iso) : 0);
  }
}

// Date and timestamp columns read a cell as the cell view first (serials of
// the workbook's date system, ISO texts as they are), then as text.
TEST(CellValueTest, TimestampsFromTextAndSerialsInBothDateSystems) {
  // The order matters: only the first call knows the date system, so it must see serials before
  // the general text parser gets its turn.
  const auto timestamp = [](const CellView& cell, bool date1904, int64_t& ticks) {
    return cell.TryGetDateTime(date1904, ticks) || CellValue::TryGetDateTime(cell, ticks);
  };
  // The two systems lie 1462 days apart, so 45352 is 2024-03-01 in one and 2028-03-02 in the
  // other. Serial 60 is the 29 February 1900 that spreadsheets count but the calendar lacks, and
  // it is expected as the 28th. Serial 2958466 is one past 9999-12-31. ISO and general text must
  // not shift with the system.
  struct DCase {
    const char* name;
    CellView cell;
    const char* iso1900;
    const char* iso1904;
  } cases[] = {
      {"serial", Number(45352.5, CellKind::kDate), "2024-03-01T12:00:00", "2028-03-02T12:00:00"},
      {"serial 0", Number(0, CellKind::kDate), "1899-12-31", "1904-01-01"},
      {"serial 60", Number(60, CellKind::kDate), "1900-02-28", "1904-03-01"},
      {"serial text", Text("45352"), "2024-03-01", "2028-03-02"},
      {"ISO text", Text("2024-03-01 06:00:00"), "2024-03-01T06:00:00", "2024-03-01T06:00:00"},
      {"general text", Text("1 Mar 2024 6:00 AM"), "2024-03-01T06:00:00", "2024-03-01T06:00:00"},
      {"out of range serial", Number(2958466), nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t t1900 = -1, t1904 = -1;
    ASSERT_EQ(timestamp(c.cell, false, t1900), c.iso1900 != nullptr);
    ASSERT_EQ(timestamp(c.cell, true, t1904), c.iso1904 != nullptr);
    // A row gives both dates or neither, since this one check guards the use of both pointers.
    if (c.iso1900 != nullptr) {
      EXPECT_EQ(t1900, Iso(c.iso1900));
      EXPECT_EQ(t1904, Iso(c.iso1904));
    }
  }
}

}  // namespace
}  // namespace tabulo
