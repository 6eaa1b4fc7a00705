/*
 * Drives the workbook writer from AddSheet through StartRow and the cell writes to Close, with an
 * in-memory sink, then checks the resulting package. WriteBook runs that path and returns a
 * Written, whose helpers cut out single parts for exact comparison; other checks read the package
 * back through the project's own reader, openpyxl or the npm xlsx package. The order rules matter
 * throughout: a row is closed before the next row or the end of its sheet, and a sheet is ended
 * before the next one is added. Limits, refused cells, failing sinks and the shared string table
 * on its own are covered as well.
 */
#include "core/writer/xlsx/xlsx_workbook_writer.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "core/io/date_serial.h"
#include "core/io/errors.h"
#include "core/reader/excel.h"
#include "core/writer/shared_string_table.h"
#include "tests/core/writer/zip/zip_test_support.h"

namespace tabulo {
namespace {

using namespace zip_test;
using Grid = std::vector<std::vector<std::string>>;

// A constant time keeps the entry stamps the same from run to run. The second is even, so ZIP's
// two-second time stamps can hold it exactly.
ZipClock FixedClock() {
  return [] { return ZipLocalTime{2024, 1, 2, 3, 4, 6}; };
}

// Ticks of a civil date-time (proleptic Gregorian).
int64_t Ticks(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
  // Counts years from March, so that the leap day falls at the end of a year and (153 * m + 2) / 5
  // gives the days before month m. For 2024-01-01: yy is 2023, era 5, yoe 23, doy 306, doe 8395 +
  // 5 - 0 + 306 = 8706, and the result is 730485 + 8706 - 719468 = 19723.
  auto days_from_civil = [](int64_t yy, unsigned mo, unsigned dd) {
    yy -= mo <= 2;
    // Integer division truncates toward zero; taking off 399 first makes it round down for
    // negative years, so that yoe stays within 0 to 399.
    const int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(yy - era * 400);
    const unsigned doy = (153 * (mo > 2 ? mo - 3 : mo + 9) + 2) / 5 + dd - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;  // days since 1970-01-01
  };
  // Both counts start at 1970, so the difference is free of that origin and gives days since
  // 0001-01-01: 19723 + 719162 = 738885 for 2024-01-01.
  const int64_t days = days_from_civil(y, m, d) - days_from_civil(1, 1, 1);
  // One second is 10,000,000 ticks. The 64-bit literal widens the product, since a full day of
  // seconds times that factor would overflow an int.
  return days * DateSerial::kTicksPerDay + ((hh * 60 + mm) * 60 + ss) * int64_t{10000000};
}

// Holds a finished package. Each helper call unpacks the archive again, so no state is kept
// between checks.
struct Written {
  Bytes zip;
  std::string Part(const std::string& name) const {
    for (auto& [n, b] : ReadBack(zip)) {
      if (n == name) return std::string(b.begin(), b.end());
    }
    // An absent part comes back as readable text, so a comparison fails with the part's name in
    // its message instead of with an empty string.
    return std::string("<missing ") + name + ">";
  }
  // The cells between <sheetData> and </sheetData>.
  std::string SheetData(int n = 1) const {
    // Sheet parts are numbered from 1 in the order in which they were added.
    const std::string s = Part(std::string("xl/worksheets/sheet") + std::to_string(n) + ".xml");
    const size_t a = s.find("<sheetData>");
    const size_t b = s.find("</sheetData>");
    // 11 is the length of the opening tag. A sheet without rows has both tags side by side and
    // gives an empty string; if either tag is absent the whole part is returned, so the failed
    // comparison shows what was there.
    return a == std::string::npos || b == std::string::npos ? s : s.substr(a + 11, b - a - 11);
  }
};

// Runs body on a new writer and returns the bytes the sink collected. Close comes after body and
// completes the package, so a body may leave the last sheet without End, but it must close its
// rows. The inner scope destroys the writer before the bytes are copied out.
template <typename F>
Written WriteBook(XlsxWriterOptions options, F&& body) {
  auto sink = std::make_shared<SinkStream>(true);
  {
    XlsxWorkbookWriter wb(sink, true, options, FixedClock());
    body(wb);
    wb.Close();
  }
  return {sink->bytes};
}

// Every sheet through our own reader: each cell's text.
std::vector<Grid> ReadWithOurReader(const Bytes& zip) {
  // The reader is given both the bytes and their shared owner; this copy lives at least as long as
  // the function, whatever happens to the caller's vector.
  auto keep = std::make_shared<Bytes>(zip);
  auto wb = Excel::OpenMemory(*keep, keep, ExcelFileFormat::kXlsx);
  std::vector<Grid> out;
  for (int32_t i = 0; i < wb->SheetCount(); ++i) {
    Grid g;
    auto rows = wb->GetSheet(i).OpenRowEnumerator();
    while (rows->Advance()) {
      const Row& r = rows->Current();
      std::vector<std::string> cells;
      for (const auto& c : r.Cells) {
        CellView v(r, c);
        // Cells are placed by their column number, not by their position in the list. A row with
        // cells in columns 0 and 2 gives three strings, the middle one empty, so a gap and an
        // empty text look alike in a Grid.
        if (cells.size() < static_cast<size_t>(c.Column) + 1) cells.resize(static_cast<size_t>(c.Column) + 1);
        cells[static_cast<size_t>(c.Column)] = *v.GetString();
      }
      g.push_back(cells);
    }
    rows->Dispose();
    out.push_back(g);
  }
  wb->Dispose();
  return out;
}

TEST(XlsxWorkbookWriter, OneSheetPackageHasTheExpectedPartsInOrder) {
  const Written w = WriteBook({}, [](XlsxWorkbookWriter& wb) {
    auto& sheet = wb.AddSheet("Data");
    auto& row = sheet.StartRow();
    row.Write(int64_t{1});
    row.Write("a");
    row.Write(true);
    row.WriteEmpty();
    row.Close();
    row.Close();  // "</row>" once
    sheet.End();
  });
  // The sheet part leads because its rows are written while the sheet is being filled. The styles,
  // workbook, relationship and content type parts follow once the set of sheets and styles is
  // known.
  EXPECT_EQ(Names(w.zip), (std::vector<std::string>{"xl/worksheets/sheet1.xml", "_rels/.rels", "xl/styles.xml",
                                                     "xl/workbook.xml", "xl/_rels/workbook.xml.rels",
                                                     "[Content_Types].xml"}));
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";
  // Neither rows nor cells carry a position attribute, so a reader places them by counting. That
  // is why WriteEmpty must still put out a cell: leaving it out would shift the cells after it one
  // column to the left.
  EXPECT_EQ(w.Part("xl/worksheets/sheet1.xml"),
            decl +
                "<worksheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheetData>"
                "<row><c><v>1</v></c><c t=\"inlineStr\"><is><t>a</t></is></c><c t=\"b\"><v>1</v></c><c/></row>"
                "</sheetData></worksheet>");
  EXPECT_EQ(w.Part("_rels/.rels"),
            decl +
                "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                "relationships/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>");
  // Two cell formats exist before the caller registers one: index 0 is the default and index 1 the
  // date format 14. Index 1 is the s="1" that date cells carry in the tests below.
  EXPECT_EQ(w.Part("xl/styles.xml"),
            decl +
                "<styleSheet xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">"
                "<numFmts count=\"1\"><numFmt numFmtId=\"14\" formatCode=\"mm-dd-yy\"/></numFmts>"
                "<fonts count=\"1\"><font/></fonts>"
                "<fills count=\"2\"><fill><patternFill patternType=\"none\"/></fill><fill><patternFill "
                "patternType=\"gray125\"/></fill></fills><borders count=\"1\"><border/></borders>"
                "<cellStyleXfs count=\"1\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" borderId=\"0\"/>"
                "</cellStyleXfs><cellXfs count=\"2\"><xf numFmtId=\"0\" fontId=\"0\" fillId=\"0\" "
                "borderId=\"0\" xfId=\"0\"/><xf numFmtId=\"14\" fontId=\"0\" fillId=\"0\" borderId=\"0\" "
                "xfId=\"0\" applyNumberFormat=\"1\"/></cellXfs></styleSheet>");
  // The first sheet has sheetId 1 but relationship rId2, because rId1 belongs to the styles part.
  // The two numberings must stay apart by one for each sheet to find its part in the relationships
  // checked next.
  EXPECT_EQ(w.Part("xl/workbook.xml"),
            decl +
                "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
                "<sheet name=\"Data\" sheetId=\"1\" r:id=\"rId2\"/></sheets></workbook>");
  EXPECT_EQ(w.Part("xl/_rels/workbook.xml.rels"),
            decl +
                "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
                "relationships/styles\" Target=\"styles.xml\"/><Relationship Id=\"rId2\" "
                "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" "
                "Target=\"worksheets/sheet1.xml\"/></Relationships>");
  EXPECT_NE(w.Part("[Content_Types].xml").find("<Override PartName=\"/xl/worksheets/sheet1.xml\""),
            std::string::npos);
  // The match just above proves that the part exists, so this absence really concerns the shared
  // strings entry and not a missing part.
  EXPECT_EQ(w.Part("[Content_Types].xml").find("sharedStrings"), std::string::npos);
  // The reader gives a true cell as "1" and reports nothing for the trailing empty cell, hence
  // three strings for four written cells.
  EXPECT_EQ(ReadWithOurReader(w.zip), (std::vector<Grid>{{{"1", "a", "1"}}}));
  EXPECT_EQ(ExternalZipCheck(w.zip), "");
}

TEST(XlsxWorkbookWriter, SharedStringsStylesHiddenSheetsAndEscapedNames) {
  XlsxWriterOptions options;
  options.UseSharedStrings = true;
  options.Date1904 = true;
  const Written w = WriteBook(options, [](XlsxWorkbookWriter& wb) {
    // Indexes 0 and 1 are taken by the built-in formats, so registered styles count from 2.
    // Callers pass the returned index on to columns and rows.
    const int32_t bold2 = wb.RegisterStyle({std::string("0.00"), true, false});
    const int32_t italic = wb.RegisterStyle({std::nullopt, false, true});
    EXPECT_EQ(bold2, 2);
    EXPECT_EQ(italic, 3);
    auto& s1 = wb.AddSheet("R&D");
    // Columns are set out of order and zero-based; the part must list them in ascending order and
    // one-based, so column 2 comes out as min="3" ahead of column 7 as min="8".
    s1.SetColumnStyle(7, 3);
    s1.SetColumnStyle(2, 1);
    s1.SetColumnStyle(2, 2);  // the second call wins
    auto& r = s1.StartRow();
    r.Write("a");
    r.Write("a");
    r.Write(" b");
    r.Write(1.5);
    r.Close();
    s1.End();
    auto& s2 = wb.AddSheet("Second", ExcelSheetVisibility::kHidden);
    s2.StartRow().Close();
    s2.End();
    auto& s3 = wb.AddSheet("Third", ExcelSheetVisibility::kVeryHidden);
    s3.End();
  });
  // The repeated "a" reuses index 0 and " b" gets index 1. Only the third cell has s="2", taken
  // from the style of column 2; the number in column 3 has no column style. The table's count of 3
  // includes the repeat, its uniqueCount of 2 does not.
  EXPECT_EQ(w.SheetData(1),
            "<row><c t=\"s\"><v>0</v></c><c t=\"s\"><v>0</v></c><c s=\"2\" t=\"s\"><v>1</v></c><c><v>1.5</v></c></row>");
  EXPECT_NE(w.Part("xl/worksheets/sheet1.xml")
                .find("<cols><col min=\"3\" max=\"3\" style=\"2\"/><col min=\"8\" max=\"8\" style=\"3\"/></cols><sheetData>"),
            std::string::npos);
  EXPECT_EQ(w.SheetData(2), "<row></row>");
  EXPECT_EQ(w.SheetData(3), "");
  EXPECT_EQ(w.Part("xl/sharedStrings.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><sst "
            "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"3\" uniqueCount=\"2\">"
            "<si><t>a</t></si><si><t xml:space=\"preserve\"> b</t></si></sst>");
  const std::string styles = w.Part("xl/styles.xml");
  // The custom format gets id 164, the first id after those reserved for built-in formats. The
  // italic style has no format of its own and therefore stays at numFmtId 0, as its xf below
  // shows. Fonts are numbered separately from styles: 0 plain, 1 bold, 2 italic.
  EXPECT_NE(styles.find("<numFmts count=\"2\"><numFmt numFmtId=\"14\" formatCode=\"mm-dd-yy\"/><numFmt "
                        "numFmtId=\"164\" formatCode=\"0.00\"/></numFmts><fonts count=\"3\"><font/><font><b/>"
                        "</font><font><i/></font></fonts>"),
            std::string::npos)
      << styles;
  EXPECT_NE(styles.find("<cellXfs count=\"4\">"), std::string::npos);
  EXPECT_NE(styles.find("<xf numFmtId=\"164\" fontId=\"1\" fillId=\"0\" borderId=\"0\" xfId=\"0\" "
                        "applyNumberFormat=\"1\" applyFont=\"1\"/><xf numFmtId=\"0\" fontId=\"2\" fillId=\"0\" "
                        "borderId=\"0\" xfId=\"0\" applyFont=\"1\"/>"),
            std::string::npos);
  const std::string workbook = w.Part("xl/workbook.xml");
  EXPECT_NE(workbook.find("<workbookPr date1904=\"1\"/><sheets><sheet name=\"R&amp;D\" sheetId=\"1\" r:id=\"rId2\"/>"
                          "<sheet name=\"Second\" sheetId=\"2\" state=\"hidden\" r:id=\"rId3\"/><sheet "
                          "name=\"Third\" sheetId=\"3\" state=\"veryHidden\" r:id=\"rId4\"/></sheets>"),
            std::string::npos)
      << workbook;
  const std::string rels = w.Part("xl/_rels/workbook.xml.rels");
  // The shared strings relationship has a name instead of a number, so its presence does not move
  // the sheet ids: the first sheet is rId2 with or without it.
  EXPECT_LT(rels.find("Id=\"rId1\""), rels.find("Id=\"rIdShared\""));
  EXPECT_LT(rels.find("Id=\"rIdShared\""), rels.find("Id=\"rId2\""));
  EXPECT_NE(w.Part("[Content_Types].xml").find("/xl/sharedStrings.xml"), std::string::npos);
  const auto grids = ReadWithOurReader(w.zip);
  ASSERT_EQ(grids.size(), 3u);
  EXPECT_EQ(grids[0], (Grid{{"a", "a", " b", "1.5"}}));
  EXPECT_EQ(ExternalZipCheck(w.zip), "");
}

// One cell per case, alone in its row; the expected "c" element.
TEST(XlsxRowWriter, CellForms) {
  struct Case {
    const char* name;
    std::function<void(XlsxRowWriter&)> write;
    std::string cell;
    bool date1904 = false;
  };
  // In the 1900 system 1 January 1900 is serial 1 and 28 February is 59, but 1 March is 61, since
  // Excel counts a 29 February 1900 that never existed. Time spans are plain fractions of a day
  // without the date style, and unlike dates they may be negative: one second is 1/86400, minus
  // one hour is -1/24.
  const Case cases[] = {
      {"datetime noon", [](XlsxRowWriter& r) { r.Write(DateTimeValue{Ticks(2024, 1, 1, 12)}); }, "<c s=\"1\"><v>45292.5</v></c>"},
      {"1900-01-01", [](XlsxRowWriter& r) { r.Write(DateValue{static_cast<int32_t>(Ticks(1900, 1, 1) / DateSerial::kTicksPerDay)}); }, "<c s=\"1\"><v>1</v></c>"},
      {"1900-02-28", [](XlsxRowWriter& r) { r.Write(DateTimeValue{Ticks(1900, 2, 28)}); }, "<c s=\"1\"><v>59</v></c>"},
      {"1900-03-01", [](XlsxRowWriter& r) { r.Write(DateTimeValue{Ticks(1900, 3, 1)}); }, "<c s=\"1\"><v>61</v></c>"},
      {"1899-12-31", [](XlsxRowWriter& r) { r.Write(DateTimeValue{Ticks(1899, 12, 31)}); }, "<c s=\"1\"><v>0</v></c>"},
      {"1904-01-01 in 1904", [](XlsxRowWriter& r) { r.Write(DateTimeValue{Ticks(1904, 1, 1)}); }, "<c s=\"1\"><v>0</v></c>", true},
      {"12 hours", [](XlsxRowWriter& r) { r.Write(TimeSpanValue{DateSerial::kTicksPerDay / 2}); }, "<c><v>0.5</v></c>"},
      {"one second", [](XlsxRowWriter& r) { r.Write(TimeSpanValue{10000000}); }, "<c><v>1.1574074074074073E-05</v></c>"},
      {"minus one hour", [](XlsxRowWriter& r) { r.Write(TimeSpanValue{-36000000000}); }, "<c><v>-0.041666666666666664</v></c>"},
      {"int64 max", [](XlsxRowWriter& r) { r.Write(std::numeric_limits<int64_t>::max()); }, "<c><v>9223372036854775807</v></c>"},
      {"int64 min", [](XlsxRowWriter& r) { r.Write(std::numeric_limits<int64_t>::min()); }, "<c><v>-9223372036854775808</v></c>"},
      {"absent date", [](XlsxRowWriter& r) { r.Write(std::optional<DateTimeValue>{}); }, "<c/>"},
      {"escaped text", [](XlsxRowWriter& r) { r.Write("<&>"); }, "<c t=\"inlineStr\"><is><t>&lt;&amp;&gt;</t></is></c>"},
      {"ill-formed text", [](XlsxRowWriter& r) { r.Write(std::string_view("a\xFF" "b")); }, "<c t=\"inlineStr\"><is><t>a\xEF\xBF\xBD" "b</t></is></c>"},
      {"empty text", [](XlsxRowWriter& r) { r.Write(""); }, "<c t=\"inlineStr\"><is><t></t></is></c>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XlsxWriterOptions o;
    o.Date1904 = c.date1904;
    // The sheet is not ended here; the Close inside WriteBook finishes it, and the check below
    // would fail if it lost the row.
    const Written w = WriteBook(o, [&](XlsxWorkbookWriter& wb) {
      auto& row = wb.AddSheet("S").StartRow();
      c.write(row);
      row.Close();
    });
    EXPECT_EQ(w.SheetData(), std::string("<row>") + c.cell + "</row>");
  }
}

// Refused cells write nothing and leave the row usable.
TEST(XlsxRowWriter, RefusedCellsLeaveTheRowUsable) {
  struct Case {
    const char* name;
    std::function<void(XlsxRowWriter&)> write;
    std::string message;
    bool date1904 = false;
  };
  const std::string epoch = "Dates before the workbook epoch cannot be written to Excel. (Parameter 'oadate')";
  // The first accepted day is 1899-12-31 in the 1900 system and 1904-01-01 in the 1904 one, each
  // serial 0; these cases lie one day earlier. The date in year 99 fails with the overflow
  // message, not the epoch one. Text length is counted in UTF-16 units, not in bytes or
  // characters: 16,384 emoji at two units each make 32,768, one more than the limit.
  const Case cases[] = {
      {"1899-12-30", [](XlsxRowWriter& r) { r.Write(DateTimeValue{Ticks(1899, 12, 30)}); }, epoch},
      {"1903-12-31 in 1904", [](XlsxRowWriter& r) { r.Write(DateTimeValue{Ticks(1903, 12, 31)}); }, epoch, true},
      {"0099-12-31", [](XlsxRowWriter& r) { r.Write(DateTimeValue{Ticks(99, 12, 31)}); }, "Arithmetic operation resulted in an overflow."},
      {"NaN", [](XlsxRowWriter& r) { r.Write(std::nan("")); }, "Cannot write non-finite value 'NaN' to a spreadsheet cell. (Parameter 'value')"},
      {"-inf", [](XlsxRowWriter& r) { r.Write(-std::numeric_limits<double>::infinity()); }, "Cannot write non-finite value '-Infinity' to a spreadsheet cell. (Parameter 'value')"},
      {"32768 CJK", [](XlsxRowWriter& r) {
         std::string s;
         for (int i = 0; i < 32768; ++i) s += "\xE4\xB8\x80";
         r.Write(s);
       }, "Cell text exceeds Excel's 32767-character limit (32768 chars). (Parameter 'value')"},
      {"16384 emoji", [](XlsxRowWriter& r) {
         std::string s;
         for (int i = 0; i < 16384; ++i) s += "\xF0\x9F\x98\x80";  // two units each
         r.Write(s);
       }, "Cell text exceeds Excel's 32767-character limit (32768 chars). (Parameter 'value')"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    XlsxWriterOptions o;
    o.Date1904 = c.date1904;
    const Written w = WriteBook(o, [&](XlsxWorkbookWriter& wb) {
      auto& row = wb.AddSheet("S").StartRow();
      // A cell on either side of the refused one shows both halves of the rule: the 7 must
      // survive, and the 8 must land in column 1, the place the refused cell did not use up.
      row.Write(int64_t{7});
      try {
        c.write(row);
        ADD_FAILURE() << "accepted";
      } catch (const TabuloError& e) {
        EXPECT_EQ(e.Message(), c.message);
      }
      EXPECT_EQ(row.Column(), 1);
      row.Write(int64_t{8});
      row.Close();
    });
    EXPECT_EQ(w.SheetData(), "<row><c><v>7</v></c><c><v>8</v></c></row>");
  }
  // 32,767 units pass in both shapes.
  std::string cjk;
  for (int i = 0; i < 32767; ++i) cjk += "\xE4\xB8\x80";
  // One unit for the x and 16,383 times two for the emoji make exactly 32,767, which a string of
  // emoji alone could not reach.
  std::string emoji = "x";
  for (int i = 0; i < 16383; ++i) emoji += "\xF0\x9F\x98\x80";
  const Written ok = WriteBook({}, [&](XlsxWorkbookWriter& wb) {
    auto& row = wb.AddSheet("S").StartRow();
    row.Write(cjk);
    row.Write(emoji);
    row.Close();
  });
  const auto grids = ReadWithOurReader(ok.zip);
  EXPECT_EQ(grids[0][0], (std::vector<std::string>{cjk, emoji}));
}

TEST(XlsxRowWriter, ColumnLimitAndSharedStringKeptOnRefusal) {
  XlsxWriterOptions o;
  o.UseSharedStrings = true;
  const Written w = WriteBook(o, [&](XlsxWorkbookWriter& wb) {
    auto& row = wb.AddSheet("S").StartRow();
    // The empty cells take columns 0 to 16,382 and so leave exactly one free column.
    for (int i = 0; i < 16383; ++i) row.WriteEmpty();
    row.Write("last");  // column 16,383 (XFD)
    // Actual is the number of columns the row would have had with the refused cell: 16,384 present
    // plus one.
    auto expect_columns = [&](const std::function<void()>& f) {
      try {
        f();
        ADD_FAILURE() << "column 16,384 accepted";
      } catch (const ExcelLimitExceededException& e) {
        EXPECT_EQ(e.LimitName(), "Columns");
        EXPECT_EQ(e.Limit(), 16384);
        EXPECT_EQ(e.Actual(), 16385);
      }
    };
    // The text enters the shared string table before the column check refuses the cell, and it
    // stays there. Hence both counts below are 2, for "last" and "refused", though a single cell
    // refers to the table.
    expect_columns([&] { row.Write("refused"); });
    expect_columns([&] { row.WriteEmpty(); });
    // An absent value is written as an empty cell and takes up a column, so it meets the same
    // limit.
    expect_columns([&] { row.Write(std::optional<double>{}); });
    expect_columns([&] { row.Write(1.0); });
    row.Close();
    EXPECT_EQ(wb.SharedStrings()->TotalCount(), 2);
    EXPECT_EQ(wb.SharedStrings()->UniqueCount(), 2);
  });
  EXPECT_NE(w.Part("xl/sharedStrings.xml").find("<si><t>refused</t></si>"), std::string::npos);
  const auto grids = ReadWithOurReader(w.zip);
  ASSERT_EQ(grids[0][0].size(), 16384u);
  EXPECT_EQ(grids[0][0].back(), "last");
}

TEST(XlsxSheetWriter, RowLimitFlushThresholdAndOrderRules) {
  const Written w = WriteBook({}, [&](XlsxWorkbookWriter& wb) {
    auto& sheet = wb.AddSheet("S");
    sheet.SetColumnStyle(0, 1);
    // Columns run from 0 to 16,383. With nothing registered, styles 0 and 1 are the only ones, so
    // 2 is out of range for a column as well as for a row.
    EXPECT_THROW(sheet.SetColumnStyle(16384, 0), ArgumentOutOfRangeError);
    EXPECT_THROW(sheet.SetColumnStyle(0, 2), ArgumentOutOfRangeError);
    // A row style the workbook never registered, before any row too.
    EXPECT_THROW(sheet.StartRow(2), ArgumentOutOfRangeError);
    EXPECT_THROW(sheet.StartRow(-1), ArgumentOutOfRangeError);
    auto& first = sheet.StartRow();
    try {
      // The refused call must not disturb the open row; first is still closed normally further
      // down.
      sheet.StartRow();
      ADD_FAILURE();
    } catch (const InvalidOperationError& e) {
      EXPECT_EQ(e.Message(), "The previous XlsxRowWriter must be disposed before starting a new row.");
    }
    try {
      sheet.End();
      ADD_FAILURE();
    } catch (const InvalidOperationError& e) {
      EXPECT_EQ(e.Message(), "The active XlsxRowWriter must be disposed before ending the sheet.");
    }
    first.Close();
    EXPECT_THROW(first.Write(1.0), ObjectDisposedError);
    // The column list stands ahead of the rows in the part, so column styles are fixed once a row
    // has been started.
    EXPECT_THROW(sheet.SetColumnStyle(1, 0), InvalidOperationError);
    // The buffer goes on at 65,536 bytes, not at 65,535: rows of "<row></row>"
    // (11 bytes) after the 11 of the first one.
    while (sheet.BufferedBytes() + 11 + 100 < 65535) sheet.StartRow().Close();
    // "<row>", the cell frame with the column's style, "</row>".
    const int32_t frame = static_cast<int32_t>(std::string("<row><c s=\"1\" t=\"inlineStr\"><is><t></t></is></c></row>").size());
    // The loop above stops 101 to 111 bytes short of 65,535. The empty frame takes 54 of them,
    // which leaves a pad of 47 to 57 letters, so the length is never negative and the row ends
    // exactly on 65,535.
    const int32_t pad = 65535 - sheet.BufferedBytes() - frame;
    auto& r = sheet.StartRow();
    r.Write(std::string(static_cast<size_t>(pad), 'x'));
    r.Close();
    // One byte below the threshold nothing has been passed on. A failure here leaves only the
    // lambda, and WriteBook still closes the workbook.
    ASSERT_EQ(sheet.BufferedBytes(), 65535);
    // The 11 bytes of this row bring the buffer to 65,546. Closing the row passes on everything,
    // not just the part above the threshold, so the count returns to 0.
    auto& r2 = sheet.StartRow();
    r2.Close();
    EXPECT_EQ(sheet.BufferedBytes(), 0);
    while (sheet.RowsStarted() < 1048576) sheet.StartRow().Close();
    // The sheet holds its full 1,048,576 rows; Actual again counts the refused one. The sheet can
    // still be ended afterwards, and the reader must find every row.
    try {
      sheet.StartRow();
      ADD_FAILURE();
    } catch (const ExcelLimitExceededException& e) {
      EXPECT_EQ(e.LimitName(), "Rows");
      EXPECT_EQ(e.Limit(), 1048576);
      EXPECT_EQ(e.Actual(), 1048577);
    }
    sheet.End();
    EXPECT_THROW(sheet.End(), ObjectDisposedError);
    // Unlike a second End, Close on an ended sheet does not throw.
    sheet.Close();
  });
  auto keep = std::make_shared<Bytes>(w.zip);
  auto wb = Excel::OpenMemory(*keep, keep, ExcelFileFormat::kXlsx);
  auto rows = wb->GetSheet(0).OpenRowEnumerator();
  int64_t n = 0;
  while (rows->Advance()) ++n;
  EXPECT_EQ(n, 1048576);
}

TEST(XlsxWorkbookWriter, AddSheetAndEndFailures) {
  auto sink = std::make_shared<SinkStream>(true);
  // The second argument is false here, and the checks further down expect closing to dispose the
  // sink exactly once.
  XlsxWorkbookWriter wb(sink, false, {}, FixedClock());
  auto& data = wb.AddSheet("Data");
  try {
    wb.AddSheet("Other");
    ADD_FAILURE();
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(e.Message(), "The previous XlsxSheetWriter must be ended before adding a new sheet.");
  }
  data.End();
  try {
    // Sheet names are compared without regard to case, so "data" clashes with "Data"; the message
    // quotes the name as it was requested.
    wb.AddSheet("data");
    ADD_FAILURE();
  } catch (const TabuloError& e) {
    EXPECT_EQ(e.Message(), "A sheet named 'data' already exists in this workbook.");
  }
  try {
    wb.AddSheet("V", static_cast<ExcelSheetVisibility>(3));
    ADD_FAILURE();
  } catch (const ArgumentOutOfRangeError& e) {
    EXPECT_EQ(e.ParamName(), "visibility");
  }
  // End completes the workbook, after which both End and AddSheet throw. Close remains allowed and
  // may be repeated, but only the first call disposes the sink.
  wb.End();
  EXPECT_THROW(wb.End(), ObjectDisposedError);
  EXPECT_THROW(wb.AddSheet("Late"), ObjectDisposedError);
  wb.Close();
  EXPECT_EQ(sink->disposals, 1);
  wb.Close();
  EXPECT_EQ(sink->disposals, 1);

  // Nothing added: Close writes an empty ZIP; End instead fails.
  auto empty = std::make_shared<SinkStream>(true);
  XlsxWorkbookWriter(empty, true, {}, FixedClock()).Close();
  // 22 bytes is the size of a ZIP end record without a comment, which is the whole archive when
  // there are no entries.
  EXPECT_EQ(empty->bytes.size(), 22u);
  XlsxWorkbookWriter none(std::make_shared<SinkStream>(true), true, {}, FixedClock());
  try {
    none.End();
    ADD_FAILURE();
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(e.Message(), "An XLSX workbook must contain at least one sheet.");
  }

  // Only hidden sheets: End fails while writing the workbook part.
  auto hidden_sink = std::make_shared<SinkStream>(true);
  XlsxWorkbookWriter hidden(hidden_sink, true, {}, FixedClock());
  hidden.AddSheet("H", ExcelSheetVisibility::kHidden).End();
  try {
    hidden.End();
    ADD_FAILURE();
  } catch (const InvalidOperationError& e) {
    EXPECT_EQ(e.Message(),
              "XlsxWorkbookWriter must contain at least one visible sheet; Excel rejects a workbook whose "
              "sheets are all hidden.");
  }
  // After the failed End, Close still finishes the ZIP. It lists the entries completed before the
  // error, and the workbook part, refused before it was complete, is not among them.
  hidden.Close();
  EXPECT_EQ(Names(hidden_sink->bytes),
            (std::vector<std::string>{"xl/worksheets/sheet1.xml", "_rels/.rels", "xl/styles.xml"}));
}

// The sink fails its n-th write, also behind the write-behind stream (whose
// consumer runs on the worker pool): the failure reaches the caller, the output
// is a ZIP of the complete entries only, and no sheet part is half listed.
TEST(XlsxWorkbookWriter, FailingSinkAbandonsTheWorkbookConcurrent) {
  for (bool prefetch : {false, true}) {
    for (int n = 1; n <= 14; ++n) {
      SCOPED_TRACE(std::string("prefetch ") + std::to_string(prefetch) + " n=" + std::to_string(n));
      auto sink = std::make_shared<SinkStream>(true);
      // Moving the failure through the first 14 writes makes it strike at different stages of the
      // output, with and without the write-behind stream.
      sink->fail_at = n;
      XlsxWriterOptions o;
      o.PrefetchWrite = prefetch;
      o.UseSharedStrings = true;
      // Without compression the row XML is not shrunk: 20,000 rows come to about 1,009,000 bytes
      // per sheet, which gives the sink plenty of writes to fail.
      o.Compression = CompressionLevel::kNoCompression;
      bool failed = false;
      try {
        // The writer is declared inside the try block, so unwinding destroys it before the handler
        // runs, and the sink's bytes are read only after it is gone.
        XlsxWorkbookWriter wb(sink, true, o, FixedClock());
        for (int s = 0; s < 2; ++s) {
          auto& sheet = wb.AddSheet(std::string("S") + std::to_string(s));
          for (int i = 0; i < 20000; ++i) {
            auto& r = sheet.StartRow();
            r.Write(int64_t{i});
            r.Write("text");
            r.Close();
          }
          sheet.End();
        }
        wb.Close();
      } catch (const IoError&) {
        failed = true;
      }
      // If the sink did not fail there is no abandoned archive to examine.
      if (!failed) continue;
      for (const auto& [name, bytes] : ReadBack(sink->bytes)) {
        if (name.rfind("xl/worksheets/", 0) == 0) {
          const std::string text(bytes.begin(), bytes.end());
          // The closing tag is the last thing in a sheet part, so finding it shows that a listed
          // sheet was written to its end.
          EXPECT_NE(text.find("</worksheet>"), std::string::npos) << name << " listed half-written";
        }
      }
    }
  }
}

// openpyxl, when installed, reads the values, formats, date flags, sheet
// states and the 1904 flag as written; styled columns stay visible.
TEST(XlsxWorkbookWriter, OpenpyxlReadsWhatWasWritten) {
  const char* script = TABULO_TEST_DATA_DIR "/../core/writer/xlsx/openpyxl_readback.py";
  if (!HaveProgram("/usr/bin/python3") ||
      std::system("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "openpyxl is not installed";
  }
  for (bool date1904 : {false, true}) {
    SCOPED_TRACE(date1904 ? "1904" : "1900");
    XlsxWriterOptions o;
    o.Date1904 = date1904;
    // The 1900 run uses shared strings and the 1904 run inline text, so two passes cover both date
    // systems and both forms of text.
    o.UseSharedStrings = !date1904;
    const Written w = WriteBook(o, [&](XlsxWorkbookWriter& wb) {
      const int32_t bold2 = wb.RegisterStyle({std::string("0.00"), true, false});
      auto& s = wb.AddSheet("R&D");
      // The 2.5 goes into column 1 without a style of its own, so the 0.00 format in the expected
      // listing must come from this column style.
      s.SetColumnStyle(1, bold2);
      auto& r = s.StartRow();
      r.Write(int64_t{42});
      r.Write(2.5);
      r.Write("text & <more>");
      r.Write(DateTimeValue{Ticks(2024, 1, 1, 12)});
      r.Write(false);
      r.Close();
      s.End();
      wb.AddSheet("Hidden", ExcelSheetVisibility::kHidden).End();
    });
    const std::string path = TempPath("tabulo-xlsx") + ".xlsx";
    {
      std::ofstream f(path, std::ios::binary);
      f.write(reinterpret_cast<const char*>(w.zip.data()), static_cast<std::streamsize>(w.zip.size()));
    }
    const std::string out_path = path + ".txt";
    const std::string cmd = std::string("/usr/bin/python3 ") + script + " '" + path + "' > '" + out_path + "' 2>/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(out_path);
    const std::string got((std::istreambuf_iterator<char>(in)), {});
    std::filesystem::remove(path);
    std::filesystem::remove(out_path);
    // Both date systems must give the same date and time, although the stored serials differ; only
    // the epoch line changes. The hidden sheet has no cells and adds no line here.
    const std::string expected =
        "R&D|visible|1|1|int|42|General|False\n"
        "R&D|visible|1|2|float|2.5|0.00|False\n"
        "R&D|visible|1|3|str|'text & <more>'|General|False\n"
        "R&D|visible|1|4|datetime|2024-01-01T12:00:00|mm-dd-yy|True\n"
        "R&D|visible|1|5|bool|False|General|False\n"
        "R&D|col|B|hidden=False\n"
        "epoch|" + std::string(date1904 ? "1904" : "1899") + "\n";
    EXPECT_EQ(got, expected);
  }
}

// The npm `xlsx` package (SheetJS), when node and the package are found
// (NODE_PATH, else /work/npm-peers/node_modules), reads the values, the
// sheet states and the 1904 flag as written; a styled column is not hidden.
// TABULO_KEEP_PEER_FILES=<folder> keeps the workbooks for by-hand checks
// (LibreOffice, gnumeric).
TEST(XlsxWorkbookWriter, NpmXlsxReadsWhatWasWritten) {
  if (std::system("node --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  const char* env = std::getenv("NODE_PATH");
  // A NODE_PATH that is set but empty counts as not set.
  const std::string node_path = env != nullptr && *env != 0 ? env : "/work/npm-peers/node_modules";
  const char* keep = std::getenv("TABULO_KEEP_PEER_FILES");
  for (bool date1904 : {false, true}) {
    SCOPED_TRACE(date1904 ? "1904" : "1900");
    XlsxWriterOptions o;
    o.Date1904 = date1904;
    // Pairs the settings the other way round from the openpyxl test: shared strings go with 1904,
    // inline text with 1900.
    o.UseSharedStrings = date1904;
    const Written w = WriteBook(o, [&](XlsxWorkbookWriter& wb) {
      const int32_t bold2 = wb.RegisterStyle({std::string("0.00"), true, false});
      auto& s = wb.AddSheet("R&D");
      s.SetColumnStyle(1, bold2);
      auto& r = s.StartRow();
      r.Write(int64_t{42});
      r.Write(2.5);
      r.Write("text & <more>");
      r.Write(DateTimeValue{Ticks(2024, 1, 1, 12)});
      r.Write(false);
      r.Close();
      s.StartRow().Close();
      // This is the third row, after one without cells. Its first cell is empty and gives no line
      // in the expected listing, yet the number after it must still be read in column 2, and in
      // row 3.
      auto& r3 = s.StartRow(bold2);
      r3.WriteEmpty();
      // This is -(2^53 - 1), the lowest integer JavaScript treats as exact, so the value must come
      // back without rounding.
      r3.Write(int64_t{-9007199254740991});
      r3.Write("caf\xC3\xA9 \xF0\x9F\x98\x80");
      r3.Close();
      s.End();
      wb.AddSheet("Hidden", ExcelSheetVisibility::kHidden).End();
    });
    const std::string path = keep != nullptr && *keep != 0
                                 ? std::string(keep) + (date1904 ? "/tabulo-1904-shared.xlsx" : "/tabulo-1900-inline.xlsx")
                                 : TempPath("tabulo-xlsx-npm") + ".xlsx";
    {
      std::ofstream f(path, std::ios::binary);
      f.write(reinterpret_cast<const char*>(w.zip.data()), static_cast<std::streamsize>(w.zip.size()));
    }
    const std::string out_path = path + ".txt";
    const std::string cmd = "NODE_PATH='" + node_path + "' node " TABULO_TEST_DATA_DIR
                            "/../core/writer/xlsx/npm_xlsx_readback.js '" + path + "' > '" + out_path + "' 2>/dev/null";
    const int rc = std::system(cmd.c_str());
    std::ifstream in(out_path);
    const std::string got((std::istreambuf_iterator<char>(in)), {});
    // Files are removed before the exit status is examined, because both the skip and the
    // assertion leave the function. A workbook the caller asked to keep stays.
    if (keep == nullptr || *keep == 0) std::filesystem::remove(path);
    std::filesystem::remove(out_path);
    // Exit code 77 is taken as a missing package and not as a failure. The code is only meaningful
    // after a normal exit, so WIFEXITED has to be tested first.
    if (WIFEXITED(rc) && WEXITSTATUS(rc) == 77) GTEST_SKIP() << "the npm xlsx package is not installed";
    ASSERT_EQ(rc, 0) << cmd;
    // 2024-01-01 12:00 is serial 45292.5 (1900) or 43830.5 (1904).
    const std::string expected = std::string("R&D|1|1|number|42\n") + "R&D|1|2|number|2.5\n" +
                                 "R&D|1|3|string|text & <more>\n" + "R&D|1|4|number|" +
                                 (date1904 ? "43830.5" : "45292.5") + "\n" + "R&D|1|5|boolean|false\n" +
                                 "R&D|3|2|number|-9007199254740991\n" + "R&D|3|3|string|caf\xC3\xA9 \xF0\x9F\x98\x80\n" +
                                 "R&D|col|2|hidden=false\n" + "R&D|state|0\n" + "Hidden|state|1\n" +
                                 "date1904|" + (date1904 ? "true" : "false") + "\n";
    EXPECT_EQ(got, expected);
  }
}

// Indexes follow the order of first appearance, and comparison is case-sensitive: "A" gets 2, not
// the 0 of "a".
TEST(SharedStringTable, IndexesCountsAndLimits) {
  SharedStringTable t;
  EXPECT_EQ(t.Add("a"), 0);
  EXPECT_EQ(t.Add("b"), 1);
  EXPECT_EQ(t.Add("a"), 0);
  EXPECT_EQ(t.Add("A"), 2);
  for (int i = 0; i < 5000; ++i) {  // through rehashes
    std::string s = std::to_string(i);
    s += "s";
    // Three texts are already present, so the text made from i must get 3 + i, also after the
    // table has been rebuilt while growing.
    EXPECT_EQ(t.Add(s), 3 + i);
  }
  EXPECT_EQ(t.Add("1234s"), 3 + 1234);
  // Four calls at the start, 5,000 in the loop and one repeat make 5,005; the distinct texts are 3
  // + 5,000.
  EXPECT_EQ(t.TotalCount(), 5005);
  EXPECT_EQ(t.UniqueCount(), 5003);

  SharedStringTable empty;
  BiffBuffer part = empty.WriteXml();
  EXPECT_EQ(std::string(part.WrittenSpan().begin(), part.WrittenSpan().end()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><sst "
            "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"0\" uniqueCount=\"0\"></sst>");

  // The unique limit refuses the new text and changes nothing; known texts
  // still count.
  SharedStringTable small(2);
  small.Add("x");
  small.Add("y");
  EXPECT_THROW(small.Add("z"), ArithmeticOverflowError);
  EXPECT_EQ(small.UniqueCount(), 2);
  EXPECT_EQ(small.TotalCount(), 2);
  // The table is full, but a text it already holds needs no new slot and still returns its index.
  EXPECT_EQ(small.Add("x"), 0);

  // Reservations formed in 64 bits: 32 x 2^26 wraps a 32-bit product.
  EXPECT_EQ(SharedStringTable::FirstXmlReservation(0), 256);
  // 32 bytes per text: 1,000 texts reserve 32,000. Zero texts get the minimum of 256, and 2^26
  // texts would need 2^31 bytes but are held to 32 MiB. The binary form has the same upper bound
  // and gives 128 for a single text.
  EXPECT_EQ(SharedStringTable::FirstXmlReservation(1000), 32000);
  EXPECT_EQ(SharedStringTable::FirstXmlReservation(int64_t{1} << 26), 32 << 20);
  EXPECT_EQ(SharedStringTable::FirstBinaryReservation(int64_t{1} << 27), 32 << 20);
  EXPECT_EQ(SharedStringTable::FirstBinaryReservation(1), 128);
}

}  // namespace
}  // namespace tabulo
