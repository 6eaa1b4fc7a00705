/*
 * Checks how a workbook's table parts are parsed, validated and bound to their sheets, for both
 * XLSX and XLSB. Hand-built XML or binary records go straight to ParseTablePart, whose TablePart
 * still carries a bare sheet index; TableBinder then sorts such parts and turns the index into a
 * sheet reference. Other tests open whole packages, built in memory or read from the data folder,
 * so that relationships lead from workbook to sheet to table. Malformed input is expected as an
 * InvalidDataError with an exact message, so rewording a message in the reader breaks these tests.
 */
#include "core/reader/table_parts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/io/byte_source.h"
#include "core/reader/excel.h"
#include "core/reader/package_relationships.h"
#include "core/reader/xlsb/xlsb_workbook.h"
#include "core/reader/xlsx/xlsx_workbook.h"
#include "core/zip/zip_index.h"
#include "tests/core/cfb/test_support.h"
#include "tests/core/reader/xlsb/biff12_builder.h"
#include "tests/core/reader/xlsx/package_builder.h"

namespace tabulo {
namespace {

const std::string kDir = std::string(TABULO_TEST_DATA_DIR) + "/tables/";

// Sheet index 2 is arbitrary but not zero, so the SheetIndex check below proves that the argument
// is carried through rather than left at a default.
TablePart Parse(const std::string& xml) {
  return XlsxWorkbook::ParseTablePart(2, AsBytes(xml));
}

// Each row states either a message or the parsed values. For a row with a message, the remaining
// expectations are placeholders that are not compared.
TEST(XlsxTablePartTest, ParserTable) {
  struct Case {
    const char* label;
    std::string xml;
    std::string message;  // empty: parsed
    std::string name, range;
    // The defaults match what a part without these attributes yields: id 0, one header row and no
    // totals row.
    int32_t id = 0, header = 1, totals = 0;
    std::vector<std::string> columns;
    std::optional<std::string> style;
  };
  // The count of 9 fits none of the rows, yet parts with one or two columns parse, so the parser
  // has to count the tableColumn elements and not rely on this attribute.
  auto table = [](const std::string& attrs, const std::string& cols, const std::string& tail = "") {
    return "<?xml version=\"1.0\"?>\n<table xmlns=\"m\" " + attrs + "><tableColumns count=\"9\">" + cols +
           "</tableColumns>" + tail + "</table>";
  };
  // Two columns fit a ref two columns wide, such as A1:B2. The "column count" row pairs them with
  // A1:C2, three columns wide, to get the mismatch error.
  const std::string two = "<tableColumn id=\"1\" name=\"a\"/><tableColumn id=\"2\" name=\"b\"/>";
  // Strictness differs by attribute: id "7x" reads as 7, while the row counts "1x" and " 1" are
  // rejected. XML entities are decoded in both kinds of name, but _xHHHH_ escapes only in column
  // names, so _x0041_&lt; becomes "A<" while the table name keeps its _x0042_. A column without a
  // name is kept as an empty string, since dropping it would upset the column count.
  const std::vector<Case> cases = {
      {"basic", table("id=\"3\" displayName=\"Sales\" name=\"Ignored\" ref=\"A1:B4\"", two,
                      "<tableStyleInfo name=\"TableStyleMedium2\"/>"),
       "", "Sales", "A1:B4", 3, 1, 0, {"a", "b"}, "TableStyleMedium2"},
      {"single cell ref", table("displayName=\"One\" ref=\"C3\"", "<tableColumn name=\"x\"/>"), "", "One",
       "C3:C3", 0, 1, 0, {"x"}, std::nullopt},
      {"lower-case ref", table("displayName=\"T\" ref=\"a1:b2\"", two), "Table 'T' has an unreadable ref.", "", "", 0, 1, 0, {}, std::nullopt},
      {"absolute ref", table("displayName=\"T\" ref=\"$A$1:$B$2\"", two), "Table 'T' has an unreadable ref.", "", "", 0, 1, 0, {}, std::nullopt},
      {"no ref", table("displayName=\"T\"", two), "Table 'T' has an unreadable ref.", "", "", 0, 1, 0, {}, std::nullopt},
      {"bad second cell", table("displayName=\"T\" ref=\"A1:B\"", two), "Table 'T' has an unreadable ref.", "", "", 0, 1, 0, {}, std::nullopt},
      {"header 0", table("displayName=\"T\" ref=\"A1:B2\" headerRowCount=\"0\" totalsRowCount=\"1\"", two), "",
       "T", "A1:B2", 0, 0, 1, {"a", "b"}, std::nullopt},
      {"header 1x", table("displayName=\"T\" ref=\"A1:B2\" headerRowCount=\"1x\"", two),
       "Table 'T' has an unreadable row count.", "", "", 0, 1, 0, {}, std::nullopt},
      {"totals 1x", table("displayName=\"T\" ref=\"A1:B2\" totalsRowCount=\" 1\"", two),
       "Table 'T' has an unreadable row count.", "", "", 0, 1, 0, {}, std::nullopt},
      {"id 7x reads 7", table("displayName=\"T\" ref=\"A1:B2\" id=\"7x\"", two), "", "T", "A1:B2", 7, 1, 0,
       {"a", "b"}, std::nullopt},
      {"escapes in columns only", table("displayName=\"A_x0042_&amp;\" ref=\"A1:B2\"",
                                        "<tableColumn name=\"_x0041_&lt;\"/><tableColumn/>"),
       "", "A_x0042_&", "A1:B2", 0, 1, 0, {"A<", ""}, std::nullopt},
      {"attributes after line breaks",
       "<x:table xmlns:x=\"m\"\n\tdisplayName=\"P\"\r\n ref=\"B2:C3\"><x:tableColumns><x:tableColumn\nname=\"p\"/>"
       "<x:tableColumn\tname=\"q\"/></x:tableColumns><x:tableStyleInfo\nname=\"S\"/></x:table>",
       "", "P", "B2:C3", 0, 1, 0, {"p", "q"}, "S"},
      {"empty style name", table("displayName=\"T\" ref=\"A1:B2\"", two, "<tableStyleInfo name=\"\"/>"), "", "T",
       "A1:B2", 0, 1, 0, {"a", "b"}, std::nullopt},
      {"no table element", "<tableColumns/>", "A table part has no <table> element.", "", "", 0, 1, 0, {}, std::nullopt},
      {"column count", table("displayName=\"T\" ref=\"A1:C2\"", two),
       "Table 'T' is malformed: its column count does not match its range.", "", "", 0, 1, 0, {}, std::nullopt},
      {"no name", table("ref=\"A1:B2\"", two), "A table has no name.", "", "", 0, 1, 0, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      TablePart part = Parse(c.xml);
      // Reaching this line means that the part parsed, so a row that expects a message fails here.
      // ASSERT leaves the whole test, and the rows after it do not run.
      ASSERT_EQ(c.message, "");
      EXPECT_EQ(part.SheetIndex(), 2);
      EXPECT_EQ(part.Name(), c.name);
      // The part stores zero-based bounds; formatting them gives one string to compare. A
      // single-cell ref such as C3 comes back as C3:C3.
      EXPECT_EQ(TablePart::FormatRange(part.FirstRow(), part.FirstColumn(), part.LastRow(), part.LastColumn()),
                c.range);
      EXPECT_EQ(part.TableId(), c.id);
      EXPECT_EQ(part.HeaderRowCount(), c.header);
      EXPECT_EQ(part.TotalsRowCount(), c.totals);
      EXPECT_EQ(part.ColumnNames(), c.columns);
      EXPECT_EQ(part.StyleName(), c.style);
    } catch (const InvalidDataError& e) {
      // Serves both outcomes: an unexpected error in a row meant to parse is compared with the
      // empty message and fails with its text shown.
      EXPECT_EQ(e.Message(), c.message);
    }
  }
}

// The parts go in as (sheet, id) pairs (0,3), (1,2), (0,1) and must come out as (0,1), (0,3),
// (1,2). Sorting by id alone would put the second sheet's table in the middle.
TEST(TableBinderTest, SortsBySheetThenId) {
  std::vector<TablePart> parts;
  // Rows 0 to 1 of column 0, which is A1:A2, with one column name to match the width of one.
  auto make = [](int32_t sheet, int32_t id, std::string name) {
    return TablePart::Create(sheet, id, std::move(name), 0, 0, 1, 0, 1, 0, {"c"}, std::nullopt);
  };
  parts.push_back(make(0, 3, "s0i3"));
  parts.push_back(make(1, 2, "s1i2"));
  parts.push_back(make(0, 1, "s0i1"));
  // Minimal sheet for binding, which needs no rows here; the enumerator is null and must not be
  // used.
  struct Sheet final : IExcelSheet {
    int32_t index = 0;
    std::string name;
    int32_t Index() const override { return index; }
    const std::string& Name() const override { return name; }
    ExcelSheetVisibility Visibility() const override { return ExcelSheetVisibility::kVisible; }
    std::unique_ptr<IExcelRowEnumerator> OpenRowEnumerator() const override { return nullptr; }
  };
  // The bound tables refer to these objects, so the array has to stay alive as long as the tables
  // are used.
  Sheet sheets[2];
  sheets[0].name = "first";
  sheets[1].index = 1;
  sheets[1].name = "second";
  // The explicit reference return type matters: without it the lambda would return a copy of the
  // Sheet, and the address check below could not hold.
  auto at = [&](int32_t i) -> const IExcelSheet& { return sheets[i]; };
  ExcelTableList tables = TableBinder::BindTables(parts, 2, at);
  ASSERT_EQ(tables->size(), 3u);
  EXPECT_EQ((*tables)[0].Name(), "s0i1");
  EXPECT_EQ((*tables)[1].Name(), "s0i3");
  EXPECT_EQ((*tables)[2].Name(), "s1i2");
  EXPECT_EQ(&(*tables)[2].Sheet(), &sheets[1]);
  EXPECT_EQ((*tables)[0].Range(), "A1:A2");
  EXPECT_EQ(TableBinder::BindTables({}, 2, at), TableBinder::Empty());
  // With two sheets the valid indexes are 0 and 1, so 2 is the first one out of range.
  EXPECT_THROW(TableBinder::BindTables({make(2, 0, "x")}, 2, at), ArgumentOutOfRangeError);
}

// The workbook outlives this function's local pointer, so the buffer is passed together with a
// shared reference to it.
std::shared_ptr<XlsxWorkbook> OpenPackage(const std::vector<std::pair<std::string, std::string>>& entries) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(testing::StoredZip(entries));
  return XlsxWorkbook::OpenMemory(*bytes, bytes, TabuloOptions::Default());
}

// These parts form a chain: r:id rId1 in the workbook finds the sheet through the workbook's
// relationships, and the sheet's own relationships find the table. Changing an id or target in one
// constant breaks the link to the next.
const char* kWorkbook =
    "<workbook xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><sheets>"
    "<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>";
const char* kWorkbookRels =
    "<Relationships><Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"worksheets/sheet1.xml\"/>"
    "</Relationships>";
const char* kSheet = "<worksheet><sheetData/></worksheet>";
// The target is relative to the sheet's folder, so ../tables/table1.xml seen from xl/worksheets/
// means xl/tables/table1.xml. This rId1 is separate from the workbook's, as ids are scoped to
// their relationship part.
const char* kSheetRels =
    "<Relationships><Relationship Id=\"rId1\" Type=\"http://x/table\" Target=\"../tables/table1.xml\"/>"
    "</Relationships>";
const char* kTable =
    "<table displayName=\"T\" ref=\"A1:A2\" id=\"1\"><tableColumns><tableColumn name=\"c\"/></tableColumns></table>";

TEST(TablePartLoaderTest, NoTablesFolderReadsNoSheetRelationships) {
  // The sheet's relationship part is malformed on purpose: without an entry
  // under xl/tables/ it is never read, so the workbook opens.
  auto wb = OpenPackage({{"xl/workbook.xml", kWorkbook},
                         {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                         {"xl/worksheets/sheet1.xml", kSheet},
                         {"xl/worksheets/_rels/sheet1.xml.rels",
                          "<Relationships><Relationship Type=\"http://x/table\" Target=\"../tables/gone.xml\"/>"
                          "</Relationships>"}});
  EXPECT_EQ(wb->Tables(), TableBinder::Empty());
  // The counterpart: once an entry exists under xl/tables/, the sheet's relationships are read and
  // the table is found. Without this half, a loader that ignored tables altogether would pass.
  auto with = OpenPackage({{"xl/workbook.xml", kWorkbook},
                           {"xl/_rels/workbook.xml.rels", kWorkbookRels},
                           {"xl/worksheets/sheet1.xml", kSheet},
                           {"xl/worksheets/_rels/sheet1.xml.rels", kSheetRels},
                           {"xl/tables/table1.xml", kTable}});
  ASSERT_EQ(with->Tables()->size(), 1u);
  EXPECT_EQ((*with->Tables())[0].Sheet().Name(), "S");
}

// Compares files written by two other libraries with a JSON file of the same base name that lists
// the expected tables in order.
TEST(XlsxTablesTest, ProducersTablesReadBack) {
  for (const char* name : {"openpyxl_tables", "xlsxwriter_tables"}) {
    SCOPED_TRACE(name);
    testing::Json golden = testing::ReadJsonFile(kDir + name + ".json");
    auto source = FileByteSource::Open(kDir + name + ".xlsx");
    auto wb = XlsxWorkbook::Open(ZipIndex::Open(source, TabuloOptions::Default()), TabuloOptions::Default());
    const auto& tables = *wb->Tables();
    const auto& expected = golden["tables"].items;
    // Fatal on purpose, because the loop indexes expected by the position in tables.
    ASSERT_EQ(tables.size(), expected.size());
    for (size_t i = 0; i < tables.size(); ++i) {
      const testing::Json& e = expected[i];
      EXPECT_EQ(tables[i].Name(), e["name"].text);
      EXPECT_EQ(tables[i].Range(), e["ref"].text);
      EXPECT_EQ(tables[i].Sheet().Index(), e["sheet"].number);
      EXPECT_EQ(tables[i].Sheet().Name(), e["sheet_name"].text);
      EXPECT_EQ(tables[i].HeaderRowCount(), e["header_rows"].number);
      EXPECT_EQ(tables[i].TotalsRowCount(), e["totals_rows"].number);
      std::vector<std::string> columns;
      for (const testing::Json& c : e["columns"].items) columns.push_back(c.text);
      EXPECT_EQ(tables[i].ColumnNames(), columns);
      // A JSON null stands for a table without a style, which must be an empty optional and not an
      // empty string.
      if (e["style"].type == testing::Json::Type::kNull) {
        EXPECT_FALSE(tables[i].StyleName().has_value());
      } else {
        // Comparing the optional itself is enough: an empty one equals no string, so a lost style
        // fails the check without being dereferenced.
        EXPECT_EQ(tables[i].StyleName(), e["style"].text);
      }
    }
  }
}

// Relies on Linux's /proc. Listing the directory opens a descriptor that is itself counted, but
// this happens on every call, so two counts can still be compared.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The error must come from the open itself, not from a later call to Tables(), and must leave no
// file descriptor behind.
TEST(XlsxTablesTest, BrokenTablePartFailsTheOpen) {
  struct Case {
    const char* file;
    std::string message;
  };
  for (const Case& c : {Case{"mut_missing_table.xlsx", "The table part 'xl/tables/table1.xml' is missing from the package."},
                        Case{"mut_bad_ref.xlsx", "Table 'Totals' has an unreadable ref."},
                        Case{"mut_column_count.xlsx",
                             "Table 'Totals' is malformed: its column count does not match its range."}}) {
    SCOPED_TRACE(c.file);
    // Taken afresh for each file, so that a leak in one case is not charged to the next.
    size_t before = OpenDescriptors();
    try {
      Excel::Open(kDir + c.file, ExcelFileFormat::kUnknown);
      ADD_FAILURE() << "opened";
    } catch (const InvalidDataError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
    // The failed open closed its file.
    EXPECT_EQ(OpenDescriptors(), before);
  }
}

}  // namespace
}  // namespace tabulo

namespace tabulo {
namespace {

using testing::Bytes;
using testing::operator+;

// Builds a BrtBeginList record: eight 32-bit fields, the fifth fixed at zero, padding up to byte
// 64, then two strings. The rows and columns are zero-based and inclusive, rows first, unlike
// TablePart::Create, which takes the first cell and then the last.
Bytes BeginList(int32_t r1, int32_t r2, int32_t c1, int32_t c2, int32_t id, int32_t header, int32_t totals,
                const std::u16string* st_name, const std::u16string& display) {
  Bytes b;
  for (int32_t v : {r1, r2, c1, c2, 0, id, header, totals}) testing::Put32(b, static_cast<uint32_t>(v));
  // The eight fields fill 32 bytes; the padding puts the first string at offset 64, where the
  // parser looks for it.
  b.resize(64, 0);
  if (st_name == nullptr) {
    // A null string is this marker in place of the length, with no characters after it. It differs
    // from an empty string, which has length zero.
    testing::Put32(b, 0xFFFFFFFFu);
  } else {
    testing::PutWide(b, *st_name);
  }
  testing::PutWide(b, display);
  return testing::Record(343, b);
}

// Builds a BrtBeginListCol record: 24 bytes left at zero, then the name and the caption, either of
// which may be null.
Bytes ListCol(const std::u16string* name, const std::u16string* caption) {
  Bytes b(24, 0);
  for (const std::u16string* s : {name, caption}) {
    if (s == nullptr) {
      testing::Put32(b, 0xFFFFFFFFu);
    } else {
      testing::PutWide(b, *s);
    }
  }
  return testing::Record(347, b);
}

// Builds a BrtTableStyleClient record: two bytes left at zero, then the style name. Its smallest
// body is therefore 2 + 4 = 6 bytes, which makes the 5-byte case below one byte short.
Bytes StyleClient(const std::u16string& style) {
  Bytes b(2, 0);
  testing::PutWide(b, style);
  return testing::Record(513, b);
}

TEST(XlsbTablePartTest, ParserTable) {
  const std::u16string quantity = u"Quantity", qty = u"Qty", empty = u"", item = u"Item";
  // Rows 1 to 4 and columns 1 to 2 are B2:C5, two columns wide, matching the two column records.
  // The first has no caption and shows as Item; the second shows its caption Qty instead of
  // Quantity.
  const Bytes good = BeginList(1, 4, 1, 2, 7, 1, 1, &empty, u"Sales") + ListCol(&item, nullptr) +
                     ListCol(&quantity, &qty) + StyleClient(u"TableStyleMedium2");
  TablePart part = XlsbWorkbook::ParseTablePart(1, good);
  EXPECT_EQ(part.Name(), "Sales");
  EXPECT_EQ(part.TableId(), 7);
  EXPECT_EQ(part.SheetIndex(), 1);
  EXPECT_EQ(TablePart::FormatRange(part.FirstRow(), part.FirstColumn(), part.LastRow(), part.LastColumn()), "B2:C5");
  EXPECT_EQ(part.ColumnNames(), (std::vector<std::string>{"Item", "Qty"}));
  EXPECT_EQ(part.HeaderRowCount(), 1);
  EXPECT_EQ(part.TotalsRowCount(), 1);
  EXPECT_EQ(part.StyleName(), "TableStyleMedium2");

  // An empty caption falls back to the name; a null name before the display
  // name; an empty style name is no style; a later BrtBeginList wins.
  const Bytes later = BeginList(0, 0, 0, 0, 1, 0, 0, nullptr, u"Old") + BeginList(0, 3, 0, 0, 2, 0, 0, nullptr, u"New") +
                      ListCol(&quantity, &empty) + StyleClient(u"");
  part = XlsbWorkbook::ParseTablePart(0, later);
  EXPECT_EQ(part.Name(), "New");
  EXPECT_EQ(part.ColumnNames(), std::vector<std::string>{"Quantity"});
  EXPECT_FALSE(part.StyleName().has_value());

  // Both bodies end inside the first string's length field: 64 + 4 = 68 bytes are needed for the
  // list and 24 + 4 = 28 for the column, so each is one byte short.
  Bytes short_list(67, 0);
  Bytes short_col(27, 0);
  Bytes huge_name = Bytes(64, 0);
  testing::Put32(huge_name, 0x7FFFFFFFu);  // cch past the body, in 64 bits
  Bytes huge_col = Bytes(24, 0);
  // At two bytes a character this length is 0x100000000 bytes, which wraps to 0 in 32 bits and
  // would pass for an empty string. The bounds check has to be done in a wider type.
  testing::Put32(huge_col, 0x80000000u);
  struct Case {
    const char* label;
    Bytes part;
    std::string message;
  };
  // Where a bad record follows the good ones, the expected message shows that the truncation is
  // reported, not the column count that the extra record would also upset.
  const Case cases[] = {
      {"empty part", {}, "A table part has no BrtBeginList record."},
      {"67-byte BrtBeginList", testing::Record(343, short_list), "A table part has a truncated BrtBeginList record."},
      {"stName past the body", testing::Record(343, huge_name), "A table part has a truncated BrtBeginList record."},
      {"27-byte BrtBeginListCol", good + testing::Record(347, short_col),
       "A table part has a truncated BrtBeginListCol record."},
      {"column name past the body", good + testing::Record(347, huge_col),
       "A table part has a truncated BrtBeginListCol record."},
      {"5-byte style", good + testing::Record(513, Bytes(5, 0)),
       "A table part has a truncated BrtTableStyleClient record."},
      {"one column short", BeginList(0, 3, 0, 1, 1, 1, 0, nullptr, u"T") + ListCol(&item, nullptr),
       "Table 'T' is malformed: its column count does not match its range."},
      {"no name", BeginList(0, 3, 0, 0, 1, 1, 0, nullptr, u"") + ListCol(&item, nullptr), "A table has no name."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    try {
      XlsbWorkbook::ParseTablePart(0, c.part);
      ADD_FAILURE() << "parsed";
    } catch (const InvalidDataError& e) {
      EXPECT_EQ(e.Message(), c.message);
    }
  }
  // A truncated trailing record ends the walk: what was read stands.
  Bytes cut = good;
  // The high bit says that another byte of the record type follows, but the part ends here. A
  // cut-off header is tolerated, whereas a complete record with too short a body throws, as in the
  // cases above.
  cut.push_back(0x80);
  EXPECT_EQ(XlsbWorkbook::ParseTablePart(0, cut).Name(), "Sales");
}

// The npm package's XLSB with a table part and the sheet's relationship
// part added: the table binds to its sheet; a missing part fails the open.
TEST(XlsbTablesTest, PackageWithATablePart) {
  const std::vector<uint8_t> source = testing::ReadFileBytes(std::string(TABULO_TEST_DATA_DIR) + "/xlsb/npm_sst.xlsb");
  // No owner is passed, as source is a local that lives until the end of the test.
  auto plain = XlsbWorkbook::OpenMemory(source, nullptr, TabuloOptions::Default());
  // The relationship part's name is derived from the sheet's, so it is taken from the opened
  // workbook instead of being written out here.
  const std::string sheet = plain->Entries()[0].PartName;
  std::vector<std::pair<std::string, std::string>> entries;
  {
    auto index = ZipIndex::Open(std::make_shared<MemoryByteSource>(std::span<const uint8_t>(source), nullptr),
                                TabuloOptions::Default());
    for (const ZipEntryRef& e : index->Entries()) {
      ZipEntryBytes bytes = index->ReadEntry(e, nullptr, "", 0);
      // Copies the name and the data, because both must outlast the index and the entry's bytes.
      entries.emplace_back(std::string(index->NameOf(e)),
                           std::string(reinterpret_cast<const char*>(bytes.Bytes().data()), bytes.Bytes().size()));
    }
  }
  const std::u16string item = u"Item";
  const Bytes table = BeginList(0, 2, 0, 0, 3, 1, 0, nullptr, u"Books") + ListCol(&item, nullptr);
  // Holds the relationship but not its target, and is kept apart from the complete package because
  // the missing-part case below builds on it.
  auto with_table = entries;
  with_table.emplace_back(PackageRelationships::PartFor(sheet),
                          "<?xml version=\"1.0\"?>\n<Relationships xmlns=\"http://schemas.openxmlformats.org/package/"
                          "2006/relationships\"><Relationship Id=\"rId9\"\n Type=\"http://schemas.openxmlformats.org/"
                          "officeDocument/2006/relationships/table\" Target=\"../tables/table1.bin\"/></Relationships>");
  auto complete = with_table;
  complete.emplace_back("xl/tables/table1.bin", std::string(table.begin(), table.end()));

  auto bytes = std::make_shared<std::vector<uint8_t>>(testing::StoredZip(complete));
  auto wb = XlsbWorkbook::OpenMemory(*bytes, bytes, TabuloOptions::Default());
  ASSERT_EQ(wb->Tables()->size(), 1u);
  EXPECT_EQ((*wb->Tables())[0].Name(), "Books");
  EXPECT_EQ((*wb->Tables())[0].Range(), "A1:A3");
  // Compares addresses: the table must refer to the workbook's own sheet object, not to an equal
  // copy.
  EXPECT_EQ(&(*wb->Tables())[0].Sheet(), &wb->GetSheet(0));

  // The part is gone but "xl/tables/" still holds an entry, so the
  // relationship is followed and the open fails.
  with_table.emplace_back("xl/tables/other.bin", std::string(table.begin(), table.end()));
  auto missing = std::make_shared<std::vector<uint8_t>>(testing::StoredZip(with_table));
  try {
    XlsbWorkbook::OpenMemory(*missing, missing, TabuloOptions::Default());
    ADD_FAILURE() << "opened";
  } catch (const InvalidDataError& e) {
    EXPECT_EQ(e.Message(), "The table part 'xl/tables/table1.bin' is missing from the package.");
  }
}

}  // namespace
}  // namespace tabulo
