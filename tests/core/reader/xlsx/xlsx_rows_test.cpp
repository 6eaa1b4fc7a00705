// Worksheet rows from small SpreadsheetML fragments, in memory and through
// streams that return reads of 1, 7, 4096 and random sizes.
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "core/io/errors.h"
#include "core/io/value_text.h"
#include "core/reader/xlsx/xlsx_rows.h"
#include "core/reader/xlsx/xlsx_workbook.h"
#include "core/io/double_text.h"

namespace tabulo {
namespace {

// A stream that hands out its bytes in reads of a fixed or random size.
class ChunkedStream final : public Stream {
 public:
  // A chunk of 0 selects random read sizes; any other value is the most that one read returns. The
  // seed matters only in random mode, where the same seed repeats the same sizes.
  ChunkedStream(std::string bytes, size_t chunk, uint32_t seed = 0)
      : bytes_(std::move(bytes)), chunk_(chunk), rng_(seed) {}
  bool CanRead() const override { return true; }
  bool CanSeek() const override { return false; }
  size_t Read(std::span<uint8_t> dest) override {
    if (pos_ >= bytes_.size() || dest.empty()) return 0;
    // A random size lies between 1 and 9000 and is never 0, since a read of 0 bytes before the end
    // would pass for the end of the stream.
    size_t n = chunk_ == 0 ? 1 + rng_() % 9000 : chunk_;
    // The size is cut to the room offered and to what is left: with 10 bytes left and a chunk of
    // 7, two reads give 7 and then 3. The subtraction can't wrap, because the check above has
    // already returned once pos_ reached the end.
    n = std::min({n, dest.size(), bytes_.size() - pos_});
    std::memcpy(dest.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t chunk_;
  size_t pos_ = 0;
  std::mt19937 rng_;
};

// Shared strings and style flags in the form the reader takes: the texts joined in one buffer,
// with their bounds as offsets. Each test keeps its Strings in a local that outlives the
// enumerator built from Data(); new tests should do the same.
struct Strings {
  std::string bytes;
  // Holds one entry more than there are items, starting at 0, so item i runs from offsets[i] to
  // offsets[i + 1]. The items zero, one and two give 0, 4, 7, 10; an empty table gives just 0.
  std::vector<int32_t> offsets{0};
  std::vector<uint8_t> flags;
  explicit Strings(std::vector<std::string> items, std::vector<uint8_t> date_flags = {})
      : flags(std::move(date_flags)) {
    for (auto& s : items) {
      bytes += s;
      offsets.push_back(static_cast<int32_t>(bytes.size()));
    }
  }
  XlsxSheetData Data(bool date1904 = false) const {
    XlsxSheetData d;
    d.shared_bytes = AsBytes(bytes);
    d.shared_offsets = offsets;
    d.date_flags = flags;
    d.date1904 = date1904;
    return d;
  }
};

struct Cell {
  int32_t column;
  int32_t kind;
  std::string text;
  int32_t source = -1;  // -1: don't check
  bool has_number = false;
  double number = 0;
};

// Picks the buffer that TextSource names, then cuts the text out by its offset and length within
// that buffer. In FragmentTable's in-memory runs, source 1 goes with shared strings found in the
// table, 2 with text left as it stands in the input, and 0 with, among others, text that had to be
// decoded.
std::string TextOf(const Row& row, const CellDesc& c) {
  std::span<const uint8_t> span = c.TextSource == 0 ? row.Text0 : c.TextSource == 1 ? row.Text1 : row.Text2;
  return std::string(reinterpret_cast<const char*>(span.data()) + c.TextOffset,
                     static_cast<size_t>(c.TextLength));
}

using Rows = std::vector<std::vector<Cell>>;

// Drains the enumerator into plain values. Each text is copied before the next Advance, so the
// result doesn't depend on how long a row's buffers stay valid. A row without cells is kept as an
// empty list and counts as a row.
Rows ReadAll(XlsxRowEnumerator& e) {
  Rows rows;
  while (e.Advance()) {
    std::vector<Cell> cells;
    for (const CellDesc& c : e.Current().Cells) {
      cells.push_back({c.Column, c.Kind, TextOf(e.Current(), c), c.TextSource, c.HasNumber, c.Number});
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

std::string Sheet(const std::string& rows, const std::string& prefix = "") {
  // The prefix comes with its colon, as in x:, because element names need it, while the
  // declaration needs xmlns:x; hence the last character is cut. The empty prefix is handled first,
  // as size() - 1 would wrap around for it. The rows go in unchanged, so the caller must have
  // prefixed them already.
  std::string ns = prefix.empty() ? "xmlns" : "xmlns:" + prefix.substr(0, prefix.size() - 1);
  return "<?xml version=\"1.0\"?><" + prefix + "worksheet " + ns +
         "=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><" + prefix + "sheetData>" +
         rows + "</" + prefix + "sheetData></" + prefix + "worksheet>";
}

Rows ReadMemory(const std::string& xml, const Strings& s, bool date1904 = false) {
  XlsxRowEnumerator e(s.Data(date1904), AsBytes(xml), 0, false);
  return ReadAll(e);
}

// Data() is called without an argument, so streams run in the 1900 date system and the result
// can't be held against values expected under 1904. The 0 after 4096 stands where
// RowLargerThanMaxCellBytesFails passes its limit of 8192; with 0, a row of 8 MiB is read.
Rows ReadStream(const std::string& xml, const Strings& s, size_t chunk, uint32_t seed = 1) {
  XlsxRowEnumerator e(s.Data(), std::make_shared<ChunkedStream>(xml, chunk, seed), 4096, 0, false);
  return ReadAll(e);
}

void ExpectRows(const Rows& got, const Rows& want) {
  // The ASSERT macros return from this helper, not from the calling test, so a size mismatch skips
  // the cell comparison while the test runs on. They also keep the indexing below within both
  // lists.
  ASSERT_EQ(got.size(), want.size());
  for (size_t r = 0; r < got.size(); ++r) {
    ASSERT_EQ(got[r].size(), want[r].size()) << "row " << r;
    for (size_t c = 0; c < got[r].size(); ++c) {
      SCOPED_TRACE("row " + std::to_string(r) + " cell " + std::to_string(c));
      EXPECT_EQ(got[r][c].column, want[r][c].column);
      EXPECT_EQ(got[r][c].kind, want[r][c].kind);
      EXPECT_EQ(got[r][c].text, want[r][c].text);
      if (want[r][c].source >= 0) {
        EXPECT_EQ(got[r][c].source, want[r][c].source);
      }
      // Whether a number is present is compared for every cell, its value only where one is
      // expected. EXPECT_DOUBLE_EQ allows a few units in the last place; exact bits are left to
      // NumberValuesEqualTheDecimalParserBitForBit.
      EXPECT_EQ(got[r][c].has_number, want[r][c].has_number);
      if (want[r][c].has_number) {
        EXPECT_DOUBLE_EQ(got[r][c].number, want[r][c].number);
      }
    }
  }
}

// These must match the numbers the reader puts in CellDesc::Kind, as kinds are compared as plain
// integers. No case here expects kind 5, so it has no name.
constexpr int kStr = 1, kNum = 2, kDate = 3, kBool = 4, kErr = 6;

TEST(XlsxRowsTest, FragmentTable) {
  const Strings strings({"zero", "one", "two"}, {0, 0, 0, 1});
  struct Case {
    const char* name;
    std::string rows;
    Rows want;
    bool date1904 = false;
  };
  // Some expectations need working out. In the case without references, the empty D1 gives no cell
  // but takes column 3, so the next value lands in column 4. Index 4294967296 is 2 to the power 32
  // and would turn into 0, the item "zero", if cut to 32 bits; it must give empty text instead.
  // The 1904 serial is the 1900 one less 1462 days: 45352.5 - 1462 = 43890.5.
  const std::vector<Case> cases = {
      {"shared string and number",
       R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="C1"><v>2.5</v></c></row>)",
       {{{0, kStr, "zero", 1}, {2, kNum, "2.5", 2, true, 2.5}}}},
      {"cells without references follow position",
       R"(<row><c><v>1</v></c><c><v>2</v></c><c r="D1"/><c><v>5</v></c></row>)",
       {{{0, kNum, "1", 2, true, 1}, {1, kNum, "2", 2, true, 2}, {4, kNum, "5", 2, true, 5}}}},
      {"styled empty cell and an empty element add nothing",
       R"(<row><c r="B1" s="7"/><c r="C1" s="3"></c><c r="D1"></c></row>)",
       {{}}},
      {"ten-digit style overflowing 32 bits takes the general walk",
       R"(<row><c r="A1" s="9999999999"><v>1</v></c><c r="B1" s="2147483647"><v>2</v></c></row>)",
       {{{0, kNum, "1", -1, true, 1}, {1, kNum, "2", -1, true, 2}}}},
      {"self-closing row", R"(<row r="5"/><row r="6"><c r="A6"><v>1</v></c></row>)",
       {{}, {{0, kNum, "1", 2, true, 1}}}},
      {"lower-case reference takes the next column",
       R"(<row><c r="B1"><v>1</v></c><c r="c1"><v>2</v></c></row>)",
       {{{1, kNum, "1", 2, true, 1}, {2, kNum, "2", 2, true, 2}}}},
      {"bool and error", R"(<row><c r="A1" t="b"><v>1</v></c><c r="B1" t="e"><v>#N/A</v></c></row>)",
       {{{0, kBool, "1", 2}, {1, kErr, "#N/A", 2}}}},
      {"shared index out of range", R"(<row><c r="A1" t="s"><v>99999</v></c></row>)",
       {{{0, kStr, "", 1}}}},
      {"shared index beyond 32 bits never wraps",
       R"(<row><c r="A1" t="s"><v>4294967296</v></c><c r="B1" t="s"><v> 1</v></c></row>)",
       {{{0, kStr, "", -1}, {1, kStr, "", 0}}}},
      {"17 significant digits keep their text but no fast number",
       R"(<row><c r="A1"><v>0.12345678901234567</v></c></row>)",
       {{{0, kNum, "0.12345678901234567", 2, false}}}},
      {"date style", R"(<row><c r="A1" s="3"><v>45352</v></c></row>)",
       {{{0, kDate, "45352", 2, true, 45352}}}},
      {"iso date in 1900", R"(<row><c r="A1" t="d"><v>2024-03-01T12:00:00</v></c><c t="d"><v>word</v></c></row>)",
       {{{0, kDate, "45352.5", 0, true, 45352.5}, {1, kStr, "word", 0}}}},
      {"iso date in 1904", R"(<row><c r="A1" t="d"><v>2024-03-01T12:00:00</v></c></row>)",
       {{{0, kDate, "43890.5", 0, true, 43890.5}}}, true},
      {"formula string decoded", R"(<row><c r="A1" t="str"><v>a&amp;b</v></c><c r="B1" t="str"><v>ab</v></c><c t="str"><v>x_x0041_</v></c></row>)",
       {{{0, kStr, "a&b", 0}, {1, kStr, "ab", 2}, {2, kStr, "xA", 0}}}},
      {"inline string runs without phonetic text",
       R"(<row><c r="A1" t="inlineStr"><is><r><t>a</t></r><r><t xml:space="preserve"> b</t></r><rPh sb="0" eb="1"><t>X</t></rPh></is></c><c t="inlineStr"><is><t>plain</t></is></c></row>)",
       {{{0, kStr, "a b", 0}, {1, kStr, "plain", 2}}}},
      {"general attribute walk: quotes, tabs, order",
       "<row><c\tt='s'\n s=\"3\" r='B2'><v>1</v></c><c t=\"n\" r=\"C2\" foo=\"x\"><v attr=\"1\">7</v></c></row>",
       {{{1, kStr, "one", 1}, {2, kNum, "7", 0, true, 7}}}},
      {"markup between and inside rows",
       R"(<!-- <row><c><v>9</v></c></row> --><row><![CDATA[<c><v>8</v></c>]]><c r="A1"><f>SUM()</f><v>3</v></c><extLst/></row>)",
       {{{0, kNum, "3", 0, true, 3}}}},
      {"decreasing references keep document order",
       R"(<row><c r="C1"><v>1</v></c><c r="A1"><v>2</v></c></row>)",
       {{{2, kNum, "1", 2, true, 1}, {0, kNum, "2", 2, true, 2}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRows(ReadMemory(Sheet(c.rows), strings, c.date1904), c.want);
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{0}}) {
      SCOPED_TRACE(chunk);
      auto got = ReadStream(Sheet(c.rows), strings, chunk);
      auto want = c.want;
      // Text sources may differ between modes only where the Part allows
      // none; compare everything but the source.
      for (auto& r : want) for (auto& cell : r) cell.source = -1;
      // ReadStream works in the 1900 system, where the 1904 case would give 45352.5 instead of
      // 43890.5, so that case is streamed but its result is not compared.
      if (!c.date1904) ExpectRows(got, want);
    }
  }
}

// t="d" values: ISO dates and date-times by the date system, a time of day
// alone as its fraction of a day in either system (never put on the day of
// reading), and everything else as text.
TEST(XlsxRowsTest, IsoDateValueTable) {
  // There are no date flags, so style 3 is not a date style here, and a kDate cell can come only
  // from t="d" together with its value.
  const Strings strings({});
  struct Case {
    const char* value;
    const char* text;  // the date cell's serial text; empty: a String cell of the value
    double serial = 0;
    bool date1904 = false;
  };
  // The table marks the limits of the format. Seven fraction digits are read and cut, not rounded,
  // to milliseconds, so 23:59:59.9999999 gives 86399999 of 86400000; eight digits make the value
  // text. A zone such as +05:30 is accepted without shifting the time, while +24:00 makes the
  // value text. Hours need two digits, and 24:00 stays text.
  const Case cases[] = {
      {"23:44:51.894", "0.9894895138888888", 85491894.0 / 86400000},
      {"23:44:51.894000", "0.9894895138888888", 85491894.0 / 86400000},
      {"23:44:51.894", "0.9894895138888888", 85491894.0 / 86400000, true},
      {"12:00", "0.5", 0.5},
      {"12:00", "0.5", 0.5, true},
      {"00:00", "0", 0},
      {"00:00:00.0", "0", 0},
      {"12:30:15", "0.5210069444444444", 45015.0 / 86400},
      {"23:59:59.9999999", "0.999999988425926", 86399999.0 / 86400000},
      {" 12:00\t", "0.5", 0.5},
      {"12:00Z", "0.5", 0.5},
      {"12:00 Z", "0.5", 0.5},
      {"12:00:00.5z", "0.500005787037037", 43200500.0 / 86400000},
      {"12:00:00+05:30", "0.5", 0.5},
      {"12:00-01:00", "0.5", 0.5},
      {"24:00", ""},
      {"24:00:00", ""},
      {"25:00", ""},
      {"12:60", ""},
      {"12:30:60", ""},
      {"9:30", ""},
      {"12", ""},
      {"12:0", ""},
      {"12:00:0", ""},
      {"12:00:00.", ""},
      {"12:00:00.12345678", ""},
      {"12:00:00,5", ""},
      {"T12:00", ""},
      {"12:00+24:00", ""},
      {"12:00+05", ""},
      {"12:00 PM", ""},
      {"12h00", ""},
      {"2024-03-01T12:00:00", "45352.5", 45352.5},
      {"2024-03-01T12:00:00", "43890.5", 43890.5, true},
      {"2024-03-01", "45352", 45352},
      {"2024-03-01T12:00Z", "45352.5", 45352.5},
      {"2024-03-01 12:00:00+02:00", "45352.5", 45352.5},
      {"2024-03-01T24:00:00", ""},
      {"0099-12-31", ""},
      {"word", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.value) + (c.date1904 ? " (1904)" : ""));
    // The same value goes in twice, with and without a reference, with the attributes in another
    // order and under styles 3 and 0. Both cells must come out alike, the second one column
    // further on.
    const std::string xml = Sheet(std::string(R"(<row><c r="A1" s="3" t="d"><v>)") + c.value +
                                  R"(</v></c><c t="d" s="0"><v>)" + c.value + "</v></c></row>");
    const bool is_date = *c.text != '\0';
    const Cell want = is_date ? Cell{0, kDate, c.text, 0, true, c.serial} : Cell{0, kStr, c.value, 0, false};
    Cell second = want;
    second.column = 1;
    ExpectRows(ReadMemory(xml, strings, c.date1904), {{want, second}});
    if (c.date1904) continue;
    for (size_t chunk : {size_t{1}, size_t{7}}) {
      SCOPED_TRACE(chunk);
      ExpectRows(ReadStream(xml, strings, chunk), {{want, second}});
    }
  }
}

// The fragment with every element name given `prefix` ("x:").
std::string PrefixElements(const std::string& xml, const std::string& prefix) {
  std::string out;
  // Inserts the prefix after each opening angle bracket that starts a name. In a closing tag the
  // slash is copied first and stepped over, so the prefix lands between slash and name; comments,
  // CDATA sections and processing instructions keep their opening. Nothing is parsed, so a tag
  // inside a comment would be prefixed too.
  for (size_t i = 0; i < xml.size(); ++i) {
    out += xml[i];
    if (xml[i] != '<' || i + 1 >= xml.size()) continue;
    if (xml[i + 1] == '/') {
      out += '/';
      ++i;
    } else if (xml[i + 1] == '!' || xml[i + 1] == '?') {
      continue;
    }
    out += prefix;
  }
  return out;
}

// A number, date, boolean or error cell without a value, or with an empty
// one, gives no cell, however the element is written: its column is still
// taken, so a following cell without a reference lands after it. The
// string types keep their empty text. Every road reads the same: in
// memory, streamed at any read size, as a pipeline chunk, prefixed or not.
TEST(XlsxRowsTest, CellsWithoutAValueTable) {
  const Strings strings({"zero"}, {0, 0, 0, 1});
  struct Case {
    const char* name;
    const char* cell;  // at B1, between A1 = 1 and a cell without reference = 3
    std::vector<Cell> want;  // at column 1
  };
  // An empty want means that B1 gives no cell. White space around or instead of the v element
  // counts as no value, but one space inside v is a value: it stays as a number cell with its text
  // and no number. The types s, str and inlineStr keep a cell with empty text where the others
  // give none.
  const Case cases[] = {
      {"self-closed", R"(<c r="B1" s="3"/>)", {}},
      {"open and close tag", R"(<c r="B1"></c>)", {}},
      {"open and close tag, date style", R"(<c r="B1" s="3"></c>)", {}},
      {"white space only", "<c r=\"B1\">\n  </c>", {}},
      {"empty value", R"(<c r="B1"><v></v></c>)", {}},
      {"self-closed value", R"(<c r="B1"><v/></c>)", {}},
      {"self-closed value with a space", R"(<c r="B1"><v /></c>)", {}},
      {"empty value with attributes", R"(<c r="B1"><v xml:space="preserve"></v></c>)", {}},
      {"formula without cached value", R"(<c r="B1" s="17"><f>IF(A1>0,"a","b")</f></c>)", {}},
      {"formula with an empty cached value", R"(<c r="B1"><f>A1*2</f><v></v></c>)", {}},
      {"white space around a formula", "<c r=\"B1\" s=\"3\">\n  <f>SUM(A1:A9)</f>\n</c>", {}},
      {"general attribute walk", "<c\tr=\"B1\"  s='3'><v></v></c>", {}},
      {"t=n", R"(<c r="B1" t="n"></c>)", {}},
      {"t=n, empty value", R"(<c r="B1" t="n"><v></v></c>)", {}},
      {"t=d", R"(<c r="B1" t="d"></c>)", {}},
      {"t=d, empty value", R"(<c r="B1" s="3" t="d"><v></v></c>)", {}},
      {"t=b", R"(<c r="B1" t="b"></c>)", {}},
      {"t=b, empty value", R"(<c r="B1" t="b"><v></v></c>)", {}},
      {"t=b, formula", R"(<c r="B1" t="b"><f>A1>0</f></c>)", {}},
      {"t=e", R"(<c r="B1" t="e"></c>)", {}},
      {"t=e, self-closed value", R"(<c r="B1" t="e"><v/></c>)", {}},
      {"t=e, formula", R"(<c r="B1" t="e"><f>1/0</f></c>)", {}},
      {"unknown type reads as a number", R"(<c r="B1" t="zz"><v></v></c>)", {}},
      {"a value of one space stays", R"(<c r="B1"><v> </v></c>)", {{1, kNum, " ", -1, false}}},
      {"t=str, empty cached value", R"(<c r="B1" t="str"><f>""</f><v></v></c>)", {{1, kStr, "", -1}}},
      {"t=str, no value", R"(<c r="B1" t="str"><f>""</f></c>)", {{1, kStr, "", -1}}},
      {"t=s, empty value", R"(<c r="B1" t="s"><v></v></c>)", {{1, kStr, "", -1}}},
      {"t=s, no value", R"(<c r="B1" t="s"></c>)", {{1, kStr, "", -1}}},
      {"t=inlineStr, no content", R"(<c r="B1" t="inlineStr"></c>)", {{1, kStr, "", -1}}},
      {"t=inlineStr, empty run", R"(<c r="B1" t="inlineStr"><is><t></t></is></c>)", {{1, kStr, "", -1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The last cell has no reference, so finding it in column 2 shows that B1 took its column even
    // when it gave no cell.
    const std::string row = std::string(R"(<row r="1"><c r="A1"><v>1</v></c>)") + c.cell + "<c><v>3</v></c></row>";
    std::vector<Cell> cells = {{0, kNum, "1", -1, true, 1}};
    cells.insert(cells.end(), c.want.begin(), c.want.end());
    cells.push_back({2, kNum, "3", -1, true, 3});
    const Rows want = {cells};
    for (const std::string prefix : {"", "x:"}) {
      SCOPED_TRACE(prefix);
      const std::string rows = PrefixElements(row, prefix);
      const std::string xml = Sheet(rows, prefix);
      ExpectRows(ReadMemory(xml, strings), want);
      for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, size_t{0}}) {
        SCOPED_TRACE(chunk);
        ExpectRows(ReadStream(xml, strings, chunk), want);
      }
      // A pipeline chunk: the rows alone, the prefix given.
      const ByteView given = AsBytes(prefix);
      // The rows stand alone, with no sheetData from which a prefix could be taken, so the prefix
      // is passed in, also when it is empty. The second row checks that reading goes on past the
      // first.
      const std::string two_rows = rows + rows;
      XlsxRowEnumerator chunk(strings.Data(), AsBytes(two_rows), 0, false, &given);
      ExpectRows(ReadAll(chunk), {cells, cells});
    }
  }
}

// The prefix that counts is the one of sheetData, whatever the root's: a
// macro sheet's root carries another namespace's prefix over unprefixed
// children, and a worksheet may bind the main namespace to any prefix.
TEST(XlsxRowsTest, PrefixOfTheSheetDataCounts) {
  const Strings strings({"s0"});
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string rows = R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1"><v>4</v></c></row>)";
  const std::string before = R"(<dimension ref="A1:B1"/><sheetViews><sheetView workbookViewId="0"/></sheetViews>)";
  struct Case {
    const char* name;
    std::string xml;
    std::string prefix;  // the one detected
    bool reads = true;
  };
  // The root's prefix, a sheetData tag in a comment and another in a CDATA section each offer a
  // prefix that must not be taken. A sheet with no sheetData falls back on the prefix of its first
  // row.
  const std::vector<Case> cases = {
      {"macro sheet", R"(<?xml version="1.0"?><xm:macrosheet xmlns=")" + main +
                          R"(" xmlns:xm="http://schemas.microsoft.com/office/excel/2006/main">)" + before +
                          "<sheetData>" + rows + "</sheetData></xm:macrosheet>", ""},
      {"macro sheet, no prolog and nothing before sheetData",
       R"(<xm:macrosheet xmlns:xm="http://schemas.microsoft.com/office/excel/2006/main" xmlns=")" + main +
           R"("><sheetData>)" + rows + "</sheetData></xm:macrosheet>", ""},
      {"prefixed root, comments and a CDATA section before sheetData",
       R"(<a:worksheet xmlns:a="other" xmlns=")" + main + R"("><!-- a> <x:sheetData> --><![CDATA[b> <y:sheetData>]]>)" +
           before + "<sheetData>" + rows + "</sheetData></a:worksheet>", ""},
      {"unprefixed root, prefixed children",
       R"(<worksheet xmlns="other" xmlns:x=")" + main + R"(">)" + PrefixElements(before + "<sheetData>" + rows, "x:") +
           "</x:sheetData></worksheet>", "x:"},
      {"every element prefixed", Sheet(PrefixElements(rows, "x:"), "x:"), "x:"},
      {"no prefix", Sheet(rows), ""},
      {"no sheetData: the first row's prefix", R"(<x:worksheet xmlns:x="m">)" + PrefixElements(rows, "x:") + "</x:worksheet>", "x:"},
      {"rows of another prefix than sheetData's are not read",
       R"(<xm:macrosheet xmlns="m" xmlns:xm="x"><sheetData>)" + PrefixElements(rows, "xm:") + "</sheetData></xm:macrosheet>", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Rows want = c.reads ? Rows{{{0, kStr, "s0", -1}, {1, kNum, "4", -1, true, 4}}} : Rows{};
    ExpectRows(ReadMemory(c.xml, strings), want);
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}, size_t{0}}) {
      SCOPED_TRACE(chunk);
      ExpectRows(ReadStream(c.xml, strings, chunk), want);
      // A second enumerator is asked for its prefix before the first Advance and then read to the
      // end, since finding the prefix must not lose bytes that the rows need. Seed 3 also gives
      // the random mode other sizes than ReadStream's default seed.
      XlsxRowEnumerator e(strings.Data(), std::make_shared<ChunkedStream>(c.xml, chunk, 3), 4096, 0, false);
      const ByteView prefix = e.DetectedPrefix();
      EXPECT_EQ(std::string(prefix.begin(), prefix.end()), c.prefix);
      ExpectRows(ReadAll(e), want);
    }
  }
}

// The walk to sheetData steps over a comment or CDATA section whole, also
// when a read ends just after its "<!": a '>' inside it ends nothing, and a
// sheetData tag inside it is not the sheet's.
TEST(XlsxRowsTest, PrefixWalkStepsOverCommentsWhateverTheReadSize) {
  const Strings strings({});
  const std::string rows = R"(<row><c r="A1"><v>1</v></c></row>)";
  const Rows want = {{{0, kNum, "1", -1, true, 1}}};
  // Each round moves the comment and the CDATA section one byte further on. With reads of 7 bytes,
  // seven rounds in a row put a read boundary at each possible place in them, including just after
  // their opening characters.
  for (size_t pad = 0; pad < 300; ++pad) {
    SCOPED_TRACE(pad);
    const std::string xml = R"(<xm:macrosheet xmlns="m" xmlns:xm="x"><sheetPr codeName=")" + std::string(pad, 'p') +
                            R"("/><!-- a> <x:sheetData> --><![CDATA[b> <y:sheetData>]]><sheetData>)" + rows +
                            "</sheetData></xm:macrosheet>";
    for (size_t chunk : {size_t{1}, size_t{7}}) {
      SCOPED_TRACE(chunk);
      ExpectRows(ReadStream(xml, strings, chunk), want);
    }
  }
}

TEST(XlsxRowsTest, PrefixedWorksheetIgnoresUnprefixedRows) {
  const Strings strings({"s0"});
  // The prefix in force is x:, so the plain row at the end is skipped. The number 4 is expected in
  // source 0, while FragmentTable expects source 2 for a number written the same way without a
  // prefix.
  std::string xml = Sheet(R"(<x:row><x:c r="A1" t="s"><x:v>0</x:v></x:c><x:c r="B1"><x:v>4</x:v></x:c></x:row><row><c><v>9</v></c></row>)", "x:");
  ExpectRows(ReadMemory(xml, strings), {{{0, kStr, "s0", 1}, {1, kNum, "4", 0, true, 4}}});
}

TEST(XlsxRowsTest, RootAfterLongPrologIsFoundWhateverTheReadSize) {
  const Strings strings({});
  // The comment is longer than the largest read below, 4096 bytes, and holds something shaped like
  // a prefixed tag, so the root has to be found across reads and not inside the comment.
  std::string comment = "<!-- " + std::string(5000, 'c') + " <x:not-the-root> -->";
  std::string xml = Sheet(R"(<x:row><x:c><x:v>1</x:v></x:c></x:row>)", "x:");
  xml.insert(xml.find("?>") + 2, comment + "<?pi data?>\n");
  Rows want = {{{0, kNum, "1", -1, true, 1}}};
  ExpectRows(ReadMemory(xml, strings), want);
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) ExpectRows(ReadStream(xml, strings, chunk), want);
}

TEST(XlsxRowsTest, CutLastRowDeliversCompleteCells) {
  const Strings strings({});
  // The input stops inside the value of B2. The second row is still delivered with A2, which is
  // complete, while B2 is left out instead of appearing with part of its value.
  std::string xml = R"(<worksheet><sheetData><row><c r="A1"><v>1</v></c></row><row><c r="A2"><v>2</v></c><c r="B2"><v>3)";
  Rows want = {{{0, kNum, "1", -1, true, 1}}, {{0, kNum, "2", -1, true, 2}}};
  XlsxRowEnumerator e(strings.Data(), AsBytes(xml), 0, false);
  ExpectRows(ReadAll(e), want);
  EXPECT_TRUE(e.InputEnded());
  EXPECT_FALSE(e.Advance());
  for (size_t chunk : {size_t{1}, size_t{7}}) ExpectRows(ReadStream(xml, strings, chunk), want);
}

TEST(XlsxRowsTest, ColumnLimit) {
  const Strings strings({});
  // XFD is column 16384, the last one allowed, and XFE is 24 * 676 + 6 * 26 + 5 = 16385. AAAA1
  // passes the limit by having four letters.
  for (const char* ref : {"XFE1", "AAAA1"}) {
    SCOPED_TRACE(ref);
    std::string xml = Sheet(std::string("<row><c r=\"") + ref + "\"><v>1</v></c></row>");
    XlsxRowEnumerator e(strings.Data(), AsBytes(xml), 0, false);
    try {
      e.Advance();
      FAIL() << "no failure";
    } catch (const ExcelLimitExceededException& ex) {
      EXPECT_EQ(ex.LimitName(), "Columns");
      EXPECT_EQ(ex.Limit(), 16384);
    }
  }
}

TEST(XlsxRowsTest, RowLargerThanMaxCellBytesFails) {
  const Strings strings({});
  std::string row = "<row>";
  // Each cell takes 19 bytes, so the row comes to about 38000, far over the limit of 8192 passed
  // below, while the markup around the row stays well under it.
  for (int i = 0; i < 2000; ++i) row += "<c><v>12345</v></c>";
  row += "</row>";
  XlsxRowEnumerator e(strings.Data(), std::make_shared<ChunkedStream>(Sheet(row), 4096), 4096, 8192,
                      false);
  EXPECT_THROW(
      {
        try {
          // The inner catch checks which limit was hit and throws again, because EXPECT_THROW must
          // still see the exception leave the block.
          e.Advance();
        } catch (const ExcelLimitExceededException& ex) {
          EXPECT_EQ(ex.LimitName(), "MaxCellBytes");
          throw;
        }
      },
      ExcelLimitExceededException);
}

TEST(XlsxRowsTest, LongRowInShortReadsIsScannedBoundedTimes) {
  // One 8 MiB row delivered 7 bytes at a time: rescans stay within 4x.
  const Strings strings({});
  std::string row = "<row>";
  const std::string cell = "<c t=\"str\"><v>" + std::string(520, 'x') + "</v></c>";
  while (row.size() < (size_t{8} << 20)) row += cell;
  row += "</row>";
  std::string xml = Sheet(row);
  // Reads of 7 bytes mean more than a million reads for this row. Scanning from the row's start
  // after each one would grow with the square of its length; the bound on ScannedBytes() would
  // show it.
  XlsxRowEnumerator e(strings.Data(), std::make_shared<ChunkedStream>(xml, 7), 4096, 0, false);
  ASSERT_TRUE(e.Advance());
  EXPECT_GT(e.Current().Cells.size(), 15000u);
  EXPECT_FALSE(e.Advance());
  EXPECT_LE(e.ScannedBytes(), static_cast<int64_t>(4 * xml.size()));
}

TEST(XlsxRowsTest, RandomSheetsAgreeAcrossReadSizes) {
  const Strings strings({"a", "b&c", "long string value"}, {0, 1});
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::string rows;
    int nrows = 1 + static_cast<int>(rng() % 40);
    for (int r = 0; r < nrows; ++r) {
      rows += "<row r=\"" + std::to_string(r + 1) + "\">";
      int ncells = static_cast<int>(rng() % 12);
      for (int c = 0; c < ncells; ++c) {
        switch (rng() % 6) {
          // Indexes run from 0 to 4 over three strings, so 3 and 4 lie out of range, and the modes
          // must agree on those cells too.
          case 0: rows += "<c t=\"s\"><v>" + std::to_string(rng() % 5) + "</v></c>"; break;
          case 1: rows += "<c s=\"1\"><v>" + std::to_string(rng() % 100000) + ".25</v></c>"; break;
          case 2: rows += "<c t=\"inlineStr\"><is><t>x&lt;" + std::to_string(rng()) + "</t></is></c>"; break;
          case 3: rows += "<c t=\"str\"><f>A1</f><v>s" + std::string(rng() % 300, 'y') + "</v></c>"; break;
          // Gives no cell but moves the position to Z, column 25, so a following cell without a
          // reference lands in column 26. A later Z9 in the row sets the position to Z again.
          case 4: rows += "<c r=\"Z9\"/>"; break;
          default: rows += "<!-- c --><c t=\"b\"><v>0</v></c>"; break;
        }
      }
      rows += "</row>";
    }
    std::string xml = Sheet(rows);
    // The in-memory result is the expectation, so this test shows that the modes agree, not that
    // either is right; the tables above check the values themselves.
    Rows want = ReadMemory(xml, strings);
    for (auto& r : want) for (auto& cell : r) cell.source = -1;
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}, size_t{0}}) {
      ExpectRows(ReadStream(xml, strings, chunk, static_cast<uint32_t>(round)), want);
    }
  }
}

// The row reader reads plain decimals inline; whatever the text, a number
// cell must carry exactly what the general decimal parser makes of it.
TEST(XlsxRowsTest, NumberValuesEqualTheDecimalParserBitForBit) {
  std::vector<std::string> texts = {
      "0", "-0", "1", "-1", "1.", ".5", "-.5", ".", "-", "+1", "007", "0.1", "134.36",
      "847.4299999999999", "0.1343642441124012", "-731271511", "36563.5756", "-34743.3737",
      "999999999999999", "9999999999999999", "123456789012345", "1234567890123456",
      "0.000000000000001", "0.0000000000000012345", "99999999999999.9", "1.5e3", "1E-2",
      "1.2.3", "12a", " 1", "1 ", "45352", "-0.0", "100000000000000000000",
      "-00000000000000001", "0000000000000000.5", "0.00000000000000000000001",
      "12345678901234567890123", "123456789012345678901234567890.5", "-", "-.", "1-"};
  std::mt19937 rng(11);
  for (int i = 0; i < 2000; ++i) {
    std::string t = rng() % 3 == 0 ? "-" : "";
    int digits = 1 + static_cast<int>(rng() % 17);
    // The point goes in before the digit numbered dot. The values digits and digits + 1 are never
    // reached by the loop and give no point: with four digits, 2 gives 12.34, 0 gives .1234, and 4
    // or 5 gives 1234.
    int dot = static_cast<int>(rng() % (digits + 2));
    for (int d = 0; d < digits; ++d) {
      if (d == dot) t += '.';
      t += static_cast<char>('0' + rng() % 10);
    }
    texts.push_back(t);
  }
  std::string rows;
  for (const std::string& t : texts) rows += "<row><c><v>" + t + "</v></c></row>";
  const Strings strings({});
  Rows got = ReadMemory(Sheet(rows), strings);
  ASSERT_EQ(got.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    double want = 0;
    // The general parser sets the expectation for refusals as well: a text it turns down must give
    // a cell that has no number but keeps the text.
    bool has = NumberText::TryParseDecimal(reinterpret_cast<const uint8_t*>(texts[i].data()),
                                           texts[i].size(), NumberText::kXlsxCap, want);
    ASSERT_EQ(got[i].size(), 1u);
    EXPECT_EQ(got[i][0].has_number, has);
    EXPECT_EQ(got[i][0].text, texts[i]);
    if (has) {
      // The bits are compared because == takes 0 and -0 as equal, and because a difference in the
      // last place has to count as a failure here.
      EXPECT_EQ(std::bit_cast<uint64_t>(got[i][0].number), std::bit_cast<uint64_t>(want));
    }
  }
}

}  // namespace
}  // namespace tabulo
