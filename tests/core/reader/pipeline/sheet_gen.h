// Worksheets and one-sheet packages made in code for parallel-read tests.
#pragma once

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/reader/xlsx/xlsx_workbook.h"
#include "tests/core/reader/xlsx/package_builder.h"

namespace tabulo::testing {

// Makes worksheet XML of a chosen size and shape, and wraps sheet text in an in-memory package
// opened as a workbook. A spec is filled by chained setters, MakeSheetXml turns it into text, and
// OneSheetWorkbook stores that or other sheet bytes unchanged. The random choices come from one
// generator seeded by the spec, so repeated calls give the same sheet.
struct SheetSpec {
  int64_t target_bytes = 1 << 20;
  int32_t columns = 6;
  int32_t text_bytes = 8;        // inline string length
  std::string prefix;            // "x" gives x:worksheet etc.
  bool trailing_parts = true;    // rowBreaks, mergeCells after the data
  bool comments_with_rows = false;
  uint32_t seed = 1;

  static SheetSpec Of(int64_t bytes) {
    SheetSpec s;
    s.target_bytes = bytes;
    return s;
  }
  // Setters return the spec itself, so a chain begun on the temporary from Of must be copied or
  // used within the same expression.
  SheetSpec& Columns(int32_t v) { columns = v; return *this; }
  SheetSpec& Text(int32_t v) { text_bytes = v; return *this; }
  SheetSpec& Prefix(std::string v) { prefix = std::move(v); return *this; }
  SheetSpec& NoTrailingParts() { trailing_parts = false; return *this; }
  SheetSpec& CommentsWithRows() { comments_with_rows = true; return *this; }
  SheetSpec& Seed(uint32_t v) { seed = v; return *this; }
};

inline std::string MakeSheetXml(const SheetSpec& s) {
  const std::string p = s.prefix.empty() ? "" : s.prefix + ":";
  std::mt19937 rng(s.seed);
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  x += "<" + p + "worksheet xmlns" + (s.prefix.empty() ? "" : ":" + s.prefix) +
       "=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><" + p +
       "dimension ref=\"A1\"/><" + p + "sheetData>";
  // The size is tested before each row, so the text passes the target by the last row and the
  // closing parts.
  for (int64_t r = 1; static_cast<int64_t>(x.size()) < s.target_bytes; ++r) {
    // The comment holds a complete row, so a bare search for row tags finds a start that is no
    // row.
    if (s.comments_with_rows && r % 7 == 0) {
      x += "<!-- <" + p + "row r=\"0\"><" + p + "c><" + p + "v>9</" + p + "v></" + p +
           "c></" + p + "row> -->";
    }
    x += "<" + p + "row r=\"" + std::to_string(r) + "\"" + (r % 5 == 0 ? " spans=\"1:9\"" : "") +
         ">";
    for (int32_t c = 0; c < s.columns; ++c) {
      if (rng() % 9 == 0) continue;  // gaps
      // Letters wrap after Z: with 40 columns, c = 39 gives 39 % 26 = 13, which is N again.
      const std::string ref = std::string(1, static_cast<char>('A' + c % 26)) + std::to_string(r);
      switch (rng() % 5) {
        case 0: {
          std::string t;
          for (int32_t i = 0; i < s.text_bytes; ++i) t += static_cast<char>('a' + rng() % 26);
          // Escaped, this adds 16 bytes beyond text_bytes but reads as "&<row>", with no real tag
          // in the raw text.
          if (rng() % 4 == 0) t += "&amp;&lt;row&gt;";
          x += "<" + p + "c r=\"" + ref + "\" t=\"inlineStr\"><" + p + "is><" + p + "t>" + t +
               "</" + p + "t></" + p + "is></" + p + "c>";
          break;
        }
        case 1:
          x += "<" + p + "c r=\"" + ref + "\" t=\"b\"><" + p + "v>" + std::to_string(rng() % 2) +
               "</" + p + "v></" + p + "c>";
          break;
        case 2:
          x += "<" + p + "c r=\"" + ref + "\" t=\"str\"><" + p + "f>A1</" + p + "f><" + p +
               "v>s" + std::to_string(rng() % 1000) + "</" + p + "v></" + p + "c>";
          break;
        // Draws 3 and 4 both land here. Widening before the subtraction lets values run from
        // -1073741824 to 3221225471.
        default:
          x += "<" + p + "c r=\"" + ref + "\" s=\"" + std::to_string(rng() % 3) + "\"><" + p +
               "v>" + std::to_string(static_cast<int64_t>(rng()) - (1 << 30)) + "." +
               std::to_string(rng() % 100) + "</" + p + "v></" + p + "c>";
      }
    }
    x += "</" + p + "row>";
  }
  x += "</" + p + "sheetData>";
  if (s.trailing_parts) {
    // The name rowBreaks starts with "row", so a cutter must check where the tag name ends.
    x += "<" + p + "rowBreaks count=\"1\"><" + p + "brk id=\"5\"/></" + p + "rowBreaks><" + p +
         "mergeCells count=\"1\"><" + p + "mergeCell ref=\"A1:B2\"/></" + p + "mergeCells>";
  }
  x += "</" + p + "worksheet>";
  return x;
}

inline std::shared_ptr<XlsxWorkbook> OneSheetWorkbook(const std::string& sheet_xml,
                                                      const TabuloOptions& options =
                                                          TabuloOptions::Default()) {
  // The id rId1 and the target, relative to xl/, must match the workbook part and the entry path
  // below.
  const std::string rels =
      R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)";
  const std::string wb =
      R"(<?xml version="1.0"?><workbook xmlns:r="r"><sheets><sheet name="S" r:id="rId1"/></sheets></workbook>)";
  auto bytes = std::make_shared<std::vector<uint8_t>>(StoredZip(
      {{"xl/workbook.xml", wb}, {"xl/_rels/workbook.xml.rels", rels},
       {"xl/worksheets/sheet1.xml", sheet_xml}}));
  return XlsxWorkbook::OpenMemory(*bytes, bytes, options);
}

}  // namespace tabulo::testing
