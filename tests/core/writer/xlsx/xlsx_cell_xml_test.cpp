/*
 * Checks, byte for byte, the XML that the static cell writers append to a BiffBuffer. The checks
 * run tables: each case gets a fresh buffer, a writer appends to it, and Text turns the written
 * bytes into a string to compare. One rule runs through the expected cells: style 0 leaves the s
 * attribute out, and another style is written ahead of t. Inline text escaping, the test for
 * copying text unchanged, the value cells and the refusal of non-finite numbers each have their
 * own table.
 */
#include "core/writer/xlsx/xlsx_cell_xml.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "core/io/errors.h"

namespace tabulo {
namespace {

// The span points into the caller's characters and copies nothing, so the string must outlive the
// call it is passed to.
std::span<const uint8_t> B(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Text(const BiffBuffer& b) {
  return std::string(reinterpret_cast<const char*>(b.WrittenSpan().data()), b.WrittenSpan().size());
}

// Builds the expected cell for style 0. The text goes in as given, so a case passes its already
// escaped form; preserve adds xml:space, without which a reader may drop white space at the ends.
std::string Inline(std::string_view t, bool preserve = false) {
  return std::string("<c t=\"inlineStr\"><is><t") + (preserve ? " xml:space=\"preserve\">" : ">") +
         std::string(t) + "</t></is></c>";
}

TEST(XlsxCellXmlTest, InlineTextEscapingAndSpaceTable) {
  struct Case {
    const char* name;
    std::string input;
    std::string xml;
  };
  // An underscore is escaped as _x005F_ only where it opens a complete pattern: _, x or X, four
  // hex digits, _. In _x0041_x0042_ the middle underscore closes one pattern and opens the next,
  // so both openers are escaped. The closing underscore may also come from the writer's own
  // output: a CR after _x0041 becomes _x000D_, whose first character completes the pattern, while
  // a TAB is copied and completes nothing.
  const Case cases[] = {
      {"plain", "abc", Inline("abc")},
      {"empty", "", Inline("")},
      {"entities", "a<b&c'd\"e>f", Inline("a&lt;b&amp;c&apos;d&quot;e&gt;f")},
      {"underscore alone", "x_y", Inline("x_y")},
      {"escape-like", "_x0041_", Inline("_x005F_x0041_")},
      {"upper X", "_X00ff_", Inline("_x005F_X00ff_")},
      {"three hex digits", "_x004_", Inline("_x004_")},
      {"too short at the end", "a_x004", Inline("a_x004")},
      {"two patterns share an underscore", "_x0041_x0042_", Inline("_x005F_x0041_x005F_x0042_")},
      {"pattern closed by an escaped CR", "_x0041\rz", Inline("_x005F_x0041_x000D_z")},
      {"pattern closed by U+FFFF", "_x0041\xEF\xBF\xBF", Inline("_x005F_x0041_xFFFF_")},
      {"pattern then a TAB stays", "_x0041\tz", Inline("_x0041\tz")},
      {"CR", "a\rb", Inline("a_x000D_b")},
      {"NUL and 0x1F", std::string("a\0b\x1F", 4), Inline("a_x0000_b_x001F_")},
      {"TAB and LF stay", "a\tb\nc", Inline("a\tb\nc")},
      {"U+FFFE", "a\xEF\xBF\xBE", Inline("a_xFFFE_")},
      {"U+FFFF", "\xEF\xBF\xBFz", Inline("_xFFFF_z")},
      {"U+F000 and U+FFFD are plain", "\xEF\x80\x80\xEF\xBF\xBD", Inline("\xEF\x80\x80\xEF\xBF\xBD")},
      {"leading space", " a", Inline(" a", true)},
      {"trailing space", "a ", Inline("a ", true)},
      {"inner space only", "a b", Inline("a b")},
      {"trailing U+00A0", "a\xC2\xA0", Inline("a\xC2\xA0", true)},
      {"leading U+3000", "\xE3\x80\x80x", Inline("\xE3\x80\x80x", true)},
      {"leading TAB", "\ta", Inline("\ta", true)},
      {"leading e-acute", "\xC3\xA9t\xC3\xA9", Inline("\xC3\xA9t\xC3\xA9")},
      {"trailing emoji", "a\xF0\x9F\x98\x80", Inline("a\xF0\x9F\x98\x80")},
      {"ill-formed bytes", "a\xFF\xC3", Inline("a\xEF\xBF\xBD\xEF\xBF\xBD")},
      {"32767 bytes", std::string(32767, 'a'), Inline(std::string(32767, 'a'))},
      {"32768 bytes", std::string(32768, 'a'), Inline(std::string(32768, 'a'))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BiffBuffer b;
    XlsxCellXml::WriteInlineText(b, B(c.input), 0);
    EXPECT_EQ(Text(b), c.xml);
  }
  BiffBuffer b;
  // Shows s ahead of t, a lone underscore left as it is, and the leading space kept by xml:space.
  XlsxCellXml::WriteInlineText(b, B(" _"), 7);
  EXPECT_EQ(Text(b), "<c s=\"7\" t=\"inlineStr\"><is><t xml:space=\"preserve\"> _</t></is></c>");
}

TEST(XlsxCellXmlTest, VerbatimCopyTest) {
  struct Case {
    std::string input;
    bool copy;
  };
  // False does not make a text invalid; it only rules out the unchanged copy. An e-acute at the
  // start yields false here, although WriteInlineText writes the same character unescaped and
  // without xml:space. The limit is 32,767 bytes, so 32,768 plain ASCII letters yield false too.
  const Case cases[] = {
      {"abc", true},
      {"a\xC3\xA9" "b", true},
      {"a_b", false},
      {"a&b", false},
      {" ab", false},
      {"ab\n", false},
      {"a\tb", true},
      {"\xC3\xA9" "b", false},  // non-ASCII first: could be white space
      {"b\xC3\xA9", false},
      {"a\xEF\x80\x80" "b", false},  // 0xEF refuses the copy
      {"a\xFF" "b", false},          // ill-formed
      {"", false},
      {std::string(32767, 'x'), true},
      {std::string(32768, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    EXPECT_EQ(XlsxCellXml::CanCopyUtf8Verbatim(B(c.input)), c.copy);
  }
}

TEST(XlsxCellXmlTest, ValueCells) {
  struct Case {
    const char* name;
    void (*write)(BiffBuffer&);
    const char* xml;
  };
  const Case cases[] = {
      {"true", [](BiffBuffer& b) { XlsxCellXml::WriteBoolCell(b, true, 0); }, "<c t=\"b\"><v>1</v></c>"},
      {"false, style 4", [](BiffBuffer& b) { XlsxCellXml::WriteBoolCell(b, false, 4); },
       "<c s=\"4\" t=\"b\"><v>0</v></c>"},
      {"shared 12 style 2", [](BiffBuffer& b) { XlsxCellXml::WriteSharedStringCell(b, 12, 2); },
       "<c s=\"2\" t=\"s\"><v>12</v></c>"},
      {"empty style 3", [](BiffBuffer& b) { XlsxCellXml::WriteEmptyCell(b, 3); }, "<c s=\"3\"/>"},
      {"empty style 0", [](BiffBuffer& b) { XlsxCellXml::WriteEmptyCell(b, 0); }, "<c/>"},
      {"int64 min", [](BiffBuffer& b) { XlsxCellXml::WriteIntegerCell(b, 0, INT64_MIN); },
       "<c><v>-9223372036854775808</v></c>"},
      {"int64 max style 2147483647",
       [](BiffBuffer& b) { XlsxCellXml::WriteIntegerCell(b, INT32_MAX, INT64_MAX); },
       "<c s=\"2147483647\"><v>9223372036854775807</v></c>"},
      {"number", [](BiffBuffer& b) { XlsxCellXml::WriteNumberCell(b, 1, 45292.5); },
       "<c s=\"1\"><v>45292.5</v></c>"},
      {"largest double", [](BiffBuffer& b) { XlsxCellXml::WriteNumberCell(b, 0, -1.7976931348623157e308); },
       "<c><v>-1.7976931348623157E+308</v></c>"},
      {"0.1 + 0.2", [](BiffBuffer& b) { XlsxCellXml::WriteNumberCell(b, 0, 0.1 + 0.2); },
       "<c><v>0.30000000000000004</v></c>"},
      {"pieces", [](BiffBuffer& b) {
         // WriteCellStartWithValue opens the cell and its value, so the caller appends just the
         // digits and WriteCellEnd closes both. WriteCellStart opens the cell alone, without a
         // value element.
         XlsxCellXml::WriteCellStartWithValue(b, 5, "");
         b.Append(std::string_view("9"));
         XlsxCellXml::WriteCellEnd(b);
         XlsxCellXml::WriteCellStart(b, 0, "e");
       },
       "<c s=\"5\"><v>9</v></c><c t=\"e\">"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BiffBuffer b(16);
    c.write(b);
    EXPECT_EQ(Text(b), c.xml);
  }
}

TEST(XlsxCellXmlTest, NonFiniteNumbersFailBeforeAnyByte) {
  struct Case {
    double value;
    const char* message;
  };
  const Case cases[] = {
      {std::numeric_limits<double>::quiet_NaN(),
       "Cannot write non-finite value 'NaN' to a spreadsheet cell. (Parameter 'value')"},
      {std::numeric_limits<double>::infinity(),
       "Cannot write non-finite value 'Infinity' to a spreadsheet cell. (Parameter 'value')"},
      {-std::numeric_limits<double>::infinity(),
       "Cannot write non-finite value '-Infinity' to a spreadsheet cell. (Parameter 'value')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    BiffBuffer b;
    // These bytes stand for a row already begun: the comparison after the catch shows that the
    // refused number added nothing and took nothing away.
    b.Append(std::string_view("<row>"));
    try {
      XlsxCellXml::WriteNumberCell(b, 0, c.value);
      ADD_FAILURE() << "written";
    } catch (const ArgumentError& e) {
      EXPECT_EQ(e.Message(), c.message);
      EXPECT_EQ(e.ParamName(), "value");
    }
    EXPECT_EQ(Text(b), "<row>");
  }
}

}  // namespace
}  // namespace tabulo
