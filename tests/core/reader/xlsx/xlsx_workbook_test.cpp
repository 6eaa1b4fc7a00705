// Workbook parts (sheet list, 1904 flag, styles) and the shared-string load,
// on packages and parts built in code.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "core/io/errors.h"
#include "core/reader/xlsx/xlsx_workbook.h"
#include "tests/core/reader/xlsx/golden_json.h"
#include "tests/core/reader/xlsx/package_builder.h"

namespace tabulo {
namespace {

using testing::StoredZip;

// The three targets differ on purpose: rId1 is relative and is resolved against the workbook
// part's folder, rId2 is absolute with a leading slash, and rId3 names a part that no package here
// contains. An id beyond these, such as rId7 or rId9, has no relationship at all.
constexpr const char* kRels =
    R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/>)"
    R"(<Relationship Id="rId2" Type="x/worksheet" Target="/xl/worksheets/sheet2.xml"/>)"
    R"(<Relationship Id="rId3" Type="x/worksheet" Target="worksheets/missing.xml"/></Relationships>)";

// One row with two cells that point at shared strings 0 and 1, so a package needs at least two
// strings for both to have text.
const std::string kSheet =
    R"(<worksheet><sheetData><row><c t="s"><v>0</v></c><c t="s"><v>1</v></c></row></sheetData></worksheet>)";

std::shared_ptr<XlsxWorkbook> OpenPackage(const std::vector<std::pair<std::string, std::string>>& parts,
                                          const TabuloOptions& options = TabuloOptions::Default()) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(StoredZip(parts));
  // The buffer is passed twice, as the data to read and as the shared pointer that owns it.
  // EnumeratorKeepsPackageAliveAfterDispose depends on that ownership, as the local pointer here
  // is gone when the function returns.
  return XlsxWorkbook::OpenMemory(*bytes, bytes, options);
}

// The InvalidDataError message of opening the package; "" when it opens.
std::string OpenFailure(const std::vector<std::pair<std::string, std::string>>& parts) {
  try {
    // A package that opens is disposed at once, as only the failure is of interest. Other
    // exception types are not caught and fail the calling test, so a limit error can't be mistaken
    // for a package that opened.
    OpenPackage(parts)->Dispose();
  } catch (const InvalidDataError& e) {
    return e.what();
  }
  return "";
}

std::string Workbook(const std::string& sheets, const std::string& pr = "") {
  return R"(<?xml version="1.0"?><workbook xmlns:r="r">)" + pr + "<sheets>" + sheets + "</sheets></workbook>";
}

TEST(XlsxWorkbookTest, SheetListRules) {
  // Five sheets are listed, but rId9 has no relationship, so "lost" is dropped and the later ones
  // move up: "Two" gets index 1, "x_x0041_" index 2 and the second "A & B" index 3. A sheet whose
  // part is missing, as with rId3, still keeps its place.
  auto wb = OpenPackage({{"xl/workbook.xml",
                          Workbook(R"(<sheet name="A &amp; B" sheetId="1" r:id="rId1"/>)"
                                   R"(<sheet name="lost" sheetId="2" r:id="rId9"/>)"
                                   R"(<sheet name="Two" sheetId="3" state="Hidden" r:id="rId2"/>)"
                                   R"(<sheet name="x_x0041_" state="veryHidden" r:id="rId3"/>)"
                                   R"(<sheet name="A &amp; B" state="hidden" r:id="rId1"/>)",
                                   R"(<workbookPr date1904="true"/>)")},
                         {"xl/_rels/workbook.xml.rels", kRels},
                         {"xl/worksheets/sheet1.xml", kSheet},
                         {"xl/worksheets/sheet2.xml", kSheet}});
  ASSERT_EQ(wb->SheetCount(), 4);  // the unresolvable r:id is left out
  EXPECT_EQ(wb->GetSheet(0).Name(), "A & B");
  EXPECT_EQ(wb->GetSheet(1).Visibility(), ExcelSheetVisibility::kVisible);  // "Hidden" is not "hidden"
  // A sheet name has its XML entities decoded, but an _x0041_ escape stays as it is written,
  // unlike in cell text and shared strings, where it becomes A.
  EXPECT_EQ(wb->GetSheet(2).Name(), "x_x0041_");
  EXPECT_EQ(wb->GetSheet(2).Visibility(), ExcelSheetVisibility::kVeryHidden);
  EXPECT_EQ(wb->GetSheet(3).Visibility(), ExcelSheetVisibility::kHidden);
  EXPECT_TRUE(wb->IsDate1904());
  const IExcelSheet* found = nullptr;
  // Two sheets bear this name, and the lookup gives the first, index 0. The comparison is by exact
  // case, so "two" does not find "Two".
  ASSERT_TRUE(wb->TryGetSheet("A & B", found));
  EXPECT_EQ(found->Index(), 0);
  EXPECT_FALSE(wb->TryGetSheet("two", found));
  EXPECT_EQ(wb->Entries()[1].PartName, "xl/worksheets/sheet2.xml");
  // A missing part opens only its listing; its rows fail.
  try {
    wb->OpenRows(2);
    FAIL();
  } catch (const InvalidDataError& e) {
    EXPECT_STREQ(e.what(), "Worksheet part not found: xl/worksheets/missing.xml");
  }
  EXPECT_THROW(wb->GetSheet(4), ArgumentOutOfRangeError);
  wb->Dispose();
  // A second Dispose must do nothing. Afterwards GetSheet and OpenRows throw ObjectDisposedError,
  // while SheetCount still answers.
  wb->Dispose();
  EXPECT_THROW(wb->GetSheet(0), ObjectDisposedError);
  EXPECT_THROW(wb->OpenRows(0), ObjectDisposedError);
  EXPECT_EQ(wb->SheetCount(), 4);
}

// XML lets '>' stand unescaped in an attribute value, so a sheet named
// "a>b" may be stored as it is; its tag must not end inside the name.
TEST(XlsxWorkbookTest, SheetNameHoldingAnUnescapedGreaterThan) {
  auto wb = OpenPackage({{"xl/workbook.xml", Workbook(R"(<sheet name="a>b" sheetId="1" r:id="rId1"/>)"
                                                      R"(<sheet name='>' r:id="rId2"/>)")},
                         {"xl/_rels/workbook.xml.rels", kRels},
                         {"xl/worksheets/sheet1.xml", kSheet},
                         {"xl/worksheets/sheet2.xml", kSheet}});
  ASSERT_EQ(wb->SheetCount(), 2);
  EXPECT_EQ(wb->GetSheet(0).Name(), "a>b");
  EXPECT_EQ(wb->GetSheet(1).Name(), ">");
}

TEST(XlsxWorkbookTest, Date1904Values) {
  struct Case { const char* pr; bool want; };
  // Only the values 1 and true switch the 1904 system on, in exactly this spelling: True leaves it
  // off. The last case checks that a tab before the attribute and single quotes are read too. The
  // packages hold no worksheet part, since opening needs just the listing.
  for (const Case& c : {Case{R"(<workbookPr date1904="1"/>)", true}, Case{R"(<workbookPr date1904="True"/>)", false},
                        Case{R"(<workbookPr date1904="0"/>)", false}, Case{R"(<workbookPr/>)", false},
                        Case{"<workbookPr\tdate1904='true'/>", true}}) {
    SCOPED_TRACE(c.pr);
    auto wb = OpenPackage({{"xl/workbook.xml", Workbook(R"(<sheet name="S" r:id="rId1"/>)", c.pr)},
                           {"xl/_rels/workbook.xml.rels", kRels}});
    EXPECT_EQ(wb->IsDate1904(), c.want);
  }
}

TEST(XlsxWorkbookTest, NoSheetsFails) {
  // The first package has no workbook part, and the second lists one sheet whose id resolves to
  // nothing. Both must fail with the same message, as a list left empty counts as no sheets.
  for (auto parts : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {{"xl/other.xml", "x"}},
           {{"xl/workbook.xml", Workbook(R"(<sheet name="S" r:id="rId7"/>)")}, {"xl/_rels/workbook.xml.rels", kRels}}}) {
    EXPECT_EQ(OpenFailure(parts), "The workbook contains no sheets.");
  }
}

std::string PackageRels(const std::string& relationships) {
  return R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" +
         relationships + "</Relationships>";
}

std::string Rel(const std::string& id, const std::string& type, const std::string& target) {
  return "<Relationship Id=\"" + id + "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/" +
         type + "\" Target=\"" + target + "\"/>";
}

// The texts of row `n` of a sheet, a date's marked.
std::vector<std::string> RowTexts(const XlsxWorkbook& wb, int32_t sheet, int n = 0) {
  auto rows = wb.OpenRows(sheet);
  std::vector<std::string> texts;
  // Skips n rows, reads the next one and stops. If the sheet has n rows or fewer, the result is an
  // empty list, which then fails the caller's comparison rather than reading a row that isn't
  // there.
  for (int i = 0; rows->Advance(); ++i) {
    if (i < n) continue;
    const Row& row = rows->Current();
    for (const CellDesc& c : row.Cells) {
      const std::span<const uint8_t> span = c.TextSource == 0 ? row.Text0 : c.TextSource == 1 ? row.Text1 : row.Text2;
      texts.emplace_back(reinterpret_cast<const char*>(span.data()) + c.TextOffset, static_cast<size_t>(c.TextLength));
      // The mark lets one list of strings check the text and the style at once: a date serial
      // whose style was not found would lack it.
      if (c.Kind == static_cast<uint8_t>(CellKind::kDate)) texts.back() += " (date)";
    }
    break;
  }
  rows->Dispose();
  return texts;
}

std::vector<uint8_t> ReadFixture(const std::string& name) {
  std::ifstream in(std::string(TABULO_TEST_DATA_DIR) + "/xlsx/" + name, std::ios::binary);
  // A file that can't be opened gives an empty vector and no error here, so a missing fixture
  // shows up only when its contents are used.
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Packages written by openpyxl and the npm package, re-packed with their
// workbook part at the root: the sheets, styles, strings and tables that the
// golden lists are all found (their cells are held to the golden by the
// fixture tests).
TEST(XlsxWorkbookTest, WorkbookPartOutsideXlReadAsNoSheets) {
  for (const char* name : {"openpyxl_root_workbook", "npm_root_workbook"}) {
    SCOPED_TRACE(name);
    auto bytes = std::make_shared<std::vector<uint8_t>>(ReadFixture(std::string(name) + ".xlsx"));
    const std::vector<uint8_t> json = ReadFixture(std::string(name) + ".json");
    const testing::Json golden = testing::Json::Parse(std::string(json.begin(), json.end()));
    auto wb = XlsxWorkbook::OpenMemory(*bytes, bytes, TabuloOptions::Default());
    ASSERT_EQ(static_cast<size_t>(wb->SheetCount()), golden["sheets"].size());
    // The workbook part lies at the root, so its relative targets resolve to names without the xl/
    // folder. The flags checked next show that the styles part was found the same way.
    EXPECT_EQ(wb->Entries()[0].PartName, "worksheets/sheet1.xml");
    EXPECT_FALSE(wb->DateStyleFlags().empty());
    const testing::Json& tables = golden["tables"];
    ASSERT_EQ(wb->Tables()->size(), tables.size());
    for (size_t i = 0; i < tables.size(); ++i) {
      EXPECT_EQ((*wb->Tables())[i].Name(), tables[i]["name"].string);
      EXPECT_EQ((*wb->Tables())[i].Range(), tables[i]["ref"].string);
      EXPECT_EQ((*wb->Tables())[i].Sheet().Name(), tables[i]["sheet"].string);
    }
    // The first data row holds a string (shared in the npm package) and a
    // date, so both the strings and the styles were reached.
    std::vector<std::string> want;
    // Each golden cell is an array with the kind at index 1 and the text at index 2. Kind 3 marks
    // a date and gets the same suffix that RowTexts adds, so the two lists can be compared
    // directly. Row 1 is the second row, after the headers.
    for (const testing::Json& cell : golden["sheets"][0]["rows"][1].array) {
      want.push_back(cell[2].string + (cell[1].number == 3 ? " (date)" : ""));
    }
    EXPECT_EQ(RowTexts(*wb, 0, 1), want);
    wb->Dispose();
  }
}

TEST(XlsxWorkbookTest, PackageRelationshipTargets) {
  struct Case {
    const char* name;
    std::string office_document;  // the officeDocument target of _rels/.rels
    std::string workbook;         // where the workbook part lies
    std::string sheet_target;     // the sheet's target in its relationships
    std::string sheet_part;       // where the sheet part lies
    std::string styles_target;
    std::string styles_part;
    std::string message;  // empty: opens, the sheet reads "p" and a date
  };
  // A part's relationships lie in a _rels folder beside it, under its own name plus .rels. The
  // workbook part is wb/book.xml in all the cases, so this path serves them all.
  const std::string rels = "wb/_rels/book.xml.rels";
  // Relative targets start from the folder of the part that names them: from wb/,
  // ../sheets/one.xml gives sheets/one.xml, while ../../s1.xml climbs above the root and must
  // fail. Dot segments and doubled slashes are resolved away, so /abs//sheet.xml gives
  // abs/sheet.xml. In the cases that point outside the package, the parts are present under
  // ordinary names, so the failure comes from the target itself and not from an absent part.
  const std::vector<Case> cases = {
      {"absolute", "/wb/book.xml", "wb/book.xml", "s1.xml", "wb/s1.xml", "styles.xml", "wb/styles.xml", ""},
      {"relative", "wb/book.xml", "wb/book.xml", "sheets/s1.xml", "wb/sheets/s1.xml", "./styles.xml",
       "wb/styles.xml", ""},
      {"climbs inside the package", "wb/sub/../book.xml", "wb/book.xml", "../sheets/one.xml", "sheets/one.xml",
       "../look/./styles.xml", "look/styles.xml", ""},
      {"absolute sheet target", "wb/book.xml", "wb/book.xml", "/abs//sheet.xml", "abs/sheet.xml", "/styles.xml",
       "styles.xml", ""},
      {"workbook outside the package", "../book.xml", "wb/book.xml", "s1.xml", "wb/s1.xml", "styles.xml",
       "wb/styles.xml", "The relationship target '../book.xml' of '_rels/.rels' lies outside the package."},
      {"sheet outside the package", "wb/book.xml", "wb/book.xml", "../../s1.xml", "s1.xml", "styles.xml",
       "wb/styles.xml", "The relationship target '../../s1.xml' of 'wb/book.xml' lies outside the package."},
      {"styles outside the package", "wb/book.xml", "wb/book.xml", "s1.xml", "wb/s1.xml", "/../styles.xml",
       "styles.xml", "The relationship target '/../styles.xml' of 'wb/book.xml' lies outside the package."},
      {"missing workbook part", "wb/other.xml", "wb/book.xml", "s1.xml", "wb/s1.xml", "styles.xml",
       "wb/styles.xml", "The workbook part 'wb/other.xml' is missing from the package."},
  };
  // Style 1 has the built-in date format 14, so the sheet's second cell reads as a date only if
  // the styles target was resolved, as the first reads "p" only if the strings were.
  const std::string styles =
      R"(<styleSheet><cellXfs><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs></styleSheet>)";
  const std::string sheet =
      R"(<worksheet><sheetData><row><c t="s"><v>0</v></c><c s="1"><v>45000</v></c></row></sheetData></worksheet>)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first package relationship is of another type and its target is not in the package, so
    // the workbook has to be picked by type and not by position.
    const std::vector<std::pair<std::string, std::string>> parts = {
        {"_rels/.rels", PackageRels(Rel("rId9", "extended-properties", "docProps/app.xml") +
                                    Rel("rId1", "officeDocument", c.office_document))},
        {c.workbook, Workbook(R"(<sheet name="S" r:id="rId1"/>)")},
        {rels, PackageRels(Rel("rId1", "worksheet", c.sheet_target) + Rel("rId2", "styles", c.styles_target) +
                           Rel("rId3", "sharedStrings", "strings/sst.xml"))},
        {c.sheet_part, sheet},
        {c.styles_part, styles},
        {"wb/strings/sst.xml", R"(<sst><si><t>p</t></si></sst>)"}};
    if (!c.message.empty()) {
      EXPECT_EQ(OpenFailure(parts), c.message);
      continue;
    }
    auto wb = OpenPackage(parts);
    ASSERT_EQ(wb->SheetCount(), 1);
    EXPECT_EQ(wb->Entries()[0].PartName, c.sheet_part);
    EXPECT_EQ(RowTexts(*wb, 0), (std::vector<std::string>{"p", "45000 (date)"}));
    wb->Dispose();
  }
}

TEST(XlsxWorkbookTest, PackagesWithoutAWorkbookPart) {
  // Neither xl/workbook.xml nor an officeDocument relationship: the same
  // failure as ever.
  const std::string workbook = Workbook(R"(<sheet name="S" r:id="rId1"/>)");
  // Each entry spoils the lookup in its own way: no relationship part at all, no relationship of
  // the right type, a type that merely starts with officeDocument, a tag cut off before its end,
  // and attributes without quotes. None of them may lead to book.xml.
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"no package relationships", ""},
      {"no officeDocument relationship", PackageRels(Rel("rId1", "extended-properties", "book.xml"))},
      {"officeDocument of another type name", PackageRels(Rel("rId1", "officeDocumentX", "book.xml"))},
      {"unterminated relationship", R"(<Relationships><Relationship Id="rId1" Type="x/officeDocument" Target="book.xml")"},
      {"unquoted target", "<Relationships><Relationship Id=rId1 Type=x/officeDocument Target=book.xml/></Relationships>"},
  };
  for (const auto& [name, package_rels] : cases) {
    SCOPED_TRACE(name);
    // Apart from the package relationships, everything needed to open is here and consistent, so
    // the failure can come only from the workbook part not being found.
    std::vector<std::pair<std::string, std::string>> parts = {
        {"book.xml", workbook}, {"_rels/book.xml.rels", kRels}, {"worksheets/sheet1.xml", kSheet}};
    if (!package_rels.empty()) parts.emplace_back("_rels/.rels", package_rels);
    EXPECT_EQ(OpenFailure(parts), "The workbook contains no sheets.");
  }
}

TEST(XlsxWorkbookTest, ConventionalWorkbookPartKeepsItsRules) {
  // Named by the package relationships, or fallen back on because they name
  // an absent part, xl/workbook.xml keeps its fixed part names, and a
  // relative sheet target still lies under xl/.
  for (const char* office_document : {"/xl/workbook.xml", "elsewhere.xml"}) {
    SCOPED_TRACE(office_document);
    // The workbook's relationships in kRels name no shared strings, so reading "p" and "q" below
    // shows that xl/sharedStrings.xml was found by its fixed name. The second target,
    // elsewhere.xml, is not in the package, which is what makes the fallback happen.
    auto wb = OpenPackage({{"_rels/.rels", PackageRels(Rel("rId1", "officeDocument", office_document))},
                           {"xl/workbook.xml", Workbook(R"(<sheet name="S" r:id="rId1"/>)")},
                           {"xl/_rels/workbook.xml.rels", kRels},
                           {"xl/sharedStrings.xml", R"(<sst><si><t>p</t></si><si><t>q</t></si></sst>)"},
                           {"xl/worksheets/sheet1.xml", kSheet}});
    ASSERT_EQ(wb->SheetCount(), 1);
    EXPECT_EQ(wb->Entries()[0].PartName, "xl/worksheets/sheet1.xml");
    EXPECT_EQ(RowTexts(*wb, 0), (std::vector<std::string>{"p", "q"}));
    wb->Dispose();
  }
  // A workbook part that the relationship names wins over xl/workbook.xml.
  EXPECT_EQ(OpenFailure({{"_rels/.rels", PackageRels(Rel("rId1", "officeDocument", "elsewhere.xml"))},
                         {"elsewhere.xml", "not a workbook"},
                         {"xl/workbook.xml", Workbook(R"(<sheet name="S" r:id="rId1"/>)")},
                         {"xl/_rels/workbook.xml.rels", kRels},
                         {"xl/worksheets/sheet1.xml", kSheet}}),
            "The workbook contains no sheets.");
}

TEST(XlsxWorkbookTest, HostilePackageRelationships) {
  const std::string workbook = Workbook(R"(<sheet name="S" r:id="rId1"/>)");
  const std::string sheet_rels = PackageRels(Rel("rId1", "worksheet", "s.xml"));
  // Many relationships before the workbook's: found, in one pass.
  std::string many;
  // Ids start at rId2, which leaves rId1 free for the officeDocument relationship put after all
  // 20000 of these, so a search that gives up early would miss it.
  for (int i = 0; i < 20000; ++i) many += Rel("rId" + std::to_string(i + 2), "customXml", "c.xml");
  auto wb = OpenPackage({{"_rels/.rels", PackageRels(many + Rel("rId1", "officeDocument", "b/book.xml"))},
                         {"b/book.xml", workbook},
                         {"b/_rels/book.xml.rels", sheet_rels},
                         {"b/s.xml", kSheet}});
  EXPECT_EQ(wb->Entries()[0].PartName, "b/s.xml");
  wb->Dispose();
  // A package relationship part larger than the whole budget.
  try {
    // The same relationship part is now far larger than the 4096 bytes allowed for the whole
    // package. Opening itself must throw, which shows that this part counts toward the budget like
    // the others.
    OpenPackage({{"_rels/.rels", PackageRels(many + Rel("rId1", "officeDocument", "b/book.xml"))},
                 {"b/book.xml", workbook}},
                TabuloOptions::Default().WithMaxTotalDecompressedBytes(4096));
    FAIL();
  } catch (const ExcelLimitExceededException& e) {
    EXPECT_EQ(e.LimitName(), "MaxTotalDecompressedBytes");
  }
}

TEST(XlsxWorkbookTest, EnumeratorKeepsPackageAliveAfterDispose) {
  auto wb = OpenPackage({{"xl/workbook.xml", Workbook(R"(<sheet name="S" r:id="rId1"/>)")},
                         {"xl/_rels/workbook.xml.rels", kRels},
                         {"xl/sharedStrings.xml", R"(<sst uniqueCount="2"><si><t>p</t></si><si><t>q</t></si></sst>)"},
                         {"xl/worksheets/sheet1.xml", kSheet}});
  // The order is the point of the test: the rows are opened first, then the workbook is disposed
  // and the test's last pointer to it dropped. Advance must still be able to read the package and
  // the shared strings, so the enumerator has to hold on to what it needs.
  auto rows = wb->OpenRows(0);
  wb->Dispose();
  wb.reset();
  ASSERT_TRUE(rows->Advance());
  ASSERT_EQ(rows->Current().Cells.size(), 2u);
  EXPECT_EQ(rows->Current().Cells[1].SharedStringIndex, 1);
  rows->Dispose();
}

TEST(XlsxStylesTest, DateFlags) {
  struct Case {
    const char* name;
    std::string part;
    std::vector<uint8_t> want;
  };
  // Format 164 is a date and 165 is not. The third entry redefines the built-in date format 14 as
  // a plain number, so in the custom case a cell format with id 14 must come out as 0.
  const std::string fmts = R"(<numFmts count="2"><numFmt numFmtId="164" formatCode="yyyy-mm-dd"/><numFmt numFmtId="165" formatCode="0.00"/><numFmt numFmtId="14" formatCode="0"/></numFmts>)";
  // ParseStyles gives one byte for each xf inside cellXfs, 1 for a date format. An xf without
  // numFmtId still takes an index, or the flags after it would belong to the wrong styles. In a
  // prefixed part, an xf without the prefix is not counted, and a cellXfs that is never closed
  // gives no flags at all.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"built-in 14 third", R"(<styleSheet><cellXfs count="5"><xf numFmtId="0"/><xf numFmtId="1"/><xf numFmtId="22"/><xf numFmtId="2"/><xf numFmtId="3"/></cellXfs></styleSheet>)", {0, 0, 1, 0, 0}},
      {"custom formats", "<styleSheet>" + fmts + R"(<cellXfs><xf numFmtId="164"/><xf numFmtId="165"/><xf numFmtId="14"/></cellXfs></styleSheet>)", {1, 0, 0}},
      {"bare and tabbed xf keep their index", "<styleSheet><cellXfs><xf/><xf>\n</xf><xf\tnumFmtId=\"14\"/><xf numFmtId=\"14\"/></cellXfs></styleSheet>", {0, 0, 1, 1}},
      {"prefixed", R"(<x:styleSheet xmlns:x="m"><x:cellXfs><x:xf numFmtId="14"/><xf numFmtId="14"/></x:cellXfs></x:styleSheet>)", {1}},
      {"unterminated cellXfs", R"(<styleSheet><cellXfs><xf numFmtId="14"/>)", {}},
      // XML lets '>' stand unescaped in an attribute value.
      {"'>' inside a format code", R"(<styleSheet><numFmts count="2"><numFmt numFmtId="164" formatCode="[>=0]yyyy-mm-dd"/><numFmt numFmtId="165" formatCode='[>1]0.0'/></numFmts><cellXfs><xf numFmtId="164"/><xf numFmtId="165"/></cellXfs></styleSheet>)", {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(XlsxWorkbook::ParseStyles(AsBytes(c.part)), c.want);
  }
}

// Only the root's numFmts defines format ids; a numFmt anywhere else belongs
// to a differential format (conditional formats, table and pivot styles).
TEST(XlsxStylesTest, DifferentialFormatsKeepTheirNumberFormats) {
  struct Case {
    const char* name;
    std::string inner;  // between <styleSheet> and </styleSheet>
    std::vector<uint8_t> want;
  };
  // The four ids are chosen so that either kind of mistake shows: 0 and 2 are no dates, 14 is a
  // built-in date, and 164 is a date only if the custom list was read. The normal result is
  // therefore 0, 1, 0, 1.
  const std::string xfs =
      R"(<cellXfs><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="2"/><xf numFmtId="164"/></cellXfs>)";
  const std::string custom = R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="yyyy-mm-dd"/></numFmts>)";
  auto dxfs = [](const std::string& fmts) { return "<dxfs count=\"1\"><dxf>" + fmts + "<fill/></dxf></dxfs>"; };
  // Where the result differs from the normal one, it follows from numFmts. Without that list, 164
  // is undefined and gives 0. Inside it, redefining 14 as "0" clears the second flag, and giving 2
  // the code "d" sets the third. The commented list must not count, so its case keeps the normal
  // flags.
  const std::vector<Case> cases = {
      {"no dxfs", custom + xfs, {0, 1, 0, 1}},
      {"dxf 14 as a percentage", custom + xfs + dxfs(R"(<numFmt numFmtId="14" formatCode="0.00%"/>)"), {0, 1, 0, 1}},
      {"dxf 2 as a date", custom + xfs + dxfs(R"(<numFmt numFmtId="2" formatCode="yyyy-mm-dd"/>)"), {0, 1, 0, 1}},
      {"dxf redefines custom 164", custom + xfs + dxfs(R"(<numFmt numFmtId="164" formatCode="0.00"/>)"), {0, 1, 0, 1}},
      {"dxfs before numFmts", dxfs(R"(<numFmt numFmtId="164" formatCode="0.00"/>)") + custom + xfs, {0, 1, 0, 1}},
      {"dxf of an extension list",
       custom + xfs + R"(<extLst><ext uri="{46F421CA-312F-682f-3DD2-61675219B42D}" xmlns:x14="x14"><x14:dxfs count="1"><dxf><numFmt numFmtId="14" formatCode="0"/></dxf></x14:dxfs></ext></extLst>)",
       {0, 1, 0, 1}},
      {"numFmt outside numFmts", R"(<numFmt numFmtId="14" formatCode="0"/>)" + xfs, {0, 1, 0, 0}},
      {"redefinitions inside numFmts count", R"(<numFmts><numFmt numFmtId="14" formatCode="0"/><numFmt numFmtId="2" formatCode="d"/></numFmts>)" + xfs, {0, 0, 1, 0}},
      {"comment and self-closing siblings", "<!-- <numFmts><numFmt numFmtId=\"2\" formatCode=\"d\"/></numFmts> --><fonts/>" + custom + xfs, {0, 1, 0, 1}},
      {"tab after the element name", "<numFmts\tcount=\"1\"><numFmt numFmtId=\"2\" formatCode=\"d\"/></numFmts>" + xfs, {0, 1, 1, 0}},
      {"unclosed dxfs", custom + xfs + R"(<dxfs><dxf><numFmt numFmtId="14" formatCode="0"/></dxf>)", {0, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string part = R"(<?xml version="1.0"?><styleSheet xmlns="m">)" + c.inner + "</styleSheet>";
    EXPECT_EQ(XlsxWorkbook::ParseStyles(AsBytes(part)), c.want);
  }
  // The same with every element prefixed: the root's x:numFmts counts, an
  // x:dxf's x:numFmt does not.
  const std::string prefixed =
      R"(<x:styleSheet xmlns:x="m"><x:numFmts><x:numFmt numFmtId="164" formatCode="yyyy-mm-dd"/></x:numFmts>)"
      R"(<x:cellXfs><x:xf numFmtId="14"/><x:xf numFmtId="164"/></x:cellXfs><x:dxfs><x:dxf>)"
      R"(<x:numFmt numFmtId="14" formatCode="0.00%"/><x:numFmt numFmtId="164" formatCode="0"/></x:dxf></x:dxfs></x:styleSheet>)";
  // If the entries in the dxf were taken, both flags would turn to 0: it gives 14 a percentage and
  // 164 a plain number.
  EXPECT_EQ(XlsxWorkbook::ParseStyles(AsBytes(prefixed)), (std::vector<uint8_t>{1, 1}));
}

// A '>' that XML lets stand in an attribute value, on the root or on a child
// walked past before numFmts, does not end that tag: a child read as open
// (or a root read as self-closed) would end the walk and lose the custom
// formats, reading date cells as numbers.
TEST(XlsxStylesTest, AngleBracketInAnAttributeKeepsTheCustomFormats) {
  struct Case {
    const char* name;
    std::string root_attributes;
    std::string before;  // the children before numFmts
    // Only the last case replaces this, to put a slash and an angle bracket into a value on
    // numFmts itself.
    std::string num_fmts_attributes = R"( count="1")";
  };
  const std::vector<Case> cases = {
      {"self-closed child", "", R"(<fonts x="a>b"/>)"},
      {"self-closed child, apostrophes", "", R"(<fonts x='a>b'/>)"},
      {"self-closed child, '/>' in the value", "", R"(<fonts x="/>"/>)"},
      {"open child", "", R"(<fonts count="1" x="a>b"><font/></fonts>)"},
      {"open child, both quotes", "", R"(<fonts a='">' b=">'"><font/></fonts>)"},
      {"two children", "", R"(<fonts x="a>b"/><fills y='>'/>)"},
      {"root value ending in '/'", R"( x="a/>b")", ""},
      {"numFmts value ending in '/'", "", "", R"( count="1" x="/>")"},
  };
  const std::string xfs =
      R"(<cellXfs><xf numFmtId="0"/><xf numFmtId="14"/><xf numFmtId="2"/><xf numFmtId="164"/></cellXfs>)";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string prefix : {"", "x:"}) {
      SCOPED_TRACE(prefix);
      // Prefixes the element names in a piece of markup. An opening tag gets the prefix straight
      // after its bracket, a closing tag after the slash; the slash of a self-closed tag doesn't
      // follow a bracket and is left alone. This relies on the attribute values above holding no
      // opening angle bracket. Comments and declarations are not handled, so the XML declaration
      // is added outside it.
      auto tag = [&](const std::string& text) {
        std::string out;
        for (size_t i = 0; i < text.size(); ++i) {
          out += text[i];
          // Element names only: after '<' or '</', never inside a value.
          if (text[i] == '<' && i + 1 < text.size() && text[i + 1] != '/') out += prefix;
          if (text[i] == '/' && i > 0 && text[i - 1] == '<') out += prefix;
        }
        return out;
      };
      const std::string ns = prefix.empty() ? "xmlns" : "xmlns:x";
      const std::string part = R"(<?xml version="1.0"?><)" + prefix + "styleSheet " + ns + R"(="m")" +
                               c.root_attributes + ">" + tag(c.before) + "<" + prefix + "numFmts" +
                               c.num_fmts_attributes + ">" +
                               tag(R"(<numFmt numFmtId="164" formatCode="yyyy-mm-dd"/></numFmts>)") + tag(xfs) +
                               "</" + prefix + "styleSheet>";
      // The last flag is the one at stake: it stands for 164, which turns to 0 as soon as the
      // custom list is lost. The whole part is printed on failure.
      EXPECT_EQ(XlsxWorkbook::ParseStyles(AsBytes(part)), (std::vector<uint8_t>{0, 1, 0, 1})) << part;
    }
  }
}

// A part cut anywhere is read within its bytes (each cut is its own exact
// allocation, for the sanitizers) and gives either no flags or all of them:
// the formats list comes before the cell formats, and a cut among the dxfs
// after them changes nothing.
TEST(XlsxStylesTest, EveryCutOfAPartGivesNoFlagsOrAll) {
  const std::string part =
      R"(<?xml version="1.0"?><!-- c --><x:styleSheet xmlns:x="m"><x:numFmts count="1"><x:numFmt numFmtId="164" formatCode="yyyy-mm-dd"/></x:numFmts>)"
      R"(<x:fonts><x:font/></x:fonts><x:cellXfs><x:xf numFmtId="14"/><x:xf numFmtId="164"/><x:xf numFmtId="2"/></x:cellXfs>)"
      R"(<x:dxfs><x:dxf><x:numFmt numFmtId="2" formatCode="d"/></x:dxf></x:dxfs><![CDATA[<]]><?pi x?></x:styleSheet>)";
  // The flags belong to the ids 14, 164 and 2, in that order. The dxf gives id 2 the code "d",
  // which must leave the third flag at 0.
  const std::vector<uint8_t> all = {1, 1, 0};
  ASSERT_EQ(XlsxWorkbook::ParseStyles(AsBytes(part)), all);
  for (size_t n = 0; n < part.size(); ++n) {
    // Runs from no bytes at all up to all but the last. Cuts that fall before cellXfs is closed
    // give no flags, later ones give all three.
    const std::vector<uint8_t> cut(part.begin(), part.begin() + static_cast<std::ptrdiff_t>(n));
    const std::vector<uint8_t> flags = XlsxWorkbook::ParseStyles(cut);
    // A list of one or two flags, or one with a wrong value, is the failure looked for, as cells
    // would then silently get the wrong kind.
    ASSERT_TRUE(flags.empty() || flags == all) << "cut at " << n;
  }
}

// The real-world shape end to end: m/d/yyyy cells next to a conditional
// format whose dxf calls id 14 "0.00%" read as dates, as they do with no dxf.
TEST(XlsxStylesTest, DateCellsBesideADifferentialFormatReadAsDates) {
  struct Case {
    const char* name;
    const char* dxfs;
    const char* value;
    int32_t style;
    uint8_t kind;
  };
  const Case cases[] = {
      {"dxf 14 as a percentage", R"(<dxfs count="1"><dxf><numFmt numFmtId="14" formatCode="0.00%"/></dxf></dxfs>)", "42062", 1,
       static_cast<uint8_t>(CellKind::kDate)},
      {"empty dxfs", R"(<dxfs count="0"/>)", "42062", 1, static_cast<uint8_t>(CellKind::kDate)},
      {"dxf 2 as a date", R"(<dxfs count="1"><dxf><numFmt numFmtId="2" formatCode="yyyy-mm-dd"/></dxf></dxfs>)", "1.5", 2,
       static_cast<uint8_t>(CellKind::kNumber)},
      {"dxf redefines custom 164", R"(<dxfs count="1"><dxf><numFmt numFmtId="164" formatCode="0.00"/></dxf></dxfs>)", "42068", 3,
       static_cast<uint8_t>(CellKind::kDate)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hyphens in the format code are escaped with backslashes, which the raw string passes on
    // unchanged, so this also checks that such a code still counts as a date.
    const std::string styles =
        std::string(R"(<?xml version="1.0"?><styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
                    R"(<numFmts count="1"><numFmt numFmtId="164" formatCode="yyyy\-mm\-dd"/></numFmts>)"
                    R"(<cellXfs count="4"><xf numFmtId="0"/><xf numFmtId="14" applyNumberFormat="1"/>)"
                    R"(<xf numFmtId="2" applyNumberFormat="1"/><xf numFmtId="164" applyNumberFormat="1"/></cellXfs>)") +
        c.dxfs + "</styleSheet>";
    const std::string sheet = R"(<worksheet><sheetData><row r="1"><c r="A1" s=")" + std::to_string(c.style) +
                              R"("><v>)" + c.value + "</v></c></row></sheetData></worksheet>";
    // The package has relationships of its own, since kRels names no styles part.
    auto wb = OpenPackage({{"xl/workbook.xml", Workbook(R"(<sheet name="S" r:id="rId1"/>)")},
                           {"xl/_rels/workbook.xml.rels",
                            R"(<Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/>)"
                            R"(<Relationship Id="rId9" Type="x/styles" Target="styles.xml"/></Relationships>)"},
                           {"xl/styles.xml", styles},
                           {"xl/worksheets/sheet1.xml", sheet}});
    auto rows = wb->OpenRows(0);
    ASSERT_TRUE(rows->Advance());
    ASSERT_EQ(rows->Current().Cells.size(), 1u);
    EXPECT_EQ(rows->Current().Cells[0].Kind, c.kind);
    // Exact comparison is fine here, as 42062, 42068 and 1.5 are all held exactly in a double.
    EXPECT_EQ(rows->Current().Cells[0].Number, std::stod(c.value));
    rows->Dispose();
    wb->Dispose();
  }
}

// A stream handing out a part in small reads.
class Trickle final : public Stream {
 public:
  Trickle(std::string b, size_t chunk) : b_(std::move(b)), chunk_(chunk) {}
  bool CanRead() const override { return true; }
  bool CanSeek() const override { return false; }
  size_t Read(std::span<uint8_t> dest) override {
    // At the end the last term is 0, so the read returns 0, and pos_ can't pass the end because n
    // never exceeds what is left. The chunk must be at least 1: here a 0 doesn't mean random
    // sizes, as it does for ChunkedStream, but would look like the end at once.
    size_t n = std::min({chunk_, dest.size(), b_.size() - pos_});
    std::memcpy(dest.data(), b_.data() + pos_, n);
    pos_ += n;
    return n;
  }
 private:
  std::string b_;
  size_t chunk_;
  size_t pos_ = 0;
};

std::vector<std::string> Strings(const SharedStringStore& s) {
  std::vector<std::string> out;
  // The offsets hold one entry more than there are strings. Writing the bound as i + 1 also covers
  // an empty list, for which size() - 1 would wrap around and the loop would run past the end.
  for (size_t i = 0; i + 1 < s.offsets.size(); ++i) {
    out.emplace_back(reinterpret_cast<const char*>(s.Bytes().data()) + s.offsets[i],
                     static_cast<size_t>(s.offsets[i + 1] - s.offsets[i]));
  }
  return out;
}

// Loads the part from memory and then through streams of three read sizes, checking that each
// gives the same strings. The in-memory list is returned, so a caller that compares it with its
// expectation has checked both ways of loading. The options go to both.
std::vector<std::string> LoadBoth(const std::string& part, const TabuloOptions& o = TabuloOptions::Default()) {
  auto memory = Strings(XlsxWorkbook::ParseSharedStrings(AsBytes(part), static_cast<int64_t>(part.size()), o));
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{4096}}) {
    Trickle t(part, chunk);
    EXPECT_EQ(Strings(XlsxWorkbook::ParseSharedStrings(t, static_cast<int64_t>(part.size()), o)), memory)
        << "chunk " << chunk;
  }
  return memory;
}

TEST(XlsxSharedStringsTest, ItemTable) {
  struct Case {
    const char* name;
    std::string part;
    std::vector<std::string> want;
  };
  // Phonetic text is left out of an item, the runs are joined, and a carriage return with line
  // feed becomes a single line feed. Empty items keep their index, or cells after them would show
  // the wrong string. The 60 spaces are needed because a declared count may not exceed a fifth of
  // the part's size: without them the 44 bytes would allow 8, less than the 9 declared, and with
  // them 104 bytes allow 20.
  const std::vector<Case> cases = {
      {"plain and escaped take the same bytes",
       R"(<sst uniqueCount="4"><si><t>a&amp;b</t></si><si><t>x_x0041_y</t></si><si><t>l1)" "\r\n" R"(l2</t></si><si><t>plain</t></si></sst>)",
       {"a&b", "xAy", "l1\nl2", "plain"}},
      {"rich runs and phonetic", R"(<sst><si><r><t>ab</t></r><r><rPr/><t xml:space="preserve"> c</t></r><rPh sb="0" eb="1"><t>P</t></rPh></si></sst>)", {"ab c"}},
      {"empty items take an index", R"(<sst uniqueCount="3"><si/><si><t/></si><si><t>z</t></si></sst>)", {"", "", "z"}},
      {"count smaller than items", R"(<sst uniqueCount="1"><si><t>1</t></si><si><t>2</t></si><si><t>3</t></si></sst>)", {"1", "2", "3"}},
      {"count larger than items", R"(<sst uniqueCount="9"><si><t>1</t></si></sst>)" + std::string(60, ' '), {"1"}},
      {"unterminated last item dropped", R"(<sst><si><t>1</t></si><si><t>2</t>)", {"1"}},
      {"prefixed after a long prolog",
       "<?xml version=\"1.0\"?><!-- " + std::string(3000, '-') + "x <y:z> --><x:sst xmlns:x=\"m\"><x:si><x:t>p</x:t></x:si><si><t>q</t></si></x:sst>",
       {"p"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadBoth(c.part), c.want);
  }
}

TEST(XlsxSharedStringsTest, CountRuleAlwaysOn) {
  const std::string part = R"(<sst uniqueCount="1000"><si><t>a</t></si></sst>)";
  try {
    XlsxWorkbook::ParseSharedStrings(AsBytes(part), static_cast<int64_t>(part.size()),
                                     TabuloOptions::Default().WithMaxSharedStringBytes(0));
    FAIL();
  } catch (const ExcelLimitExceededException& e) {
    EXPECT_EQ(e.LimitName(), "MaxSharedStringBytes");
    // The part is 47 bytes long, so the limit is 47 / 5 = 9 and the declared 1000 items exceed it.
    // The rule holds although the byte limit is set to 0, and it is reported under that option's
    // name.
    EXPECT_EQ(e.Limit(), static_cast<int64_t>(part.size() / 5));
    EXPECT_EQ(e.Actual(), 1000);
  }
}

TEST(XlsxSharedStringsTest, DeclaredSizeDoesNotReserveUpFront) {
  // A tiny part declaring 100 MiB reserves at most the first-store cap.
  const std::string part = R"(<sst><si><t>a</t></si></sst>)";
  // The counters belong to the shared pool, so they are cleared right before the load; otherwise a
  // large request from an earlier test could be what LargestRequest() reports.
  RawArrayPool::Shared().ResetStats();
  auto store = XlsxWorkbook::ParseSharedStrings(AsBytes(part), int64_t{100} << 20, TabuloOptions::Default());
  EXPECT_EQ(Strings(store), std::vector<std::string>{"a"});
  EXPECT_LE(RawArrayPool::Shared().LargestRequest(), size_t{16} << 20);
}

TEST(XlsxSharedStringsTest, FailedLoadFailsEveryOpening) {
  std::string sst = "<sst>";
  for (int i = 0; i < 100; ++i) sst += "<si><t>" + std::string(100, 'a') + "</t></si>";
  sst += "</sst>";
  // The strings come to 100 * 100 = 10000 bytes against a limit of 1000. Opening the package still
  // succeeds, as the failure is expected from OpenRows.
  auto wb = OpenPackage({{"xl/workbook.xml", Workbook(R"(<sheet name="S" r:id="rId1"/>)")},
                         {"xl/_rels/workbook.xml.rels", kRels},
                         {"xl/sharedStrings.xml", sst},
                         {"xl/worksheets/sheet1.xml", kSheet}},
                        TabuloOptions::Default().WithMaxSharedStringBytes(1000));
  std::string first;
  for (int i = 0; i < 2; ++i) {
    try {
      wb->OpenRows(0);
      FAIL();
    } catch (const ExcelLimitExceededException& e) {
      EXPECT_EQ(e.LimitName(), "MaxSharedStringBytes");
      if (i == 0) first = e.what();
      // The second opening must fail with the same message as the first, and not go on with a
      // string table that was only partly loaded. In the first round this compares the message
      // with itself.
      EXPECT_EQ(first, e.what());
    }
  }
}

}  // namespace
}  // namespace tabulo
