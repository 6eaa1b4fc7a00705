// What the parallel XLSX read gives, checked against the cells a sheet was
// made of rather than against the sequential reader: cells without a value,
// and sheets whose root carries another prefix than their rows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/reader/xlsx/xlsx_workbook.h"
#include "tests/core/reader/pipeline/fold_util.h"
#include "tests/core/reader/pipeline/sheet_gen.h"

namespace tabulo {
namespace {

using testing::CellText;
using testing::OneSheetWorkbook;
using testing::ParallelFold;

using Rendered = std::vector<std::string>;

// Each row as "column:kind:text" per cell.
std::string Render(const Row& row) {
  std::string out;
  for (const CellDesc& c : row.Cells) {
    const auto text = CellText(row, c);
    out += std::to_string(c.Column) + ":" + std::to_string(c.Kind) + ":" +
           std::string(text.begin(), text.end()) + "|";
  }
  return out;
}

RowAggregation<Rendered> RenderFold() {
  RowAggregation<Rendered> a;
  a.Seed = [] { return Rendered{}; };
  a.Accumulate = [](Rendered& s, const Row& row) { s.push_back(Render(row)); };
  // Appends the later part to the earlier one, so the result keeps sheet order and parts combined
  // in the wrong order make the test fail.
  a.Combine = [](Rendered earlier, Rendered later) {
    earlier.insert(earlier.end(), later.begin(), later.end());
    return earlier;
  };
  return a;
}

Rendered Sequential(const XlsxWorkbook& wb, int32_t header_rows) {
  auto rows = wb.OpenRows(0);
  Rendered out;
  // The loop is empty on purpose: Advance in its condition does the skipping and stops early if
  // the sheet has fewer rows.
  for (int32_t i = 0; i < header_rows && rows->Advance(); ++i) {
  }
  while (rows->Advance()) out.push_back(Render(rows->Current()));
  return out;
}

// A value-less cell at B and what it reads as ("" for no cell).
struct Shape {
  const char* cell;  // {r} is the reference
  const char* reads;
};
// Without a value most types give no cell at all, while str and s give an empty text cell of kind
// 1. The last shape does have a value, and its style 1 is a date format, so 7 reads as kind 3
// where plain numbers read as kind 2.
const Shape kShapes[] = {
    {R"(<c r="B{r}" s="1"></c>)", ""},
    {R"(<c r="B{r}"><v></v></c>)", ""},
    {R"(<c r="B{r}"><v/></c>)", ""},
    {R"(<c r="B{r}" s="1"><f>A{r}*2</f><v></v></c>)", ""},
    {"<c r=\"B{r}\">\n <f>SUM(A1:A{r})</f>\n</c>", ""},
    {R"(<c r="B{r}" t="n"></c>)", ""},
    {R"(<c r="B{r}" t="b"><v></v></c>)", ""},
    {R"(<c r="B{r}" t="e"><f>1/0</f></c>)", ""},
    {R"(<c r="B{r}" t="d"><v></v></c>)", ""},
    {R"(<c r="B{r}" t="str"><f>""</f><v></v></c>)", "1:1:|"},
    {R"(<c r="B{r}" t="s"><v></v></c>)", "1:1:|"},
    {R"(<c r="B{r}" s="1"><v>7</v></c>)", "1:3:7|"},
};

std::string Fill(std::string text, const std::string& r) {
  // Each search starts again from the front, which ends only because the replacement, a row
  // number, never contains the placeholder.
  for (size_t at; (at = text.find("{r}")) != std::string::npos;) text.replace(at, 3, r);
  return text;
}

// The rows of the sheet with `prefix` on its rows' elements, and what they
// read as.
std::string Rows(int32_t count, const std::string& prefix, Rendered& want) {
  std::string x;
  for (int32_t r = 1; r <= count; ++r) {
    const std::string ref = std::to_string(r);
    const Shape& shape = kShapes[static_cast<size_t>(r) % std::size(kShapes)];
    // The third cell has no reference, so its column must follow from the cell before it: it is
    // expected in column 2 even where the cell at B reads as nothing.
    std::string row = "<row r=\"" + ref + "\"><c r=\"A" + ref + "\"><v>" + ref + "</v></c>" +
                      Fill(shape.cell, ref) + "<c><v>" + std::to_string(r * 3) + "</v></c></row>";
    // Puts the prefix after each opening bracket, or after the slash of a closing tag, so that
    // with x: the tag </row> becomes </x:row>. The insertion lies behind at, so stepping by one
    // finds the next tag.
    for (size_t at = 0; (at = row.find('<', at)) != std::string::npos; ++at) {
      const size_t name = row[at + 1] == '/' ? at + 2 : at + 1;
      row.insert(name, prefix);
    }
    x += row;
    want.push_back("0:2:" + ref + "|" + shape.reads + "2:2:" + std::to_string(r * 3) + "|");
  }
  return x;
}

const std::string kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Cells with s="1" use the second entry, number format 14, a built-in date format.
const std::string kStyles =
    R"(<styleSheet><cellXfs count="2"><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs></styleSheet>)";

// Every case is stored as the same macro sheet part, so only the XML of the sheet differs between
// them.
std::shared_ptr<XlsxWorkbook> WorkbookOf(const std::string& sheet_xml) {
  const std::string rels =
      R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.microsoft.com/office/2006/relationships/xlMacrosheet" Target="macrosheets/sheet1.xml"/>)"
      R"(<Relationship Id="rId2" Type="x/styles" Target="styles.xml"/></Relationships>)";
  const std::string wb =
      R"(<?xml version="1.0"?><workbook xmlns:r="r"><sheets><sheet name="M" r:id="rId1"/></sheets></workbook>)";
  auto bytes = std::make_shared<std::vector<uint8_t>>(testing::StoredZip(
      {{"xl/workbook.xml", wb}, {"xl/_rels/workbook.xml.rels", rels}, {"xl/styles.xml", kStyles},
       {"xl/macrosheets/sheet1.xml", sheet_xml}}));
  return XlsxWorkbook::OpenMemory(*bytes, bytes, TabuloOptions::Default());
}

TEST(XlsxPipelineCellsTest, CellsWithoutAValueAndForeignRootPrefixes) {
  struct Case {
    const char* name;
    std::string head;    // up to and including <sheetData> ({p}: the rows' prefix)
    std::string tail;    // from </sheetData>
    std::string prefix;  // of the rows
  };
  const std::vector<Case> cases = {
      {"worksheet", R"(<?xml version="1.0"?><worksheet xmlns=")" + kMain + R"("><dimension ref="A1"/><sheetData>)",
       "</sheetData><mergeCells count=\"1\"><mergeCell ref=\"A1:B2\"/></mergeCells></worksheet>", ""},
      {"prefixed worksheet",
       R"(<?xml version="1.0"?><x:worksheet xmlns:x=")" + kMain + R"("><x:dimension ref="A1"/><x:sheetData>)",
       "</x:sheetData></x:worksheet>", "x:"},
      {"macro sheet",
       R"(<?xml version="1.0"?><xm:macrosheet xmlns=")" + kMain +
           R"(" xmlns:xm="http://schemas.microsoft.com/office/excel/2006/main"><sheetPr/><dimension ref="A1"/>)"
           R"(<sheetViews><sheetView workbookViewId="0"/></sheetViews><sheetData>)",
       "</sheetData></xm:macrosheet>", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rendered all;
    const std::string sheet = c.head + Rows(6000, c.prefix, all) + c.tail;
    // More than four chunks of the largest size used below, 65536, so the sheet is split at each
    // setting.
    ASSERT_GT(sheet.size(), 262144u);
    auto wb = WorkbookOf(sheet);
    for (int32_t h : {0, 3}) {
      SCOPED_TRACE(h);
      // Header rows are dropped from the front without a trace in the result.
      const Rendered want(all.begin() + h, all.end());
      // The sequential reader is held to the same list, so an error that both readers share is
      // caught as well.
      EXPECT_EQ(Sequential(*wb, h), want);
      for (int32_t degree : {2, 3, 8}) {
        for (int32_t chunk : {4096, 65536}) {
          // Packs both values into one number: degree 3 with chunk 4096 shows as 3004096.
          SCOPED_TRACE(degree * 1000000 + chunk);
          EXPECT_EQ(ParallelFold(*wb, 0, RenderFold(), h, degree, chunk), want);
        }
      }
    }
    wb->Dispose();
  }
}

}  // namespace
}  // namespace tabulo
