/*
 * Pins down the rules that the writers share: sheet names, calling order, date serials, cell
 * styles with their numbering, and UTF-8 decoding into scratch memory. Many tests walk a local
 * table of cases in which a sentinel, such as a null message or a NaN serial, selects the branch
 * that expects a different outcome. Refusals are checked by their exact message text as well as by
 * exception type, so rewording a message breaks these tests. Name sets and style tables are built
 * afresh for each case. The array pool is shared, so its test compares the outstanding bytes
 * before and after instead of expecting zero.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/io/date_serial.h"
#include "core/io/errors.h"
#include "core/io/utf8_text.h"
#include "core/reader/row_model.h"
#include "core/writer/style_table.h"
#include "core/writer/writer_guards.h"
#include "core/writer/writer_interfaces.h"

namespace tabulo {
namespace {

// Counts copies of s, not bytes or characters: 31 copies of a two-byte character give 62 bytes. A
// zero or negative n gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Limits are counted in UTF-16 units, so 29 letters plus one emoji make 31 and pass, while 30
// letters plus the same emoji make 32 and fail, although a reader sees only 31 characters.
TEST(SheetNameTest, RulesInOrderWithTheirMessages) {
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  struct Case {
    std::string name;
    const char* message;  // null: accepted
  };
  const Case cases[] = {
      {Repeat("a", 31), nullptr},
      {Repeat("a", 29) + emoji, nullptr},  // 31 units
      {Repeat("a", 30) + emoji, "Sheet names must be 1 to 31 characters. (Parameter 'name')"},
      {Repeat("a", 32), "Sheet names must be 1 to 31 characters. (Parameter 'name')"},
      {Repeat("\xC3\xA9", 31), nullptr},  // 62 bytes, 31 units
      {"", "Sheet names must be 1 to 31 characters. (Parameter 'name')"},
      {"a:b", "Sheet names cannot contain : \\ / ? * [ or ]. (Parameter 'name')"},
      {"a\\b", "Sheet names cannot contain : \\ / ? * [ or ]. (Parameter 'name')"},
      {"[x]", "Sheet names cannot contain : \\ / ? * [ or ]. (Parameter 'name')"},
      {"'x", "Sheet names cannot begin or end with an apostrophe. (Parameter 'name')"},
      {"x'", "Sheet names cannot begin or end with an apostrophe. (Parameter 'name')"},
      {"it's", nullptr},
      {"a\tb", "Sheet names cannot contain control characters, U+FFFE or U+FFFF. (Parameter 'name')"},
      {"a\xEF\xBF\xBE", "Sheet names cannot contain control characters, U+FFFE or U+FFFF. (Parameter 'name')"},
      {"a\xEF\xBF\xBF", "Sheet names cannot contain control characters, U+FFFE or U+FFFF. (Parameter 'name')"},
      {"a\xEF\xBF\xBD", nullptr},  // U+FFFD is a character like any other
      // Length comes first: a long name with a colon reports its length.
      {Repeat("a", 40) + ":", "Sheet names must be 1 to 31 characters. (Parameter 'name')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The accepted case needs its own branch, because the code below treats a normal return as a
    // failure.
    if (c.message == nullptr) {
      EXPECT_NO_THROW(WriterGuards::ValidateSheetName(c.name));
      continue;
    }
    try {
      WriterGuards::ValidateSheetName(c.name);
      ADD_FAILURE() << "accepted";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.Message(), c.message);
      // The parameter name is also exposed on its own, apart from the suffix it adds to the
      // message.
      EXPECT_EQ(e.ParamName(), "name");
    }
  }
}

TEST(SheetNameTest, DuplicatesCompareBySimpleCaseFolding) {
  struct Case {
    const char* first;
    const char* second;
    bool collide;
  };
  const Case cases[] = {
      {"SALES", "Sales", true},
      {"\xC3\xA4", "\xC3\x84", true},             // ä then Ä
      {"\xC3\x84", "\xC3\xA4", true},             // Ä then ä
      {"\xCE\xA3", "\xCF\x82", true},             // Σ and final ς fold alike
      {"\xE1\xBA\x9E", "\xC3\x9F", true},         // ẞ and ß (simple folding)
      {"strasse", "stra\xC3\x9F" "e", false},     // full folding only
      {"\xD0\x96", "\xD0\xB6", true},             // Ж ж
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},  // Deseret, outside the BMP
      {"a", "b", false},
      {"\xC3\xA9", "e", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    // A new set for each pair keeps the letters of one case from colliding with those of another.
    SheetNameSet names;
    WriterGuards::RegisterSheetName(names, c.first);
    if (!c.collide) {
      EXPECT_NO_THROW(WriterGuards::RegisterSheetName(names, c.second));
      continue;
    }
    try {
      WriterGuards::RegisterSheetName(names, c.second);
      ADD_FAILURE() << "no collision";
    } catch (const InvalidOperationError& e) {
      // The message quotes the spelling just offered, not the one already registered: for SALES
      // then Sales it names Sales.
      EXPECT_EQ(e.Message(), "A sheet named '" + std::string(c.second) + "' already exists in this workbook.");
    }
    // Only colliding pairs get here. The refused name must leave the set as it was, holding just
    // the first name.
    EXPECT_EQ(names.Size(), 1u);
  }
}

// Checks single code points on both sides of a mapping's edge: '@' lies just before 'A' and stays,
// while 'A' and 'Z' move. Characters with no simple folding, such as U+0130 and U+0149, map to
// themselves, as do letters already folded.
TEST(SheetNameTest, CaseFoldingAgreesWithItsTableAtTheEdges) {
  struct Case {
    uint32_t from;
    uint32_t to;
  };
  const Case cases[] = {{'A', 'a'}, {'Z', 'z'}, {'a', 'a'}, {'@', '@'}, {0xB5, 0x3BC},
                        {0x130, 0x130}, {0x149, 0x149}, {0x1E9E, 0xDF}, {0x1F88, 0x1F80},
                        {0x100, 0x101}, {0x101, 0x101}, {0x10400, 0x10428}, {0x10FFFF, 0x10FFFF}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.from);
    EXPECT_EQ(Utf8Text::FoldCodePoint(c.from), c.to);
  }
}

TEST(WriterGuardsTest, CallingOrderAndVisibilityMessages) {
  struct Case {
    const char* name;
    // Wrapping the guard in a callable delays it until the loop runs it inside the try block;
    // called while the table was being built, it would throw outside any handler.
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {"open row", [] { WriterGuards::EnsureNoOpenRow(true, "XlsxRowWriter"); },
       "The previous XlsxRowWriter must be disposed before starting a new row."},
      {"active row", [] { WriterGuards::EnsureNoActiveRow(true, "XlsbRowWriter"); },
       "The active XlsbRowWriter must be disposed before ending the sheet."},
      {"no visible sheet", [] { WriterGuards::EnsureVisibleSheet(false, "XlsWorkbookWriter"); },
       "XlsWorkbookWriter must contain at least one visible sheet; Excel rejects a workbook whose "
       "sheets are all hidden."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.call();
      ADD_FAILURE() << "passed";
    } catch (const InvalidOperationError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  // The first two guards throw on true, but EnsureVisibleSheet throws on false, so the passing
  // arguments differ in sense.
  EXPECT_NO_THROW(WriterGuards::EnsureNoOpenRow(false, "XlsxRowWriter"));
  EXPECT_NO_THROW(WriterGuards::EnsureNoActiveRow(false, "XlsxRowWriter"));
  EXPECT_NO_THROW(WriterGuards::EnsureVisibleSheet(true, "XlsxWorkbookWriter"));
  EXPECT_NO_THROW(WriterGuards::CheckVisibility(ExcelSheetVisibility::kVeryHidden));
  try {
    // The cast makes a value that no enumerator names. Together with -1 below, it requires the
    // check to refuse values on both sides of the defined range.
    WriterGuards::CheckVisibility(static_cast<ExcelSheetVisibility>(3));
    ADD_FAILURE() << "passed";
  } catch (const ArgumentOutOfRangeError& e) {
    EXPECT_EQ(e.Message(), "Not a defined ExcelSheetVisibility value. (Parameter 'visibility')");
  }
  EXPECT_THROW(WriterGuards::CheckVisibility(static_cast<ExcelSheetVisibility>(-1)), ArgumentOutOfRangeError);
}

// In the 1900 system, serials from 61 up equal the OLE date, and smaller ones are one less because
// Excel counts a 29 February 1900 that never existed: 61 stays 61, 60 becomes 59 and 1 becomes 0.
// Anything below 1 fails. In the 1904 system 1462 is subtracted, so 1463.25 becomes 1.25 and
// 1461.99 fails.
TEST(DateSerialTest, FromOADateAndTheEpochGuard) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    bool date1904;
    double oadate;
    double serial;  // NaN: fails
  };
  const Case cases[] = {
      {false, 61.0, 61.0}, {false, 60.0, 59.0}, {false, 59.0, 58.0}, {false, 1.0, 0.0},
      {false, 2.0, 1.0},   {false, 0.5, nan},   {false, 45292.5, 45292.5},
      {true, 1462.0, 0.0}, {true, 1461.99, nan}, {true, 1463.25, 1.25},
      {false, nan, nan},   {true, nan, nan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.date1904) + " " + std::to_string(c.oadate));
    // NaN never equals itself, so the sentinel has to be found with isnan and not with a
    // comparison.
    if (!std::isnan(c.serial)) {
      EXPECT_DOUBLE_EQ(DateSerial::FromOADate(c.date1904, c.oadate), c.serial);
      continue;
    }
    try {
      (void)DateSerial::FromOADate(c.date1904, c.oadate);
      ADD_FAILURE() << "passed";
    } catch (const ArgumentOutOfRangeError& e) {
      EXPECT_EQ(e.Message(), "Dates before the workbook epoch cannot be written to Excel. (Parameter 'oadate')");
      EXPECT_EQ(e.ParamName(), "oadate");
    }
  }
}

// Builds expected tick counts from a calendar date by arithmetic of its own, so the date
// conversion under test is not used to produce its own input. A tick is 100 nanoseconds, which
// makes 36,000,000,000 to the hour.
int64_t Ticks(int y, int m, int d, int hh = 0) {
  // Days from 0001-01-01 by the proleptic Gregorian calendar.
  auto days_from_civil = [](int64_t yy, unsigned mm, unsigned dd) {
    // Years are counted from March, so January and February belong to the year before and a leap
    // day falls at the very end.
    yy -= mm <= 2;
    // Integer division truncates towards zero; the shift by 399 makes it round down for negative
    // years, which keeps yoe within 0 to 399.
    const int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
    const auto yoe = static_cast<unsigned>(yy - era * 400);
    // Day within the March-based year, where March is month 0 and January month 10. For 1 January:
    // (153 * 10 + 2) / 5 = 306. The -3 is added in unsigned arithmetic, and the wrap-around still
    // yields mm - 3.
    const unsigned doy = (153 * (mm + (mm > 2 ? -3 : 9)) + 2) / 5 + dd - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era of 400 years always has 146,097 days. For 0001-01-01 era and yoe are 0 and doe is
    // 306, so the result is 0.
    return era * 146097 + static_cast<int64_t>(doe) - 306;  // days since 0000-03-01 shifted
  };
  const int64_t days = days_from_civil(y, m, d) - days_from_civil(1, 1, 1);
  return days * DateSerial::kTicksPerDay + int64_t{hh} * 36000000000;
}

// Runs both steps in sequence, ticks to OLE date and then OLE date to serial. 1900-01-01 is OLE
// date 2 and so serial 1; 1899-12-30 is OLE date 0, which the epoch guard refuses.
TEST(DateSerialTest, WritersTicksToSerials) {
  struct Case {
    const char* name;
    int64_t ticks;
    bool date1904;
    double serial;  // NaN: epoch failure; -1: overflow
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"2024-01-01 12:00", Ticks(2024, 1, 1, 12), false, 45292.5},
      {"1900-01-01", Ticks(1900, 1, 1), false, 1},
      {"1900-02-28", Ticks(1900, 2, 28), false, 59},
      {"1900-03-01", Ticks(1900, 3, 1), false, 61},
      {"1899-12-31", Ticks(1899, 12, 31), false, 0},
      {"1899-12-30", Ticks(1899, 12, 30), false, nan},
      {"1904-01-01 in 1904", Ticks(1904, 1, 1), true, 0},
      {"1903-12-31 in 1904", Ticks(1903, 12, 31), true, nan},
      {"a time on 0001-01-01 counts on 1899-12-30", Ticks(1, 1, 1, 12), false, nan},
      {"0001-01-01 00:00 is 0, before the epoch", 0, false, nan},
      {"0099-12-31 has no OLE date", Ticks(99, 12, 31), false, -1},
      {"negative ticks", -1, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      const double serial = DateSerial::FromOADate(c.date1904, DateSerial::ToOaDateForWriting(c.ticks));
      // A returned value is wrong for either sentinel. The handlers below also tell the two
      // failures apart, so an overflow where an epoch failure is due fails the test.
      EXPECT_FALSE(std::isnan(c.serial) || c.serial == -1) << serial;
      EXPECT_DOUBLE_EQ(serial, c.serial);
    } catch (const ArgumentOutOfRangeError&) {
      EXPECT_TRUE(std::isnan(c.serial));
    } catch (const ArithmeticOverflowError&) {
      EXPECT_EQ(c.serial, -1);
    }
  }
  // Without the epoch guard the first step succeeds for these inputs. Ticks within 0001-01-01
  // count as a bare time of day, so noon is 0.5, whereas other dates before year 100 overflow;
  // 0100-01-01 is the first accepted again.
  EXPECT_DOUBLE_EQ(DateSerial::ToOaDateForWriting(Ticks(1, 1, 1, 12)), 0.5);
  EXPECT_DOUBLE_EQ(DateSerial::ToOaDateForWriting(0), 0.0);
  EXPECT_DOUBLE_EQ(DateSerial::ToOaDateForWriting(Ticks(100, 1, 1)), -657434.0);
}

TEST(CellStyleTest, EqualityPrintingAndAMissingFormatIsNotEmpty) {
  const CellStyle a{std::string("hh:mm:ss"), false, false};
  const CellStyle b{std::string("hh:mm:ss"), false, false};
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.Hash(), b.Hash());
  EXPECT_EQ(a.ToString(), "CellStyle { NumberFormat = hh:mm:ss, Bold = False, Italic = False }");
  // The parentheses around the braced value are required, because the preprocessor would otherwise
  // split the macro's arguments at its commas.
  EXPECT_EQ((CellStyle{std::nullopt, true, true}).ToString(),
            "CellStyle { NumberFormat = , Bold = True, Italic = True }");
  // No format and an empty format are different styles, although both print as nothing after
  // "NumberFormat = ". Format text is also compared with regard to case.
  EXPECT_NE(CellStyle{}, (CellStyle{std::string(), false, false}));
  EXPECT_NE(a, (CellStyle{std::string("HH:MM:SS"), false, false}));
  EXPECT_NE(a, (CellStyle{std::string("hh:mm:ss"), true, false}));
}

// Style indexes follow the order of first registration, and adding an equal style returns its
// existing index. Format and font ids are derived afterwards by walking the styles, so they too
// depend on that order.
TEST(StyleTableTest, NumberingOfStylesFormatsAndFonts) {
  StyleTable t;
  // A new table already holds two styles, the default at 0 and the plain "mm-dd-yy" date style at
  // 1, so the first style of a caller's own gets 2.
  EXPECT_EQ(t.Count(), 2);
  EXPECT_EQ(t.Add(CellStyle{}), 0);
  EXPECT_EQ(t.Add(CellStyle{std::string("mm-dd-yy"), false, false}), 1);
  EXPECT_EQ(t.Add(CellStyle{std::string("A"), false, false}), 2);
  EXPECT_EQ(t.Add(CellStyle{std::string("A"), false, false}), 2);
  EXPECT_EQ(t.Add(CellStyle{std::string("B"), true, false}), 3);
  EXPECT_EQ(t.Add(CellStyle{std::string("A"), false, true}), 4);
  EXPECT_EQ(t.Add(CellStyle{std::string("mm-dd-yy"), true, false}), 5);
  EXPECT_EQ(t.Add(CellStyle{std::string(""), false, false}), 6);
  EXPECT_EQ(t.Count(), 7);
  // Custom ids start at 164 in order of first use. Style 2 brings "A" (164), style 3 "B" (165),
  // style 4 reuses "A", style 5 brings "mm-dd-yy" (166) and style 6 the empty format (167).
  const auto formats = t.BuildNumberFormatIds();
  EXPECT_EQ(formats.size(), 4u);
  EXPECT_EQ(formats.at("A"), 164);
  EXPECT_EQ(formats.at("B"), 165);
  EXPECT_EQ(formats.at("mm-dd-yy"), 166);  // used by a registered style: custom, not 14
  EXPECT_EQ(formats.at(""), 167);
  // Keys are pairs of bold and italic. Style 3 introduces bold as font 1 and style 4 italic as
  // font 2; style 5 is bold again and adds no font.
  const auto fonts = t.BuildFontIds();
  EXPECT_EQ(fonts.size(), 3u);
  EXPECT_EQ(fonts.at({false, false}), 0);
  EXPECT_EQ(fonts.at({true, false}), 1);
  EXPECT_EQ(fonts.at({false, true}), 2);

  // With no other format registered before it, the same bold date style now takes the first custom
  // id.
  StyleTable first;
  EXPECT_EQ(first.Add(CellStyle{std::string("mm-dd-yy"), true, false}), 2);
  EXPECT_EQ(first.BuildNumberFormatIds().at("mm-dd-yy"), 164);
}

TEST(StyleTableTest, FormatLimitsAndRefusedText) {
  struct Case {
    const char* name;
    std::string format;
    const char* message;  // null: accepted
  };
  const Case cases[] = {
      {"255 units", Repeat("0", 255), nullptr},
      {"256 units", Repeat("0", 256),
       "A number format cannot be longer than 255 characters (256 chars). (Parameter 'style')"},
      {"255 units in 510 bytes", Repeat("\xC3\xA9", 255), nullptr},
      {"128 emoji are 256 units", Repeat("\xF0\x9F\x98\x80", 128),
       "A number format cannot be longer than 255 characters (256 chars). (Parameter 'style')"},
      {"a control character", "0.0\x01",
       "A number format cannot contain control characters, U+FFFE or U+FFFF. (Parameter 'style')"},
      {"U+FFFF", "0\xEF\xBF\xBF",
       "A number format cannot contain control characters, U+FFFE or U+FFFF. (Parameter 'style')"},
      {"a tab", "0\t0",
       "A number format cannot contain control characters, U+FFFE or U+FFFF. (Parameter 'style')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StyleTable t;
    if (c.message == nullptr) {
      EXPECT_EQ(t.Add(CellStyle{c.format, false, false}), 2);
      continue;
    }
    try {
      t.Add(CellStyle{c.format, false, false});
      ADD_FAILURE() << "accepted";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    // A refused format must leave nothing behind, so just the two initial styles remain.
    EXPECT_EQ(t.Count(), 2);
  }

  StyleTable t;
  // Each text is distinct, which fills the limit of 200 formats exactly. The two initial styles do
  // not count towards it, hence 202 styles in all.
  for (int i = 0; i < 200; ++i) t.Add(CellStyle{"0." + std::to_string(i), false, false});
  EXPECT_EQ(t.Count(), 202);
  try {
    t.Add(CellStyle{std::string("new"), false, false});
    ADD_FAILURE() << "accepted";
  } catch (const ExcelLimitExceededException& e) {
    EXPECT_EQ(e.Message(), "NumberFormats limit exceeded: 201 exceeds 200.");
    EXPECT_EQ(e.Limit(), 200);
    EXPECT_EQ(e.Actual(), 201);
  }
  EXPECT_EQ(t.Count(), 202);
  // The limit is on distinct formats, not styles: "0.7" in bold is a new style at index 202 but
  // adds no format.
  EXPECT_EQ(t.Add(CellStyle{std::string("0.7"), true, false}), 202);  // a known format still goes

  // Ill-formed UTF-8 in a format is kept repaired.
  StyleTable r;
  // The stray byte 0xFF is replaced by U+FFFD, which takes three bytes in UTF-8.
  EXPECT_EQ(r.Add(CellStyle{std::string("0\xFF"), false, false}), 2);
  EXPECT_EQ(*r.Styles()[2].NumberFormat, "0\xEF\xBF\xBD");
}

// The number passed is the sheet's progress: 0 still allows column setup, 1 means rows have begun,
// and 2 means the writer is disposed, which raises a different exception type.
TEST(StyleTableTest, ColumnSetupGuard) {
  EXPECT_NO_THROW(StyleTable::EnsureColumnSetupAllowed(0, "XlsxSheetWriter"));
  try {
    StyleTable::EnsureColumnSetupAllowed(1, "XlsxSheetWriter");
    ADD_FAILURE();
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(e.Message(), "SetColumnStyle/SetColumnWidth must be called before the first row is started.");
  }
  try {
    StyleTable::EnsureColumnSetupAllowed(2, "XlsxSheetWriter");
    ADD_FAILURE();
  } catch (const ObjectDisposedError& e) {
    EXPECT_EQ(e.Message(), "Cannot access a disposed object. Object name: 'XlsxSheetWriter'.");
  }
}

// Each ill-formed part becomes one U+FFFD: in "a\xFF\xE2\x82z" the lone 0xFF gives one and the
// cut-off pair 0xE2 0x82 gives another. The lengths 255 and 256 sit on either side of the switch
// from stack to pool.
TEST(Utf8ScratchTest, DecodesOnTheStackOrFromThePoolAndReturnsTheArray) {
  struct Case {
    const char* name;
    std::string utf8;
    std::u16string expected;
  };
  const Case cases[] = {
      {"ascii", "abc", u"abc"},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", u"\u00e9\u20ac\U0001F600"},
      {"ill-formed subparts", "a\xFF\xE2\x82z", u"a\uFFFD\uFFFDz"},
      {"255 bytes: stack", std::string(255, 'x'), std::u16string(255, u'x')},
      {"256 bytes: pool", std::string(256, 'y'), std::u16string(256, u'y')},
      {"long, ill-formed", std::string(300, '\xFF'), std::u16string(300, u'\uFFFD')},
  };
  // Other code may hold arrays from the shared pool, so only the difference over this test is
  // meaningful.
  const int64_t before = RawArrayPool::Shared().OutstandingBytes();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string got = Utf8Scratch::WithChars(Utf8Text::Bytes(c.utf8), 7, [&](std::u16string_view units, int state) {
      EXPECT_EQ(state, 7);
      // Copies the text out, because the view refers to scratch memory that is not to be used once
      // the callback has returned.
      return std::u16string(units);
    });
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(Utf8Text::Utf16Length(DecodeUtf8(Utf8Text::Bytes(c.utf8))), static_cast<int64_t>(c.expected.size()));
  }
  // A text of 1,000 bytes is long enough to use the pool, so the check at the end also shows that
  // the array goes back when the callback throws.
  EXPECT_THROW(Utf8Scratch::WithChars(Utf8Text::Bytes(std::string(1000, 'z')), 0,
                                      [](std::u16string_view, int) -> int { throw IoError("callback"); }),
               IoError);
  EXPECT_EQ(RawArrayPool::Shared().OutstandingBytes(), before);
}

}  // namespace
}  // namespace tabulo
