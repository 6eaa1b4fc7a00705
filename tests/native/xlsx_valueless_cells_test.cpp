// XLSX cells without a value, and a macro sheet's rows, as a C caller reads
// them: through row views, row blobs and the decoded all-rows result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/io/endian.h"
#include "tabulo/tabulo.h"
#include "tests/core/reader/xlsx/package_builder.h"

namespace tabulo::native {
namespace {

using testing::StoredZip;

// Builds one workbook in memory whose two sheets hold the same rows, then reads both sheets by
// three routes through the C interface. Each route's helper opens its own cursor on the shared
// workbook handle, drains it and closes it, so no route depends on where another stopped. All of
// them reduce a row to the same string form, which lets a single expected list serve every
// comparison.
std::string LastError() {
  int32_t n = 0;
  const char* p = tb_last_error_ptr(&n);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
}

// Each row as "column:kind:text" per cell.
using Rendered = std::vector<std::string>;

// Takes the text by pointer and length, so no terminator is needed. A cell in column 0 of kind 2
// with text 1 gives "0:2:1|"; an empty text still gives "1:1:|", while an absent cell adds
// nothing, so the two stay distinguishable.
std::string Render(const tb_cell_view* cells, int32_t count) {
  std::string out;
  for (int32_t i = 0; i < count; ++i) {
    out += std::to_string(cells[i].column) + ":" + std::to_string(cells[i].kind) + ":" +
           std::string(cells[i].text, static_cast<size_t>(cells[i].text_len)) + "|";
  }
  return out;
}

uint64_t OpenCursor(uint64_t wb, int32_t sheet) {
  uint64_t cursor = 0;
  EXPECT_EQ(tb_rows_open(wb, sheet, &cursor), TB_OK) << LastError();
  return cursor;
}

Rendered ByView(uint64_t wb, int32_t sheet) {
  const uint64_t cursor = OpenCursor(wb, sheet);
  Rendered rows;
  NativeRow row;
  int32_t status;
  while ((status = tb_rows_next_view(cursor, &row)) == TB_OK) rows.push_back(Render(row.cells, row.cell_count));
  // The loop stops on any status but TB_OK, so this check tells a normal end from a read error.
  EXPECT_EQ(status, TB_END) << LastError();
  EXPECT_EQ(tb_rows_close(cursor), TB_OK);
  return rows;
}

// Decodes the blob by hand: a 4-byte cell count, then for each cell column, kind and text length
// as little-endian 32-bit values, followed directly by the text bytes.
Rendered ByBlob(uint64_t wb, int32_t sheet) {
  const uint64_t cursor = OpenCursor(wb, sheet);
  Rendered rows;
  std::vector<uint8_t> buf(1 << 16);
  int32_t len = 0;
  int32_t status;
  while ((status = tb_rows_next(cursor, buf.data(), static_cast<int32_t>(buf.size()), &len)) == TB_OK) {
    const std::span<const uint8_t> b(buf.data(), static_cast<size_t>(len));
    std::string out;
    size_t p = 4;
    for (uint32_t i = 0, n = LoadLe32(b, 0); i < n; ++i) {
      const uint32_t text_len = LoadLe32(b, p + 8);
      out += std::to_string(static_cast<int32_t>(LoadLe32(b, p))) + ":" + std::to_string(LoadLe32(b, p + 4)) + ":" +
             std::string(reinterpret_cast<const char*>(buf.data()) + p + 12, text_len) + "|";
      // Cells are packed without padding: a first cell at 4 with one byte of text puts the next at
      // 17.
      p += 12 + text_len;
    }
    rows.push_back(out);
  }
  EXPECT_EQ(status, TB_END) << LastError();
  EXPECT_EQ(tb_rows_close(cursor), TB_OK);
  return rows;
}

Rendered Decoded(uint64_t wb, int32_t sheet) {
  const uint64_t cursor = OpenCursor(wb, sheet);
  tb_rows rows{0, 0, nullptr};
  EXPECT_EQ(tb_rows_read_all_decoded(cursor, &rows), TB_OK) << LastError();
  Rendered out;
  for (int32_t r = 0; r < rows.row_count; ++r) out.push_back(Render(rows.rows[r].cells, rows.rows[r].cell_count));
  // Rendering has already copied the texts into strings, so the result can be freed here.
  tb_free_rows(&rows);
  EXPECT_EQ(tb_rows_close(cursor), TB_OK);
  return out;
}

TEST(XlsxValuelessCellsTest, RowExportsGiveNoCellForACellWithoutAValue) {
  struct Case {
    const char* cell;  // at B, between A = 1 and a cell without reference = 3
    const char* reads;
  };
  // An empty expectation means no cell at all, whatever the type, style or formula. Explicit
  // string types keep an empty text as a cell, and the last case shows that style 1 does take
  // effect, giving kind 3 instead of 2.
  const Case cases[] = {
      {R"(<c r="B{r}"></c>)", ""},
      {R"(<c r="B{r}" s="1"></c>)", ""},
      {R"(<c r="B{r}"><v></v></c>)", ""},
      {R"(<c r="B{r}"><v/></c>)", ""},
      {R"(<c r="B{r}" s="1"><f>IF(A1>0,1,0)</f></c>)", ""},
      {R"(<c r="B{r}"><f>A1*2</f><v></v></c>)", ""},
      {"<c r=\"B{r}\">\n  <f>SUM(A1:A2)</f>\n</c>", ""},
      {R"(<c r="B{r}" t="n"><v></v></c>)", ""},
      {R"(<c r="B{r}" t="d"><v></v></c>)", ""},
      {R"(<c r="B{r}" t="b"></c>)", ""},
      {R"(<c r="B{r}" t="e"><v/></c>)", ""},
      {R"(<c r="B{r}" t="str"><f>""</f><v></v></c>)", "1:1:|"},
      {R"(<c r="B{r}" t="inlineStr"><is><t></t></is></c>)", "1:1:|"},
      {R"(<c r="B{r}" s="1"><v>45352</v></c>)", "1:3:45352|"},
  };
  std::string rows;
  Rendered want;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string r = std::to_string(i + 1);
    std::string cell = cases[i].cell;
    cell.replace(cell.find("{r}"), 3, r);
    // The last cell has no reference, so its column follows from its position. Expecting it in
    // column 2 proves that a skipped B still advances the count: the first row must read
    // "0:2:1|2:2:3|".
    rows += "<row r=\"" + r + "\"><c r=\"A" + r + "\"><v>1</v></c>" + cell + "<c><v>3</v></c></row>";
    want.push_back(std::string("0:2:1|") + cases[i].reads + "2:2:3|");
  }
  const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
  const std::string sheet = R"(<?xml version="1.0"?><worksheet xmlns=")" + main + R"("><sheetData>)" + rows +
                            "</sheetData></worksheet>";
  // Only the root element is in the xm namespace; the rows stay in the main one.
  const std::string macro = R"(<?xml version="1.0"?><xm:macrosheet xmlns=")" + main +
                            R"(" xmlns:xm="http://schemas.microsoft.com/office/excel/2006/main"><sheetData>)" + rows +
                            "</sheetData></xm:macrosheet>";
  const std::vector<uint8_t> package = StoredZip(
      {{"xl/workbook.xml",
        R"(<?xml version="1.0"?><workbook xmlns:r="r"><sheets><sheet name="S" r:id="rId1"/>)"
        R"(<sheet name="M" r:id="rId2"/></sheets></workbook>)"},
       {"xl/_rels/workbook.xml.rels",
        R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
        R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
        R"(<Relationship Id="rId2" Type="http://schemas.microsoft.com/office/2006/relationships/xlMacrosheet" Target="macrosheets/sheet1.xml"/>)"
        R"(<Relationship Id="rId3" Type="x/styles" Target="styles.xml"/></Relationships>)"},
       {"xl/styles.xml", R"(<styleSheet><cellXfs><xf numFmtId="0"/><xf numFmtId="14"/></cellXfs></styleSheet>)"},
       {"xl/worksheets/sheet1.xml", sheet},
       {"xl/macrosheets/sheet1.xml", macro}});
  uint64_t wb = 0;
  ASSERT_EQ(tb_open_memory(package.data(), static_cast<int32_t>(package.size()), TB_FORMAT_XLSX, nullptr, &wb), TB_OK)
      << LastError();
  // The index follows the order of the sheet elements in the workbook part: 0 is S, 1 is M.
  for (int32_t s = 0; s < 2; ++s) {
    SCOPED_TRACE(s == 0 ? "worksheet" : "macro sheet");
    EXPECT_EQ(ByView(wb, s), want);
    EXPECT_EQ(ByBlob(wb, s), want);
    EXPECT_EQ(Decoded(wb, s), want);
  }
  EXPECT_EQ(tb_close(wb), TB_OK);
}

}  // namespace
}  // namespace tabulo::native
