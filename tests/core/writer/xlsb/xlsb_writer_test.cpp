/*
 * Pins down the XLSB writer from three sides: exact bytes for small workbooks, values read back
 * through the XLSB reader for larger or random ones, and messages, limits and cleanup when a call
 * or the sink fails. The usual path hands a body to WriteBook, takes a part out with Entry or
 * SheetData and compares it with a stream made by B, Rec and Cat. A body must keep the writer's
 * order: column styles before the first row, one open row at a time, rows closed before their
 * sheet ends, and a sheet ended before the next is added.
 */
#include "core/writer/xlsb/xlsb_workbook_writer.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "core/io/biff_values.h"
#include "core/io/date_serial.h"
#include "core/io/errors.h"
#include "core/writer/xlsb/biff12_records.h"
#include "tests/core/writer/xlsb/xlsb_test_support.h"

namespace tabulo {
namespace {

using namespace xlsb_test;
using R = Biff12Records;

// Gives 100 ns ticks since midnight of 0001-01-01. The helper counts days from 1970-01-01, so the
// day number of 0001-01-01 is subtracted; the date 0001-01-02 then gives exactly one day of ticks.
int64_t Ticks(int y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
  auto days_from_civil = [](int64_t yy, unsigned mo, unsigned dd) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before. For 0001-01-01 this makes yy 0 and doy 306, and the result is 306 - 719468
    // = -719162.
    yy -= mo <= 2;
    const int64_t era = (yy >= 0 ? yy : yy - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(yy - era * 400);
    const unsigned doy = (153 * (mo > 2 ? mo - 3 : mo + 9) + 2) / 5 + dd - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
  };
  const int64_t days = days_from_civil(y, m, d) - days_from_civil(1, 1, 1);
  // The int64_t factor widens the product: noon is 43200 seconds, or 432000000000 ticks, far
  // beyond an int.
  return days * DateSerial::kTicksPerDay + ((hh * 60 + mm) * 60 + ss) * int64_t{10000000};
}

// The sheet's records between BrtBeginSheetData and BrtEndSheetData.
Bytes SheetData(const Bytes& zip, int n = 1) {
  const Bytes s = Entry(zip, "xl/worksheets/sheet" + std::to_string(n) + ".bin");
  const Bytes begin = B().hex("91 01 00").b;
  // The two closing records are six bytes together and must be the very end of the part, which is
  // why the slice below stops at end - 6. The begin record is three bytes, hence a + 3.
  const Bytes end = B().hex("92 01 00 82 01 00").b;
  auto a = std::search(s.begin(), s.end(), begin.begin(), begin.end());
  // The size test comes before std::equal, since a part shorter than six bytes has no valid end -
  // 6.
  if (a == s.end() || s.size() < end.size() || !std::equal(end.begin(), end.end(), s.end() - 6)) {
    ADD_FAILURE() << "no sheet data";
    return {};
  }
  return Bytes(a + 3, s.end() - 6);
}

// Builds the expected row header. The fixed fields take 4 + 4 + 2 + 3 + 4 = 17 bytes and each span
// 8 more, so one span gives 25 bytes. The spans are pairs of first and last column, both inclusive
// and counted from 0.
Bytes RowHeader(int32_t row, std::vector<std::pair<int32_t, int32_t>> spans) {
  B p;
  p.u32(static_cast<uint32_t>(row)).u32(0).u16(0).zeros(3).u32(static_cast<uint32_t>(spans.size()));
  for (auto [a, b] : spans) p.u32(static_cast<uint32_t>(a)).u32(static_cast<uint32_t>(b));
  const size_t n = p.b.size();
  B h;
  h.u8(0);
  // Thirteen spans make 121 bytes and fit one size byte. Fourteen make 129, which is written as 81
  // 01: the low seven bits with the continuation bit, then the rest.
  if (n < 128) {
    h.u8(static_cast<uint8_t>(n));
  } else {
    h.u8(static_cast<uint8_t>((n & 0x7F) | 0x80)).u8(static_cast<uint8_t>(n >> 7));
  }
  return Cat({h.b, p.b});
}

// The payload is column, style and one value byte, 4 + 4 + 1 = 9.
Bytes BoolCell(int32_t column, int32_t style, bool v) {
  return Rec("04 09", B().u32(static_cast<uint32_t>(column)).u32(static_cast<uint32_t>(style)).u8(v ? 1 : 0).b);
}

// The complete part for a sheet without rows. The sheet data pair, 91 01 and 92 01, is there with
// nothing between, and the dimension is four zero fields. Any change to the fixed records around
// the rows shows up here, so this constant has to change with them.
const Bytes kEmptySheet = Cat({
    Rec("81 01 00"),
    Rec("94 01 10", B().zeros(16).b),
    Rec("85 01 00"),
    Rec("89 01 1E", B().u16(0x039C).u32(0).u32(0).u32(0).u8(4).u8(0).u16(0).u16(100).u16(0).u16(0).u16(0).u32(0).b),
    Rec("97 01 1D", B().f64(0.0).f64(1.0).u32(1).u32(0).u32(2).u8(1).b),
    Rec("8A 01 00"),
    Rec("86 01 00"),
    Rec("86 03 00"),
    Rec("87 03 00"),
    Rec("91 01 00"),
    Rec("92 01 00"),
    Rec("82 01 00"),
});

TEST(XlsbWriter, EmptySheetAndEntryOrder) {
  const Bytes zip = WriteBook({}, [](XlsbWorkbookWriter& wb) { wb.AddSheet("Data").End(); });
  // The sheet comes first because its part is written when the sheet ends. The workbook, styles
  // and shared strings depend on all sheets and can follow only after the last one.
  EXPECT_EQ(zip_test::Names(zip),
            (std::vector<std::string>{"xl/worksheets/sheet1.bin", "_rels/.rels", "xl/workbook.bin",
                                      "xl/_rels/workbook.bin.rels", "xl/styles.bin", "xl/sharedStrings.bin",
                                      "docProps/app.xml", "[Content_Types].xml"}));
  EXPECT_EQ(Entry(zip, "xl/worksheets/sheet1.bin"), kEmptySheet);
}

// Spans follow blocks of 1024 columns. Each block from the first used column to the last gets one
// span, even a block with no cell in it, and the outer two are cut to the used columns: cells at 5
// and 2000 give (5, 1023) and (1024, 2000).
TEST(XlsbWriter, RowSpansAndDimension) {
  struct Case {
    std::vector<int32_t> columns;
    std::vector<std::pair<int32_t, int32_t>> spans;
  };
  std::vector<std::pair<int32_t, int32_t>> thirteen, fourteen, sixteen;
  for (int i = 0; i < 16; ++i) {
    const int32_t lo = i * 1024, hi = i * 1024 + 1023;
    // The last block is cut to its single cell: 12 * 1024 = 12288 for thirteen spans, 13 * 1024 =
    // 13312 for fourteen. These two counts lie on either side of the step from one size byte to
    // two.
    if (i < 13) thirteen.push_back({lo, i == 12 ? 12288 : hi});
    if (i < 14) fourteen.push_back({lo, i == 13 ? 13312 : hi});
    sixteen.push_back({lo, hi});
  }
  const Case cases[] = {
      {{0, 1, 2}, {{0, 2}}},
      {{5, 2000}, {{5, 1023}, {1024, 2000}}},
      {{0, 12288}, thirteen},
      {{0, 13312}, fourteen},
      {{0, 16383}, sixteen},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.columns.back());
    const Bytes zip = WriteBook({}, [&](XlsbWorkbookWriter& wb) {
      auto& sheet = wb.AddSheet("Data");
      auto& row = sheet.StartRow();
      int32_t at = 0;
      for (int32_t col : c.columns) {
        // Skip is relative to the current column, and a write moves on by one. For 5 and 2000 the
        // calls are Skip(5) and then Skip(1994), because at is 6 after the first cell.
        row.Skip(col - at);
        row.Write(true);
        at = col + 1;
      }
      row.Close();
      sheet.End();
    });
    std::vector<Bytes> parts{RowHeader(0, c.spans)};
    for (int32_t col : c.columns) parts.push_back(BoolCell(col, 0, true));
    Bytes expected;
    for (auto& p : parts) expected.insert(expected.end(), p.begin(), p.end());
    EXPECT_EQ(SheetData(zip), expected);
    const auto recs = Dump(Entry(zip, "xl/worksheets/sheet1.bin"));
    // The fields are first row, last row, first column, last column. With small sheets the true
    // range is known before the part is written, so it is exact here.
    EXPECT_EQ(recs.at(1), (Record{148, B().u32(0).u32(0).u32(static_cast<uint32_t>(c.columns.front()))
                                           .u32(static_cast<uint32_t>(c.columns.back())).b}));
  }
  // An empty first row keeps the span (0, 0) and is outside the dimension.
  const Bytes zip = WriteBook({}, [&](XlsbWorkbookWriter& wb) {
    auto& sheet = wb.AddSheet("Data");
    sheet.StartRow().Close();
    auto& row = sheet.StartRow();
    row.Skip(3);
    row.Write(false);
    row.Close();
    sheet.End();
  });
  // The empty row still gets its header with one span, but the dimension starts at row 1, the
  // first one with a cell.
  EXPECT_EQ(SheetData(zip), Cat({RowHeader(0, {{0, 0}}), RowHeader(1, {{3, 3}}), BoolCell(3, 0, false)}));
  EXPECT_EQ(Dump(Entry(zip, "xl/worksheets/sheet1.bin")).at(1).payload, B().u32(1).u32(1).u32(3).u32(3).b);
}

TEST(XlsbWriter, NumbersAsRkOrReal) {
  const Bytes zip = WriteBook({}, [](XlsbWorkbookWriter& wb) {
    auto& sheet = wb.AddSheet("Data");
    auto& row = sheet.StartRow();
    for (double v : {3.0, -7.0, 0.5, 0.1, 123.45, 1099511627776.0, 1.0 / 3.0, 1e10}) row.Write(v);
    row.Write(int64_t{9007199254740993});  // 2^53 + 1: the nearest double, 2^53
    row.Close();
    sheet.End();
  });
  auto rk = [](int32_t col, uint32_t v) { return Rec("02 0C", B().u32(static_cast<uint32_t>(col)).u32(0).u32(v).b); };
  auto real = [](int32_t col, double v) { return Rec("05 10", B().u32(static_cast<uint32_t>(col)).u32(0).f64(v).b); };
  // The low two bits of an RK say how to read it: 1 means divided by 100, 2 means an integer in
  // the upper 30 bits. So 0.1 is 10 * 4 + 3 = 0x2B and 123.45 is 12345 * 4 + 3 = 0xC0E7. Where the
  // upper 30 bits of the double are enough they are used as they are, which is why 3.0 is
  // 0x40080000 and not the integer form. 1/3 and 1e10 fit neither way and take the eight-byte
  // record.
  EXPECT_EQ(SheetData(zip), Cat({RowHeader(0, {{0, 8}}), rk(0, 0x40080000), rk(1, 0xC01C0000), rk(2, 0x3FE00000),
                                 rk(3, 0x2B), rk(4, 0xC0E7), rk(5, 0x42700000), real(6, 1.0 / 3.0), real(7, 1e10),
                                 rk(8, 0x43400000)}));
}

TEST(XlsbWriter, RandomNumbersRoundTripBitExact) {
  std::mt19937_64 rng(7);
  std::vector<double> values;
  while (values.size() < 3000) {
    // Half the values are random bit patterns, which seldom fit an RK, and half are hundredths,
    // which often do, so both cell records appear in quantity.
    const double x = (rng() & 1) ? std::bit_cast<double>(rng())
                                 : static_cast<double>(static_cast<int32_t>(rng())) / 100.0;
    // The writer refuses NaN and infinities with an exception, so they are left out.
    if (std::isfinite(x)) values.push_back(x);
  }
  const Bytes zip = WriteBook({}, [&](XlsbWorkbookWriter& wb) {
    auto& sheet = wb.AddSheet("Data");
    for (size_t i = 0; i < values.size(); i += 10) {
      auto& row = sheet.StartRow();
      // There are exactly 3000 values, a multiple of ten, so j stays inside the vector.
      for (size_t j = i; j < i + 10; ++j) row.Write(values[j]);
      row.Close();
    }
    sheet.End();
  });
  // Refused values are BrtCellReal; accepted ones BrtCellRk.
  size_t cell = 0;
  for (const Record& r : Dump(Entry(zip, "xl/worksheets/sheet1.bin"))) {
    if (r.type != 2 && r.type != 5) continue;
    int32_t rk = 0;
    // The choice of record must agree with the encoder for each value. The cells come in written
    // order, so cell indexes values directly.
    EXPECT_EQ(r.type == 2, RkNumber::TryEncode(values[cell], rk));
    ++cell;
  }
  EXPECT_EQ(cell, values.size());
  const Book book = ReadXlsb(zip);
  size_t k = 0;
  for (const auto& row : book.sheets.at(0).rows) {
    for (const auto& c : row) {
      // Bits are compared, not values, so a lost sign on zero counts as an error.
      ASSERT_EQ(std::bit_cast<uint64_t>(c.number), std::bit_cast<uint64_t>(values[k])) << k;
      ++k;
    }
  }
  // The loops above would pass on missing rows; this count would not.
  EXPECT_EQ(k, values.size());
}

// Builds the whole expected styles part. The caller gives what varies, the custom formats as id
// and code and the format id of each cell style; fonts, fills, borders and the named style are
// fixed. A cell style's position in xf_formats is the style number that cells carry.
Bytes StylesPart(const std::vector<std::pair<uint16_t, std::string>>& fmts, const std::vector<uint16_t>& xf_formats) {
  auto xf = [](uint16_t parent, uint16_t fmt) {
    // The last field is 1 just when a number format other than 0 is set. The payload is 16 bytes.
    return Rec("2F 10", B().u16(parent).u16(fmt).u16(0).u16(0).u16(0).u8(0).u8(0).u16(0x1010).u16(fmt ? 1 : 0).b);
  };
  auto fill = [](uint32_t pattern) {
    return Rec("2D 44", B().u32(pattern).hex("03 40 00 00 00 00 00 FF 03 41 00 00 FF FF FF FF").u32(0).zeros(40).u32(0).b);
  };
  // The format list is written even when empty, as a count of 0 followed by its end record.
  std::vector<Bytes> parts{Rec("96 02 00"), Rec("E7 04 04", B().u32(static_cast<uint32_t>(fmts.size())).b)};
  for (const auto& [id, code] : fmts) {
    const Bytes p = B().u16(id).ws(code).b;
    // The size is a single byte, which holds for payloads under 128 bytes, so a code may have up
    // to 60 characters: 2 + 4 + 2 * 60 = 126. "0.00" gives 14.
    parts.push_back(Cat({B().u8(0x2C).u8(static_cast<uint8_t>(p.size())).b, p}));
  }
  parts.push_back(Rec("E8 04 00"));
  parts.push_back(Rec("E3 04 04", B().u32(1).b));
  parts.push_back(Rec("2B 27", B().u16(220).u16(0).u16(400).u16(0).u8(0).u8(2).u8(0).u8(0).zeros(8).u8(0).ws("Calibri").b));
  parts.push_back(Rec("E4 04 00"));
  parts.push_back(Rec("DB 04 04", B().u32(2).b));
  parts.push_back(fill(0));
  parts.push_back(fill(17));
  parts.push_back(Rec("DC 04 00"));
  parts.push_back(Rec("E5 04 04", B().u32(1).b));
  B border;
  border.u8(0);
  // Five equal sides of 10 bytes after one leading byte make 51, or 0x33.
  for (int i = 0; i < 5; ++i) border.u8(0).u8(0).hex("01 00 00 00 00 00 00 00");
  parts.push_back(Rec("2E 33", border.b));
  parts.push_back(Rec("E6 04 00"));
  parts.push_back(Rec("F2 04 04", B().u32(1).b));
  // The parent format itself has 0xFFFF in the parent field; the cell formats below refer to it as
  // 0.
  parts.push_back(xf(0xFFFF, 0));
  parts.push_back(Rec("F3 04 00"));
  parts.push_back(Rec("E9 04 04", B().u32(static_cast<uint32_t>(xf_formats.size())).b));
  for (uint16_t f : xf_formats) parts.push_back(xf(0, f));
  parts.push_back(Rec("EA 04 00"));
  parts.push_back(Rec("EB 04 04", B().u32(1).b));
  parts.push_back(Rec("30 18", B().u32(0).u16(1).u8(0).u8(0).ws("Normal").b));
  parts.push_back(Rec("EC 04 00"));
  parts.push_back(Rec("97 02 00"));
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(XlsbWriter, WorkbookStylesAndSharedStringParts) {
  for (bool date1904 : {false, true}) {
    for (bool shared : {false, true}) {
      SCOPED_TRACE(std::to_string(date1904) + std::to_string(shared));
      const Bytes zip = WriteBook({date1904, CompressionLevel::kFastest, shared, false}, [](XlsbWorkbookWriter& wb) {
        auto& sheet = wb.AddSheet("Data");
        auto& row = sheet.StartRow();
        row.Write("a");
        row.Write("b");
        row.Write("a");
        row.Close();
        sheet.End();
      });
      EXPECT_EQ(Entry(zip, "xl/workbook.bin"),
                Cat({Rec("83 01 00"), Rec("99 01 0C", B().u32(date1904 ? 1 : 0).u32(0).u32(0).b), Rec("8F 01 00"),
                     Rec("9C 01 1C", B().u32(0).u32(1).ws("s1").ws("Data").b), Rec("90 01 00"), Rec("84 01 00")}));
      EXPECT_EQ(Entry(zip, "xl/styles.bin"), StylesPart({}, {0, 14}));
      // With sharing on, three uses and two distinct texts are counted. With it off the part is
      // still written, with both counts at zero.
      const Bytes sst = shared ? Cat({Rec("9F 01 08", B().u32(3).u32(2).b), Rec("13 07", B().u8(0).ws("a").b),
                                      Rec("13 07", B().u8(0).ws("b").b), Rec("A0 01 00")})
                               : Cat({Rec("9F 01 08", B().zeros(8).b), Rec("A0 01 00")});
      EXPECT_EQ(Entry(zip, "xl/sharedStrings.bin"), sst);
      const Bytes cells = SheetData(zip);
      const auto recs = Dump(cells);
      // One row header and three cells, so index 3 is the second "a".
      ASSERT_EQ(recs.size(), 4u);
      if (shared) {
        // The repeated text points to string 0 with record type 7; without sharing, type 6 carries
        // the text in the cell itself.
        EXPECT_EQ(recs[3], (Record{7, B().u32(2).u32(0).u32(0).b}));
      } else {
        EXPECT_EQ(recs[3], (Record{6, B().u32(2).u32(0).ws("a").b}));
      }
    }
  }
  // Custom formats: 164 and 165 in order of first use, format 0 for a style without one.
  const Bytes zip = WriteBook({}, [](XlsbWorkbookWriter& wb) {
    // Numbers start at 2 because every workbook already has style 0, with format 0, and style 1,
    // the date style with format 14.
    EXPECT_EQ(wb.RegisterStyle({"0.00", false, false}), 2);
    EXPECT_EQ(wb.RegisterStyle({"yyyy-mm-dd", false, false}), 3);
    // Another flag makes this a new style, yet the code "0.00" is the same and format 164 is used
    // again.
    EXPECT_EQ(wb.RegisterStyle({"0.00", true, false}), 4);
    EXPECT_EQ(wb.RegisterStyle({std::nullopt, true, false}), 5);
    wb.AddSheet("Data").End();
  });
  EXPECT_EQ(Entry(zip, "xl/styles.bin"), StylesPart({{164, "0.00"}, {165, "yyyy-mm-dd"}}, {0, 14, 164, 165, 164, 0}));
}

TEST(XlsbWriter, ThreeSheetsAndTextParts) {
  const Bytes zip = WriteBook({}, [](XlsbWorkbookWriter& wb) {
    wb.AddSheet("One").End();
    wb.AddSheet("Two", ExcelSheetVisibility::kHidden).End();
    wb.AddSheet("Three", ExcelSheetVisibility::kVeryHidden).End();
  });
  const auto recs = Dump(Entry(zip, "xl/workbook.bin"));
  // Five records frame the list, three before and two after, so the sheets are at indexes 3 to 5.
  ASSERT_EQ(recs.size(), 8u);
  // The first field is the visibility, 0, 1 or 2 for visible, hidden and very hidden; the second
  // is the sheet id counted from 1, which also forms the relationship id.
  EXPECT_EQ(recs[3].payload, B().u32(0).u32(1).ws("s1").ws("One").b);
  EXPECT_EQ(recs[4].payload, B().u32(1).u32(2).ws("s2").ws("Two").b);
  EXPECT_EQ(recs[5].payload, B().u32(2).u32(3).ws("s3").ws("Three").b);
  auto text = [&](const char* n) {
    const Bytes b = Entry(zip, n);
    return std::string(b.begin(), b.end());
  };
  const std::string decl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  EXPECT_EQ(text("_rels/.rels"),
            decl + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                   "<Relationship Id=\"app\" Type=\"" + rel + "extended-properties\" Target=\"docProps/app.xml\"/>"
                   "<Relationship Id=\"wb\" Type=\"" + rel + "officeDocument\" Target=\"xl/workbook.bin\"/></Relationships>");
  // Styles and shared strings have the ids "s" and "ss", which cannot clash with "s1", "s2" and so
  // on.
  std::string rels = decl + "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                            "<Relationship Id=\"s\" Type=\"" + rel + "styles\" Target=\"styles.bin\"/>"
                            "<Relationship Id=\"ss\" Type=\"" + rel + "sharedStrings\" Target=\"sharedStrings.bin\"/>";
  for (int n = 1; n <= 3; ++n) {
    rels += "<Relationship Id=\"s" + std::to_string(n) + "\" Type=\"" + rel + "worksheet\" Target=\"worksheets/sheet" +
            std::to_string(n) + ".bin\"/>";
  }
  EXPECT_EQ(text("xl/_rels/workbook.bin.rels"), rels + "</Relationships>");
  EXPECT_EQ(text("docProps/app.xml"),
            decl + "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
                   "<Application>Tabulo</Application><AppVersion>1.0000</AppVersion></Properties>");
  const std::string ct = text("[Content_Types].xml");
  // The workbook override must follow the default for .bin directly; the search text spans both to
  // check that.
  EXPECT_NE(ct.find("<Default Extension=\"bin\" ContentType=\"application/vnd.ms-excel.sheet.binary.macroEnabled.main\"/>"
                    "<Override PartName=\"/xl/workbook.bin\""),
            std::string::npos);
  EXPECT_LT(ct.find("/xl/worksheets/sheet1.bin"), ct.find("/xl/worksheets/sheet2.bin"));
  EXPECT_LT(ct.find("/xl/worksheets/sheet2.bin"), ct.find("/xl/worksheets/sheet3.bin"));
  const Book book = ReadXlsb(zip);
  ASSERT_EQ(book.sheets.size(), 3u);
  EXPECT_EQ(book.sheets[0].name, "One");
  EXPECT_EQ(book.sheets[1].name, "Two");
  EXPECT_EQ(book.sheets[1].visibility, ExcelSheetVisibility::kHidden);
  EXPECT_EQ(book.sheets[2].visibility, ExcelSheetVisibility::kVeryHidden);
}

TEST(XlsbWriter, EveryValueKindReadsBack) {
  for (bool date1904 : {false, true}) {
    for (bool shared : {false, true}) {
      SCOPED_TRACE(std::to_string(date1904) + std::to_string(shared));
      std::string bad = "x\xFFy";
      // The text sits exactly on the limit of 32767 characters. Replacing the bad first byte by
      // one unit keeps the length, so the writer must still accept it.
      std::string max(32767, 'z');
      max[0] = '\xC3';  // invalid UTF-8 at the start: one unit of U+FFFD
      const Bytes zip = WriteBook({date1904, CompressionLevel::kFastest, shared, false}, [&](XlsbWorkbookWriter& wb) {
        const int32_t custom = wb.RegisterStyle({"yyyy-mm-dd hh:mm", false, false});
        auto& sheet = wb.AddSheet("Data");
        auto& row = sheet.StartRow();
        row.Write("text");
        row.Write(std::string_view(bad));
        row.Write("");
        row.Write(true);
        row.Write(false);
        row.Write(DateTimeValue{Ticks(1904, 1, 2, 12), false});
        row.Write(DateValue{static_cast<int32_t>(Ticks(2024, 3, 1) / DateSerial::kTicksPerDay)});
        row.Write(TimeSpanValue{DateSerial::kTicksPerDay / 4});
        row.Write(int64_t{-5});
        row.Write(2.5);
        // This and the empty optional below move the column on without a record. They take columns
        // 10 and 11, so the long text lands in column 12 as the eleventh cell.
        row.WriteEmpty();
        row.Write(std::optional<double>{});
        row.Write(std::string_view(max));
        row.Close();
        sheet.StartRow().Close();  // an empty row
        auto& styled = sheet.StartRow(custom);
        styled.Write(45000.25);
        // The first cell leaves the row at column 1, so skipping 16382 reaches 16383, the last
        // column.
        styled.Skip(16383 - 1);
        styled.Write("last");
        styled.Close();
        sheet.End();
      });
      const Book book = ReadXlsb(zip);
      EXPECT_EQ(book.date1904, date1904);
      const auto& rows = book.sheets.at(0).rows;
      ASSERT_EQ(rows.size(), 3u);
      const auto& r = rows[0];
      ASSERT_EQ(r.size(), 11u);
      EXPECT_EQ(r[0].text, "text");
      // The stray byte FF comes back as U+FFFD, three bytes in UTF-8, with the letters around it
      // kept.
      EXPECT_EQ(r[1].text, "x\xEF\xBF\xBDy");
      EXPECT_EQ(r[2].kind, static_cast<uint8_t>(CellKind::kString));
      EXPECT_EQ(r[2].text, "");
      EXPECT_EQ(r[3].kind, static_cast<uint8_t>(CellKind::kBool));
      EXPECT_EQ(r[3].text, "1");
      EXPECT_EQ(r[4].text, "0");
      EXPECT_EQ(r[5].kind, static_cast<uint8_t>(CellKind::kDate));
      // The two epochs are 1462 days apart: 1463.5 - 1462 = 1.5. The half is the noon in the
      // written time.
      EXPECT_EQ(r[5].number, date1904 ? 1.5 : 1463.5);
      EXPECT_EQ(r[5].style, 1);
      EXPECT_EQ(r[6].kind, static_cast<uint8_t>(CellKind::kDate));
      EXPECT_EQ(r[6].number, date1904 ? 45352.0 - 1462 : 45352.0);
      EXPECT_EQ(r[7].kind, static_cast<uint8_t>(CellKind::kNumber));  // a time span is a plain number
      EXPECT_EQ(r[7].number, 0.25);
      EXPECT_EQ(r[8].number, -5.0);
      EXPECT_EQ(r[9].number, 2.5);
      EXPECT_EQ(r[10].column, 12);  // two gaps, no records
      EXPECT_EQ(r[10].text, "\xEF\xBF\xBD" + max.substr(1));
      EXPECT_TRUE(rows[1].empty());
      ASSERT_EQ(rows[2].size(), 2u);
      // The value was written as a plain number; the row's style alone makes the reader report a
      // date.
      EXPECT_EQ(rows[2][0].kind, static_cast<uint8_t>(CellKind::kDate));  // custom date format
      EXPECT_EQ(rows[2][1].column, 16383);
      EXPECT_EQ(rows[2][1].text, "last");
    }
  }
}

TEST(XlsbWriter, StylePrecedence) {
  const Bytes zip = WriteBook({}, [](XlsbWorkbookWriter& wb) {
    const int32_t s2 = wb.RegisterStyle({"0.00", false, false});
    const int32_t s3 = wb.RegisterStyle({"0.000", false, false});
    auto& sheet = wb.AddSheet("Data");
    // Column 2 is set before column 1 and then again, so the test covers both the order of the
    // output and the replacing of an earlier style.
    sheet.SetColumnStyle(2, s2);
    sheet.SetColumnStyle(1, 0);
    sheet.SetColumnStyle(2, s3);  // the second call wins
    auto& row = sheet.StartRow();
    row.Write(1.0);  // column 0: no style
    row.Write(DateTimeValue{Ticks(2020, 1, 1), false});  // column 1: style 0 set, still the date style
    row.Write(1.0);                                        // column 2: the column's style
    row.Close();
    // A row style beats both the column style and the default date style: column 2 has style 3,
    // yet all three cells get 2.
    auto& row2 = sheet.StartRow(s2);
    row2.Write(1.0);
    row2.Write(DateTimeValue{Ticks(2020, 1, 1), false});
    row2.Write(TimeSpanValue{1});
    row2.Close();
    auto& row3 = sheet.StartRow();
    row3.Skip(1);
    row3.Write(TimeSpanValue{0});  // time spans get no date style
    row3.Close();
    sheet.End();
  });
  const auto recs = Dump(Entry(zip, "xl/worksheets/sheet1.bin"));
  // BrtColInfo in column order, width 2158.
  std::vector<Bytes> colinfos;
  for (const auto& r : recs) {
    if (r.type == 60) colinfos.push_back(r.payload);
  }
  // Column 2 was set twice but yields one record, and column 1 gets one even though its style is
  // 0.
  ASSERT_EQ(colinfos.size(), 2u);
  // The fields are first column, last column, width, style and flags.
  EXPECT_EQ(colinfos[0], B().u32(1).u32(1).u32(2158).u32(0).u16(0).b);
  EXPECT_EQ(colinfos[1], B().u32(2).u32(2).u32(2158).u32(3).u16(0).b);
  const Book book = ReadXlsb(zip);
  const auto& rows = book.sheets.at(0).rows;
  auto styles = [](const std::vector<Cell>& row) {
    std::vector<int32_t> s;
    for (const auto& c : row) s.push_back(c.style);
    return s;
  };
  EXPECT_EQ(styles(rows.at(0)), (std::vector<int32_t>{0, 1, 3}));
  EXPECT_EQ(styles(rows.at(1)), (std::vector<int32_t>{2, 2, 2}));
  EXPECT_EQ(styles(rows.at(2)), (std::vector<int32_t>{0}));
}

TEST(XlsbWriter, LimitAndOrderMessages) {
  // Turns the outcome of a call into text, so that message and numbers can be compared in one
  // line. Limit errors are caught first because their figures matter here, and "none" means that
  // nothing was thrown.
  auto message = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const ExcelLimitExceededException& e) {
      return "limit " + e.LimitName() + " " + std::to_string(e.Limit()) + " " + std::to_string(e.Actual());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "none";
  };
  auto sink = std::make_shared<zip_test::SinkStream>(true);
  XlsbWorkbookWriter wb(sink, true, {}, FixedClock());
  auto& sheet = wb.AddSheet("Sheet1");
  EXPECT_EQ(message([&] { wb.AddSheet("SHEET2"); }),
            "The previous XlsbSheetWriter must be ended before adding a new sheet.");
  EXPECT_EQ(message([&] { sheet.SetColumnStyle(16384, 0); }),
            "Specified argument was out of the range of valid values. (Parameter 'columnIndex')");
  // Without any registered style just 0 and 1 exist, so 2 is refused. The refused call opens no
  // row, as the StartRow below succeeds.
  EXPECT_EQ(message([&] { sheet.StartRow(2); }),
            "Specified argument was out of the range of valid values. (Parameter 'styleId')");
  auto& row = sheet.StartRow();
  EXPECT_EQ(message([&] { sheet.StartRow(); }), "The previous XlsbRowWriter must be disposed before starting a new row.");
  EXPECT_EQ(message([&] { sheet.End(); }), "The active XlsbRowWriter must be disposed before ending the sheet.");
  EXPECT_EQ(message([&] { sheet.SetColumnStyle(0, 0); }),
            "SetColumnStyle/SetColumnWidth must be called before the first row is started.");
  // Moves to the last column and notes the buffer size. The refused calls below must change
  // neither.
  row.Skip(16383);
  const int32_t before = sheet.BufferedBytes();
  // Going from 16383 by 2 gives 16385; a position of 16384, one past the last cell, is still
  // allowed.
  EXPECT_EQ(message([&] { row.Skip(2); }), "limit Columns 16384 16385");
  EXPECT_EQ(message([&] { row.Write(std::nan("")); }), "Cannot write non-finite value 'NaN' to a spreadsheet cell. (Parameter 'value')");
  EXPECT_EQ(message([&] { row.Write(std::string(32768, 'a')); }),
            "Cell text exceeds Excel's 32767-character limit (32768 chars). (Parameter 'value')");
  EXPECT_EQ(message([&] { row.Write(DateTimeValue{Ticks(99, 12, 31), false}); }),
            "Arithmetic operation resulted in an overflow.");
  // Each value is checked before any byte of its cell is kept, so the caller can catch the error
  // and go on with the same row.
  EXPECT_EQ(sheet.BufferedBytes(), before);
  EXPECT_EQ(row.Column(), 16383);
  // Fills the last cell, which puts the column at 16384. From here each kind of write has to check
  // the limit by itself and report 16385.
  row.Write(1.0);
  EXPECT_EQ(message([&] { row.Write(2.0); }), "limit Columns 16384 16385");
  EXPECT_EQ(message([&] { row.Write("x"); }), "limit Columns 16384 16385");
  EXPECT_EQ(message([&] { row.Write(true); }), "limit Columns 16384 16385");
  EXPECT_EQ(row.Column(), 16384);
  row.Close();
  // A second Close does nothing, while a write after it fails.
  row.Close();
  EXPECT_EQ(message([&] { row.Write(1.0); }).find("XlsbRowWriter") != std::string::npos, true);
  sheet.End();
  EXPECT_EQ(message([&] { sheet.End(); }).find("XlsbSheetWriter") != std::string::npos, true);
  // Sheet names are compared without regard to case, so "sheet1" clashes with "Sheet1".
  EXPECT_EQ(message([&] { wb.AddSheet("sheet1"); }), "A sheet named 'sheet1' already exists in this workbook.");
  wb.Close();

  // Dates before the 1904 epoch; an all-hidden workbook; no sheet at all.
  const Bytes bad = WriteBook({true, CompressionLevel::kFastest, false, false}, [&](XlsbWorkbookWriter& w) {
    auto& r = w.AddSheet("Data").StartRow();
    EXPECT_EQ(message([&] { r.Write(DateTimeValue{Ticks(1903, 12, 31), false}); }),
              "Dates before the workbook epoch cannot be written to Excel. (Parameter 'oadate')");
    // The refused date has left the column at 0, so this one becomes the first cell; the epoch day
    // itself has serial 0.
    r.Write(DateTimeValue{Ticks(1904, 1, 1), false});
    // The sheet is not ended here; Close in WriteBook has to finish it, or the read below would
    // find no row.
    r.Close();
  });
  EXPECT_EQ(ReadXlsb(bad).sheets.at(0).rows.at(0).at(0).number, 0.0);
  {
    auto s = std::make_shared<zip_test::SinkStream>(true);
    XlsbWorkbookWriter w(s, true, {}, FixedClock());
    w.AddSheet("Data", ExcelSheetVisibility::kHidden).End();
    EXPECT_EQ(message([&] { w.End(); }),
              "XlsbWorkbookWriter must contain at least one visible sheet; Excel rejects a workbook whose sheets "
              "are all hidden.");
    EXPECT_NE(message([&] { w.End(); }).find("XlsbWorkbookWriter"), std::string::npos);
    w.Close();
    // The failed End leaves the package with the parts written before the visibility check, and no
    // workbook part is added by Close.
    EXPECT_EQ(zip_test::Names(s->bytes), (std::vector<std::string>{"xl/worksheets/sheet1.bin", "_rels/.rels"}));
  }
  {
    auto s = std::make_shared<zip_test::SinkStream>(true);
    XlsbWorkbookWriter w(s, true, {}, FixedClock());
    EXPECT_EQ(message([&] { w.End(); }), "A workbook must contain at least one sheet.");
    w.Close();
  }
  {
    auto s = std::make_shared<zip_test::SinkStream>(true);
    // With false as the second argument the writer takes over the sink and disposes it, which the
    // count below confirms.
    XlsbWorkbookWriter w(s, false, {}, FixedClock());
    w.Close();  // never a sheet: an empty package
    EXPECT_TRUE(zip_test::Names(s->bytes).empty());
    EXPECT_EQ(s->disposals, 1);
  }
}

TEST(XlsbWriter, RowLimit) {
  auto sink = std::make_shared<zip_test::SinkStream>(true);
  XlsbWorkbookWriter wb(sink, true, {XlsbWriterOptions{}.Date1904, CompressionLevel::kNoCompression}, FixedClock());
  auto& sheet = wb.AddSheet("Data");
  // Fills the sheet to its last allowed row; the next StartRow would be number 1048577. Empty rows
  // count as well, which keeps the test cheap.
  for (int32_t i = 0; i < 1048576; ++i) sheet.StartRow().Close();
  try {
    sheet.StartRow();
    FAIL();
  } catch (const ExcelLimitExceededException& e) {
    EXPECT_EQ(e.LimitName(), "Rows");
    EXPECT_EQ(e.Limit(), 1048576);
    EXPECT_EQ(e.Actual(), 1048577);
  }
  // The refused StartRow has left no row open, so the sheet can still be ended as usual.
  sheet.End();
  wb.Close();
}

// A sheet past 64 KiB: the entry opens early and the dimension claims
// every row and column, so later, wider rows are inside it.
TEST(XlsbWriter, LargeSheetEarlyDimension) {
  const Bytes zip = WriteBook({}, [](XlsbWorkbookWriter& wb) {
    auto& sheet = wb.AddSheet("Data");
    for (int i = 0; i < 9000; ++i) {
      auto& row = sheet.StartRow();
      // The rows widen at 8000, long after the entry has opened, so the dimension is already
      // written when column 9 is first used.
      const int width = i < 8000 ? 3 : 10;
      for (int c = 0; c < width; ++c) row.Write(static_cast<double>(i * 10 + c));
      row.Close();
      // A row of three RK cells takes 27 + 3 * 14 = 69 bytes, so 2001 rows are about 138000 bytes,
      // well past 64 KiB.
      if (i == 2000) {
        EXPECT_TRUE(sheet.EntryOpen());
      }
    }
    sheet.End();
  });
  const auto recs = Dump(Entry(zip, "xl/worksheets/sheet1.bin"));
  // 0xFFFFF is 1048575, the last row counted from 0, and 16383 the last column.
  EXPECT_EQ(recs.at(1), (Record{148, B().u32(0).u32(0xFFFFF).u32(0).u32(16383).b}));
  const Book book = ReadXlsb(zip);
  const auto& rows = book.sheets.at(0).rows;
  ASSERT_EQ(rows.size(), 9000u);
  EXPECT_EQ(rows[8999].size(), 10u);
  EXPECT_EQ(rows[8999][9].number, 89999.0);
}

// Counts the sink writes of a good run, then repeats the same work once for each of them with that
// write failing. After each failure the writer must be ended, Close must stay quiet, the sink must
// be disposed once and rented memory must be back.
TEST(XlsbWriter, SinkFailingAtEveryWrite) {
  auto body = [](XlsbWorkbookWriter& wb) {
    auto& sheet = wb.AddSheet("Data");
    // A row takes about 111 bytes, so 6000 rows come to some 660000 and the sheet is flushed in
    // the middle as well as at its end.
    for (int i = 0; i < 6000; ++i) {
      auto& row = sheet.StartRow();
      row.Write(static_cast<double>(i) + 0.5);
      row.Write("some text to fill the buffer");
      row.Close();
    }
    sheet.End();
    wb.AddSheet("Two").End();
    // Ending inside the body makes failures in the closing parts throw here too, and not first in
    // Close.
    wb.End();
  };
  int total = 0;
  {
    auto sink = std::make_shared<zip_test::SinkStream>(true);
    XlsbWorkbookWriter wb(sink, false, {XlsbWriterOptions{}.Date1904, CompressionLevel::kNoCompression}, FixedClock());
    body(wb);
    wb.Close();
    total = sink->writes;
  }
  ASSERT_GT(total, 3);
  for (bool prefetch : {false, true}) {
    for (int n = 1; n <= total; ++n) {
      SCOPED_TRACE(std::to_string(n) + (prefetch ? " prefetch" : ""));
      // The pools are shared by the whole process, so the test compares with the amount
      // outstanding before the run and not with zero.
      const int64_t rented = BiffBuffer::Pool().OutstandingBytes();
      const int64_t shared_rented = RawArrayPool::Shared().OutstandingBytes();
      auto sink = std::make_shared<zip_test::SinkStream>(true);
      sink->fail_at = n;
      {
        XlsbWorkbookWriter wb(sink, false, {false, CompressionLevel::kNoCompression, false, prefetch}, FixedClock());
        bool failed = false;
        try {
          body(wb);
        } catch (const IoError&) {
          failed = true;
        }
        // Holds for each n up to total only if Close writes nothing after a good End, since the
        // count above was taken after Close.
        EXPECT_TRUE(failed);
        EXPECT_TRUE(wb.Ended());
        EXPECT_THROW(wb.AddSheet("Later"), ObjectDisposedError);
        EXPECT_THROW(wb.End(), ObjectDisposedError);
        EXPECT_NO_THROW(wb.Close());
      }
      EXPECT_EQ(sink->disposals, 1);
      // Checked after the inner scope, when the writer is gone and has had to return its buffers.
      EXPECT_EQ(BiffBuffer::Pool().OutstandingBytes(), rented);
      EXPECT_EQ(RawArrayPool::Shared().OutstandingBytes(), shared_rented);
    }
  }
}

TEST(XlsbWriter, RandomRowsReadBackEqual) {
  std::mt19937_64 rng(2026);
  for (int round = 0; round < 4; ++round) {
    struct Want {
      int32_t column;
      bool text;
      double number;
      std::string s;
    };
    std::vector<std::vector<Want>> want;
    const bool shared = round % 2 == 1;
    const Bytes zip = WriteBook({false, CompressionLevel::kFastest, shared, false}, [&](XlsbWorkbookWriter& wb) {
      auto& sheet = wb.AddSheet("Data");
      for (int r = 0; r < 60; ++r) {
        auto& row = sheet.StartRow();
        std::vector<Want> cells;
        while (true) {
          // Gaps are mostly 0 to 2 columns, but one in four can reach 2999 and so pass over whole
          // blocks of 1024 columns in the row's spans.
          const int32_t gap = static_cast<int32_t>(rng() % 4 == 0 ? rng() % 3000 : rng() % 3);
          // Stops before the gap would leave the sheet, so the write that follows has a column of
          // at most 16383.
          if (row.Column() + gap > 16383) break;
          row.Skip(gap);
          const int32_t col = row.Column();
          switch (rng() % 3) {
            case 0: {
              const double v = static_cast<double>(static_cast<int32_t>(rng())) / 100.0;
              row.Write(v);
              cells.push_back({col, false, v, {}});
              break;
            }
            case 1: {
              double v = std::bit_cast<double>(rng());
              // A non-finite pattern would make the write throw, so a fixed value takes its place.
              if (!std::isfinite(v)) v = 1.5;
              row.Write(v);
              cells.push_back({col, false, v, {}});
              break;
            }
            default: {
              // Most texts have 0 to 11 letters, the empty text included; one in eight has 2000 to
              // 4999, so large records mix with small ones.
              std::string s(rng() % 8 == 0 ? 2000 + rng() % 3000 : rng() % 12, 'a');
              for (auto& ch : s) ch = static_cast<char>('a' + rng() % 26);
              row.Write(std::string_view(s));
              cells.push_back({col, true, 0, s});
            }
          }
          if (cells.size() > 40) break;
        }
        row.Close();
        want.push_back(std::move(cells));
      }
      sheet.End();
    });
    const Book book = ReadXlsb(zip);
    const auto& rows = book.sheets.at(0).rows;
    ASSERT_EQ(rows.size(), want.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      // Skipped columns leave no cell behind, so the count must equal the number of writes.
      ASSERT_EQ(rows[r].size(), want[r].size()) << r;
      for (size_t c = 0; c < rows[r].size(); ++c) {
        ASSERT_EQ(rows[r][c].column, want[r][c].column);
        if (want[r][c].text) {
          ASSERT_EQ(rows[r][c].text, want[r][c].s);
        } else {
          ASSERT_EQ(std::bit_cast<uint64_t>(rows[r][c].number), std::bit_cast<uint64_t>(want[r][c].number));
        }
      }
    }
  }
}

}  // namespace
}  // namespace tabulo
