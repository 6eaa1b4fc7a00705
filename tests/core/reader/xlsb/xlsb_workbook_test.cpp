// The XLSB workbook over hand-built packages: sheets and visibility, the
// 1904 flag, date styles, disposal with enumerators open, the pipeline
// operations, packages that open nothing, and a producer's package whose
// entry names are written with backslashes.
#include "core/reader/xlsb/xlsb_workbook.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "core/io/byte_source.h"
#include "core/io/errors.h"
#include "core/reader/excel.h"
#include "tests/core/reader/xlsb/biff12_builder.h"

namespace tabulo {
namespace {

using namespace testing;

// Builds a minimal relationships part in which every entry has a worksheet type. Ids and targets
// go in unescaped, so callers must avoid characters that XML reserves.
std::string Rels(const std::vector<std::pair<std::string, std::string>>& id_target) {
  std::string s = "<Relationships>";
  for (const auto& [id, target] : id_target) {
    s += "<Relationship Id=\"" + id + "\" Type=\"t/worksheet\" Target=\"" + target + "\"/>";
  }
  return s + "</Relationships>";
}

// The view borrows the string's storage, so the string has to outlive it.
std::span<const uint8_t> View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(XlsbWorkbookTest, SheetsAndVisibility) {
  // rId9 has no relationship below, so the sheet named Lost is left out while the others keep
  // their order.
  Bytes wb = BundleSh(0, u"rId1", u"First") + BundleSh(1, u"rId9", u"Lost") + BundleSh(1, u"rId2", u"Hid") +
             BundleSh(2, u"rId3", u"\u79d8\u5bc6") + BundleSh(3, u"rId4", u"Three");
  // One byte short of the 12 needed for two four-byte fields and the count of the id string.
  Bytes short_bundle(11, 0);
  Append(wb, Record(156, short_bundle));
  Bytes no_name;
  Put32(no_name, 0);
  Put32(no_name, 0);
  PutWide(no_name, u"rId1");
  Append(wb, Record(156, no_name));  // no room for the name: left out
  // The targets are written in different ways on purpose. A plain relative one is resolved against
  // xl/, so d.bin becomes xl/d.bin, and a leading slash means the package root and is dropped.
  const std::string rels = Rels({{"rId1", "worksheets/a.bin"}, {"rId2", "/xl/worksheets/b.bin"},
                                 {"rId3", "xl/c.bin"}, {"rId4", "d.bin"}});
  auto entries = XlsbWorkbook::ParseSheets(wb, View(rels));
  // Seven records went in. The one without a relationship and the two short ones are missing, and
  // none of them stops the parse.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].Name, "First");
  EXPECT_EQ(entries[0].PartName, "xl/worksheets/a.bin");
  EXPECT_EQ(entries[0].Visibility, ExcelSheetVisibility::kVisible);
  EXPECT_EQ(entries[1].Name, "Hid");
  EXPECT_EQ(entries[1].PartName, "xl/worksheets/b.bin");
  EXPECT_EQ(entries[1].Visibility, ExcelSheetVisibility::kHidden);
  EXPECT_EQ(entries[2].Name, "\xE7\xA7\x98\xE5\xAF\x86");
  EXPECT_EQ(entries[2].Visibility, ExcelSheetVisibility::kVeryHidden);
  EXPECT_EQ(entries[3].PartName, "xl/d.bin");
  // The record holds state 3, which is none of the known states, and reads as visible.
  EXPECT_EQ(entries[3].Visibility, ExcelSheetVisibility::kVisible);
  // A cut workbook part keeps the sheets before the cut.
  Bytes cut = wb;
  // Ends three bytes into the second record.
  cut.resize(BundleSh(0, u"rId1", u"First").size() + 3);
  EXPECT_EQ(XlsbWorkbook::ParseSheets(cut, View(rels)).size(), 1u);
}

// A 32-bit count test would let a cch of 2^31 through (2 x cch wraps to 0).
TEST(XlsbWorkbookTest, HugeCountsAreTestedIn64Bits) {
  // Doubled in 32 bits, the first value wraps to 0, and the other two become small negative
  // numbers when read as signed, -4 and -2.
  for (uint32_t cch : {0x80000000u, 0xFFFFFFFEu, 0x7FFFFFFFu}) {
    SCOPED_TRACE(cch);
    Bytes id_body;
    Put32(id_body, 0);
    Put32(id_body, 1);
    Put32(id_body, cch);  // the relationship id's count
    PutWide(id_body, u"S");
    Bytes name_body;
    Put32(name_body, 0);
    Put32(name_body, 1);
    PutWide(name_body, u"rId1");
    Put32(name_body, cch);  // the name's count
    Append(name_body, {0x41, 0});
    const std::string rels = Rels({{"rId1", "a.bin"}, {"", "b.bin"}});
    EXPECT_TRUE(XlsbWorkbook::ParseSheets(Record(156, id_body), View(rels)).empty());
    EXPECT_TRUE(XlsbWorkbook::ParseSheets(Record(156, name_body), View(rels)).empty());
    // A format whose text would be a date if its count were believed. The record must be dropped,
    // which leaves format 164 undefined and its cell format flagged 0.
    Bytes fmt;
    Put16(fmt, 164);
    Put32(fmt, cch);
    Append(fmt, {'y', 0});
    const Bytes styles = Record(44, fmt) + Record(617, {}) + Xf(164);
    EXPECT_EQ(XlsbWorkbook::ParseStyles(styles), (std::vector<uint8_t>{0}));
  }
}

TEST(XlsbWorkbookTest, Date1904) {
  EXPECT_TRUE(XlsbWorkbook::ReadDate1904(WbProp(1)));
  // Together with 0x11 on the next line this shows that bit 0 alone decides.
  EXPECT_FALSE(XlsbWorkbook::ReadDate1904(WbProp(2)));
  // A record with only three bytes in front must not turn the answer to false.
  EXPECT_TRUE(XlsbWorkbook::ReadDate1904(Record(153, {1, 0, 0}) + WbProp(0x11)));
  // The first complete record settles the answer; a later one does not change it.
  EXPECT_FALSE(XlsbWorkbook::ReadDate1904(WbProp(0) + WbProp(1)));
  EXPECT_FALSE(XlsbWorkbook::ReadDate1904({}));
}

TEST(XlsbWorkbookTest, StyleFlagsInRecordOrder) {
  struct Case {
    const char* name;
    Bytes styles;
    // One entry for each cell format, 1 for a date. A cell's style number is a position in this
    // list.
    std::vector<uint8_t> flags;
  };
  const Bytes begin = Record(617, {});
  const Bytes end = Record(618, {});
  // Formats are looked up at the moment a cell format is read, so a definition counts only if it
  // stands earlier, and the latest of several wins. A cell format that is too short still takes a
  // place in the list; without it every later style number would point one entry too far.
  const Case cases[] = {
      {"no styles part", {}, {}},
      {"xf before the list is not counted", Xf(14) + begin + Xf(0) + Xf(14) + end + Xf(14), {0, 1}},
      {"short xf counts as no date", begin + Record(47, {0, 0}) + Xf(22) + end, {0, 1}},
      {"custom format before its xf", Fmt(164, u"yyyy-mm-dd") + begin + Xf(164) + end, {1}},
      {"custom format after its xf", begin + Xf(164) + end + Fmt(164, u"yyyy-mm-dd"), {0}},
      {"later format replaces", Fmt(164, u"yyyy") + Fmt(164, u"0.00") + begin + Xf(164) + end, {0}},
      {"quoted letters are no date", Fmt(165, u"0 \"days\"") + begin + Xf(165) + Xf(45) + end, {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(XlsbWorkbook::ParseStyles(c.styles), c.flags);
  }
}

// A record whose body is one 32-bit count, as the records that open a list have it.
Bytes Count(uint32_t type, uint32_t n) {
  Bytes body;
  Put32(body, n);
  return Record(type, body);
}

// A BrtDXF: flags, reserved, one property (number format 14).
Bytes Dxf() {
  Bytes body;
  Put16(body, 0);
  Put16(body, 0);
  Put16(body, 1);
  Put16(body, 0x29);
  Put16(body, 6);
  Put16(body, 14);
  return Record(507, body);
}

// The differential formats sit before the cell formats here: in the usual
// record order they follow them and could not have changed a flag anyway.
TEST(XlsbWorkbookTest, DifferentialFormatsKeepTheirNumberFormats) {
  struct Case {
    const char* name;
    Bytes styles;
    std::vector<uint8_t> flags;
  };
  // Cell formats 0, 14, 2 and 164 in that order. With 14 as a built-in date and 164 defined as
  // one, the flags are 0, 1, 0, 1, and a change in any case below shows which format was replaced.
  const Bytes xfs = Record(617, {}) + Xf(0) + Xf(14) + Xf(2) + Xf(164) + Record(618, {});
  const Bytes custom = Count(615, 1) + Fmt(164, u"yyyy-mm-dd") + Record(616, {});
  // Puts the given records at the head of a differential format list, between its begin record and
  // its end record.
  auto dxfs = [](const Bytes& inside) { return Count(505, 1) + inside + Dxf() + Record(506, {}); };
  Bytes frt_version;
  Put32(frt_version, 0x00E0);
  const Bytes frt_begin = Record(35, frt_version);
  // A format inside one of these containers must leave the workbook's own formats alone, so those
  // cases keep 0, 1, 0, 1. The two cases with other flags have no custom formats, which makes 164
  // undefined and 0. In one, a format after the closed list replaces 14 and clears its flag; in
  // the other, format 2 becomes a date because the stray end record changed nothing. A list left
  // open hides formats but not the cell formats after it.
  const Case cases[] = {
      {"no dxfs", custom + xfs, {0, 1, 0, 1}},
      {"dxf 14 as a percentage", custom + dxfs(Fmt(14, u"0.00%")) + xfs, {0, 1, 0, 1}},
      {"dxf 2 as a date", custom + dxfs(Fmt(2, u"yyyy-mm-dd")) + xfs, {0, 1, 0, 1}},
      {"dxf redefines custom 164", custom + dxfs(Fmt(164, u"0.00")) + xfs, {0, 1, 0, 1}},
      {"dxf14 list in a future-record container",
       custom + frt_begin + Count(1172, 1) + Fmt(14, u"0") + Record(1173, {}) + Record(36, {}) + xfs, {0, 1, 0, 1}},
      {"dxf15 list", custom + Count(2103, 1) + Fmt(164, u"0") + Record(2104, {}) + xfs, {0, 1, 0, 1}},
      {"formats after the dxfs are the workbook's", dxfs({}) + Fmt(14, u"0") + xfs, {0, 0, 0, 0}},
      {"a stray end record closes nothing", Record(506, {}) + Fmt(2, u"d") + xfs, {0, 1, 1, 0}},
      {"unclosed dxfs", custom + Count(505, 1) + Fmt(14, u"0") + xfs, {0, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(XlsbWorkbook::ParseStyles(c.styles), c.flags);
  }
}

// A part cut anywhere gives the flags of the complete cell formats before
// the cut, whatever containers the cut leaves open.
TEST(XlsbWorkbookTest, EveryCutOfAStylesPartGivesAPrefixOfItsFlags) {
  const Bytes styles = Count(615, 1) + Fmt(164, u"yyyy-mm-dd") + Record(616, {}) + Count(505, 1) +
                       Fmt(14, u"0") + Dxf() + Record(506, {}) + Record(35, {0, 0, 0, 0}) + Count(1172, 0) +
                       Record(1173, {}) + Record(36, {}) + Record(617, {}) + Xf(14) + Xf(164) + Xf(2) +
                       Record(618, {});
  // Flags for the cell formats 14, 164 and 2, the only ones in the part.
  const std::vector<uint8_t> all = {1, 1, 0};
  ASSERT_EQ(XlsbWorkbook::ParseStyles(styles), all);
  // Stops short of the full size, which the assertion above has covered.
  for (size_t n = 0; n < styles.size(); ++n) {
    const Bytes cut(styles.begin(), styles.begin() + static_cast<std::ptrdiff_t>(n));
    const std::vector<uint8_t> flags = XlsbWorkbook::ParseStyles(cut);
    // The size has to be tested first: std::equal reads as many entries from all as flags holds
    // and would run past its end if flags were longer.
    ASSERT_LE(flags.size(), all.size()) << "cut at " << n;
    ASSERT_TRUE(std::equal(flags.begin(), flags.end(), all.begin())) << "cut at " << n;
  }
}

TEST(XlsbWorkbookTest, DateCellsBesideADifferentialFormatReadAsDates) {
  struct Case {
    const char* name;
    Bytes dxfs;
    // Position in the cell format list below: 1 is format 14, 2 is format 2 and 3 is the custom
    // 164.
    uint32_t style;
    uint8_t kind;
  };
  const Case cases[] = {
      {"dxf 14 as a percentage", Count(505, 1) + Fmt(14, u"0.00%") + Dxf() + Record(506, {}), 1,
       static_cast<uint8_t>(CellKind::kDate)},
      {"empty dxfs", Count(505, 0) + Record(506, {}), 1, static_cast<uint8_t>(CellKind::kDate)},
      {"dxf 2 as a date", Count(505, 1) + Fmt(2, u"yyyy-mm-dd") + Dxf() + Record(506, {}), 2,
       static_cast<uint8_t>(CellKind::kNumber)},
      {"dxf redefines custom 164", Count(505, 1) + Fmt(164, u"0.00") + Dxf() + Record(506, {}), 3,
       static_cast<uint8_t>(CellKind::kDate)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hyphens are escaped with backslashes in this format code, and it must still be
    // recognised as a date.
    const Bytes styles = Count(615, 1) + Fmt(164, u"yyyy\\-mm\\-dd") + Record(616, {}) + c.dxfs + Record(617, {}) +
                         Xf(0) + Xf(14) + Xf(2) + Xf(164) + Record(618, {});
    const Bytes sheet = RowHdr() + RealCell(0, c.style, 42062) + EndSheetData();
    // The package is handed over twice when it is opened, as the bytes to read and as the shared
    // pointer that owns them.
    auto package = std::make_shared<Bytes>(XlsbPackage({sheet}, &styles));
    auto wb = XlsbWorkbook::OpenMemory(*package, package, TabuloOptions::Default());
    auto rows = wb->OpenRows(0);
    ASSERT_TRUE(rows->Advance());
    ASSERT_EQ(rows->Current().Cells.size(), 1u);
    EXPECT_EQ(rows->Current().Cells[0].Kind, c.kind);
    // The kind changes with the style but the stored number does not: a date cell keeps its serial
    // number.
    EXPECT_EQ(rows->Current().Cells[0].Number, 42062);
    rows->Dispose();
    wb->Dispose();
  }
}

// Style 0 is a plain number and style 1 a date.
Bytes StylesDateAt1() {
  return Record(617, {}) + Xf(0) + Xf(14) + Record(618, {});
}

TEST(XlsbWorkbookTest, OpensRowsWithStylesAndSharedStrings) {
  // Three cells that depend on other parts: the first needs shared string 1, the second the date
  // style and the third the plain one.
  const Bytes sheet = RowHdr() + IsstCell(0, 0, 1) + RkCell(1, 1, 6) + RkCell(2, 0, 6) + EndSheetData();
  const Bytes styles = StylesDateAt1();
  const Bytes sst = BeginSst(2, 2) + SstItem(u"a") + SstItem(u"bc");
  const Bytes extra = WbProp(1);
  const Bytes package = XlsbPackage({sheet, RowHdr()}, &styles, &sst, &extra);
  for (bool memory : {true, false}) {
    SCOPED_TRACE(memory);
    std::shared_ptr<XlsbWorkbook> wb;
    if (memory) {
      auto copy = std::make_shared<Bytes>(package);
      wb = XlsbWorkbook::OpenMemory(*copy, copy, TabuloOptions::Default());
    } else {
      // A source without memory: the shared strings are streamed.
      auto stream = std::make_shared<ChunkedStream>(package, 3);
      wb = XlsbWorkbook::Open(ZipIndex::Open(ByteSource::FromStream(stream, false), TabuloOptions::Default()),
                              TabuloOptions::Default());
    }
    EXPECT_TRUE(wb->IsDate1904());
    ASSERT_EQ(wb->SheetCount(), 2);
    EXPECT_EQ(wb->Sheet(1).ToString(), "XlsbSheet { Index = 1, Name = S2, Visibility = Visible, IsDate1904 = True }");
    const IExcelSheet* found = nullptr;
    EXPECT_TRUE(wb->TryGetSheet("S2", found));
    // Finding a sheet by name yields the same object as asking for it by index, not a copy.
    EXPECT_EQ(found, &wb->GetSheet(1));
    // Sheet names are matched with regard to case.
    EXPECT_FALSE(wb->TryGetSheet("s2", found));
    EXPECT_EQ(wb->GetSheetPartSize(0), static_cast<int64_t>(sheet.size()));
    // Both ways of opening rows have to deliver the same cells.
    for (int pass = 0; pass < 2; ++pass) {
      auto rows = pass == 0 ? wb->OpenRows(0) : wb->OpenRowsNoPrefetch(0);
      ASSERT_TRUE(rows->Advance());
      const Row& row = rows->Current();
      ASSERT_EQ(row.Cells.size(), 3u);
      // The text of a shared string cell lies in the row's second buffer at the cell's offset. The
      // lines below reach the same "bc" a second way, through the cell view on a row that carries
      // the workbook's string cache.
      EXPECT_EQ(row.Cells[0].SharedStringIndex, 1);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(row.Text1.data()) + row.Cells[0].TextOffset,
                            static_cast<size_t>(row.Cells[0].TextLength)), "bc");
      EXPECT_EQ(row.SharedStrings, wb->GetSharedStringCache());
      EXPECT_EQ(*CellView(row, row.Cells[0]).GetString(), "bc");
      EXPECT_EQ(row.Cells[1].Kind, static_cast<uint8_t>(CellKind::kDate));
      EXPECT_EQ(row.Cells[2].Kind, static_cast<uint8_t>(CellKind::kNumber));
      EXPECT_FALSE(rows->Advance());
    }
    StreamPtr part = wb->OpenSheetStream(0);
    // One byte larger than the part, so a stream that ran on past the part's end would report a
    // larger count.
    Bytes all(sheet.size() + 1);
    EXPECT_EQ(part->ReadAtMost(all), sheet.size());
    part->Dispose();
    // With two sheets, 2 is the first index out of range.
    EXPECT_THROW(wb->GetSheet(2), ArgumentOutOfRangeError);
    EXPECT_THROW(wb->OpenRows(-1), ArgumentOutOfRangeError);
    wb->Dispose();
  }
}

TEST(XlsbWorkbookTest, DisposalWithAnEnumeratorOpen) {
  const Bytes sheet = RowHdr() + RkCell(0, 0, 6) + RowHdr() + RkCell(0, 0, 10);
  const Bytes sst = SstItem(u"s");
  auto copy = std::make_shared<Bytes>(XlsbPackage({sheet}, nullptr, &sst));
  auto wb = XlsbWorkbook::OpenMemory(*copy, copy, TabuloOptions::Default());
  auto rows = wb->OpenRows(0);
  ASSERT_TRUE(rows->Advance());
  // Disposes the workbook between two rows of an open enumerator. The second call must have no
  // effect and must not throw.
  wb->Dispose();
  wb->Dispose();
  // The sheet count and the date system still answer after disposal, while the calls below that
  // reach for a sheet throw.
  EXPECT_EQ(wb->SheetCount(), 1);
  EXPECT_FALSE(wb->IsDate1904());
  EXPECT_THROW(wb->GetSheet(0), ObjectDisposedError);
  EXPECT_THROW(wb->OpenRows(0), ObjectDisposedError);
  EXPECT_THROW(wb->GetSheetPartSize(0), ObjectDisposedError);
  const IExcelSheet* s = nullptr;
  EXPECT_THROW(wb->TryGetSheet("S1", s), ObjectDisposedError);
  // The enumerator keeps reading the package and the strings.
  ASSERT_TRUE(rows->Advance());
  // The raw RK value 10 is the integer 2 shifted left by two with the integer bit set.
  EXPECT_EQ(rows->Current().Cells[0].Number, 2.0);
  // The shared strings stay loaded while the enumerator lives. Disposing it, as the last user
  // after the workbook, releases them and the count drops to 0.
  EXPECT_EQ(wb->SharedStringCount(), 1);
  rows->Dispose();
  EXPECT_EQ(wb->SharedStringCount(), 0);
}

TEST(XlsbWorkbookTest, PackagesThatOpenNothing) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> parts;
    std::string message;
  };
  const std::string one_sheet = AsString(BundleSh(0, u"rId1", u"S"));
  // Each case ends with no sheet that can be resolved, and all of them fail in OpenMemory with the
  // same message.
  const Case cases[] = {
      {"no workbook part", {{"xl/_rels/workbook.bin.rels", Rels({{"rId1", "a.bin"}})}}, "The workbook contains no sheets."},
      {"no relationships", {{"xl/workbook.bin", one_sheet}}, "The workbook contains no sheets."},
      {"id not related", {{"xl/workbook.bin", one_sheet}, {"xl/_rels/workbook.bin.rels", Rels({{"rId2", "a.bin"}})}},
       "The workbook contains no sheets."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto copy = std::make_shared<Bytes>(StoredZip(c.parts));
    try {
      XlsbWorkbook::OpenMemory(*copy, copy, TabuloOptions::Default());
      FAIL() << "opened";
    } catch (const InvalidDataError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // A sheet whose part is missing opens the workbook and fails its rows.
  auto copy = std::make_shared<Bytes>(StoredZip({{"xl/workbook.bin", one_sheet},
                                                 {"xl/_rels/workbook.bin.rels", Rels({{"rId1", "worksheets/x.bin"}})}}));
  auto wb = XlsbWorkbook::OpenMemory(*copy, copy, TabuloOptions::Default());
  try {
    wb->OpenRows(0);
    FAIL() << "opened";
  } catch (const InvalidDataError& e) {
    // The message gives the resolved part name, with xl/ put in front of the target from the
    // relationship.
    EXPECT_STREQ(e.what(), "Worksheet part not found: xl/worksheets/x.bin");
  }
  EXPECT_THROW(wb->GetSheetPartSize(0), InvalidDataError);
  wb->Dispose();
}

// A cell's text ("" for none).
std::string TextOf(const Row& row, const CellDesc& cell) {
  // GetString can return null for a cell without text, so the pointer is tested before it is read.
  const CachedString text = CellView(row, cell).GetString();
  return text != nullptr ? *text : std::string();
}

// Sheets, states, the 1904 flag, every cell (column, kind, text) and the
// tables of a workbook, as text.
std::string Describe(const IExcelWorkbook& wb) {
  std::string out = wb.IsDate1904() ? "1904" : "1900";
  for (int32_t s = 0; s < wb.SheetCount(); ++s) {
    const IExcelSheet& sheet = wb.GetSheet(s);
    out += "\n" + sheet.Name() + " " + std::to_string(static_cast<int>(sheet.Visibility())) + ":";
    auto rows = sheet.OpenRowEnumerator();
    while (rows->Advance()) {
      out += "\n ";
      for (const CellDesc& cell : rows->Current().Cells) {
        // Writes each cell as column/kind/text, for example 0/2/1.5 for a number in the first
        // column. The backslash test below looks for a slash in the result as its sign that cells
        // were read.
        out += " " + std::to_string(cell.Column) + "/" + std::to_string(cell.Kind) + "/" +
               TextOf(rows->Current(), cell);
      }
    }
    rows->Dispose();
  }
  // A cast to a reference throws std::bad_cast for any other kind of workbook, so callers have to
  // pass an XLSB one.
  for (const ExcelTable& table : *dynamic_cast<const XlsbWorkbook&>(wb).Tables()) {
    out += "\ntable " + table.Name() + " " + table.Range();
  }
  return out;
}

// The npm package's XLSB workbook re-stored with every slash of its entry
// names a backslash, as some Windows ZIP tools write them, reads as the
// package itself does, opened as XLSB or detected.
TEST(XlsbWorkbookTest, BackslashEntryNamesReadAsTheirPackage) {
  for (const char* file : {"npm_sst.xlsb", "npm_relocated.xlsb"}) {
    SCOPED_TRACE(file);
    std::ifstream in(std::string(TABULO_TEST_DATA_DIR) + "/xlsb/" + file, std::ios::binary);
    auto original = std::make_shared<Bytes>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that could not be opened leaves the buffer empty, and the test stops here instead of
    // failing later on an empty package.
    ASSERT_FALSE(original->empty());
    auto index = ZipIndex::Open(std::make_shared<MemoryByteSource>(std::span<const uint8_t>(*original), original),
                                TabuloOptions::Default());
    std::vector<std::pair<std::string, std::string>> parts;
    for (const ZipEntryRef& entry : index->Entries()) {
      std::string name(index->NameOf(entry));
      std::replace(name.begin(), name.end(), '/', '\\');
      ZipEntryBytes data = index->ReadEntry(entry, nullptr, "", 0);
      // Copies the contents into strings, because the index they were read through is disposed
      // before the new package is built.
      parts.emplace_back(name, std::string(data.Bytes().begin(), data.Bytes().end()));
    }
    index->Dispose();
    auto renamed = std::make_shared<Bytes>(StoredZip(parts));
    // The temporary workbook pointer lives until the end of the whole expression, so the reference
    // passed to Describe stays valid during the call.
    const std::string want = Describe(*XlsbWorkbook::OpenMemory(*original, original, TabuloOptions::Default()));
    ASSERT_NE(want.find('/'), std::string::npos) << want;  // cells were read
    EXPECT_EQ(Describe(*XlsbWorkbook::OpenMemory(*renamed, renamed, TabuloOptions::Default())), want);
    // With the format given as unknown, the reader has to recognise XLSB from the package itself,
    // backslash names included.
    Excel::WorkbookPtr detected = Excel::OpenMemory(*renamed, renamed, ExcelFileFormat::kUnknown);
    // Has to come before Describe, whose cast to a reference would throw if detection had chosen
    // another kind of workbook.
    ASSERT_NE(dynamic_cast<XlsbWorkbook*>(detected.get()), nullptr);
    EXPECT_EQ(Describe(*detected), want);
  }
}

}  // namespace
}  // namespace tabulo
