// Every committed XLSX fixture read through the workbook reader equals the
// golden cells extracted from its raw XML by an independent script, both
// with the package in memory and read from the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "core/io/byte_source.h"
#include "core/io/errors.h"
#include "core/reader/xlsx/xlsx_workbook.h"
#include "core/io/double_text.h"
#include "tests/core/reader/xlsx/golden_json.h"

namespace tabulo {
namespace {

using testing::Json;

// Compares what the workbook reader returns for each fixture with the golden JSON file beside it.
// Fixtures lists the packages, GoldenFor loads the JSON of the same name, and CheckWorkbook walks
// the sheets, bringing reader rows and golden rows into the same GotCell lists so that they
// compare field by field. Rows without text are dropped on both sides first. The two matching
// tests differ only in how the package is opened, while the last test expects the open itself to
// fail with a recorded message.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Common form of a cell from either side. It owns its text, so it stays valid after the enumerator
// has moved on.
struct GotCell {
  int32_t column;
  int32_t kind;
  std::string text;
  bool operator==(const GotCell&) const = default;
};

// TextSource picks one of the row's three buffers, with any value other than 0 and 1 meaning
// Text2; offset and length count bytes in it. Source 1, offset 4, length 3 gives bytes 4 to 6 of
// Text1.
std::string TextOf(const Row& row, const CellDesc& c) {
  std::span<const uint8_t> span = c.TextSource == 0 ? row.Text0 : c.TextSource == 1 ? row.Text1 : row.Text2;
  if (c.TextLength > 0) {
    return std::string(reinterpret_cast<const char*>(span.data()) + c.TextOffset,
                       static_cast<size_t>(c.TextLength));
  }
  return "";
}

// Runs the enumerator to its end and copies each row before the next Advance.
std::vector<std::vector<GotCell>> ReadRows(XlsxRowEnumerator& rows) {
  std::vector<std::vector<GotCell>> out;
  while (rows.Advance()) {
    const Row& row = rows.Current();
    std::vector<GotCell> cells;
    for (const CellDesc& c : row.Cells) cells.push_back({c.Column, c.Kind, TextOf(row, c)});
    out.push_back(std::move(cells));
  }
  return out;
}

// A row with no cells counts as empty too.
bool AllEmpty(const std::vector<GotCell>& row) {
  for (const auto& c : row) {
    if (!c.text.empty()) return false;
  }
  return true;
}

// A golden cell is an array of column, kind and text, in that order; a shorter one throws from the
// index operator.
std::vector<std::vector<GotCell>> GoldenRows(const Json& rows) {
  std::vector<std::vector<GotCell>> out;
  for (const Json& r : rows.array) {
    std::vector<GotCell> cells;
    for (const Json& c : r.array) {
      cells.push_back({static_cast<int32_t>(c[0].number), static_cast<int32_t>(c[1].number), c[2].string});
    }
    out.push_back(std::move(cells));
  }
  return out;
}

// Applied to both sides, so a row that only one side reports without text cannot shift the
// comparison. Row numbers in failure messages therefore count the rows that are left, not the rows
// of the sheet.
std::vector<std::vector<GotCell>> DropEmpty(std::vector<std::vector<GotCell>> rows) {
  std::erase_if(rows, AllEmpty);
  return rows;
}

// A failed ASSERT returns from this function only, so the calling test still disposes the workbook
// and goes on to the next fixture.
void CheckWorkbook(const XlsxWorkbook& wb, const Json& golden, const std::string& name) {
  SCOPED_TRACE(name);
  EXPECT_EQ(wb.IsDate1904(), golden["date1904"].boolean);
  const Json& sheets = golden["sheets"];
  ASSERT_EQ(static_cast<size_t>(wb.SheetCount()), sheets.size());
  for (size_t s = 0; s < sheets.size(); ++s) {
    const Json& gs = sheets[s];
    const IExcelSheet& sheet = wb.GetSheet(static_cast<int32_t>(s));
    SCOPED_TRACE(sheet.Name());
    EXPECT_EQ(sheet.Name(), gs["name"].string);
    const std::string& vis = gs["visibility"].string;
    ExcelSheetVisibility expected = vis == "hidden"       ? ExcelSheetVisibility::kHidden
                                    : vis == "veryHidden" ? ExcelSheetVisibility::kVeryHidden
                                                          : ExcelSheetVisibility::kVisible;
    EXPECT_EQ(sheet.Visibility(), expected);
    auto rows = wb.OpenRows(static_cast<int32_t>(s));
    auto got = DropEmpty(ReadRows(*rows));
    if (gs.Has("rows")) {
      auto want = DropEmpty(GoldenRows(gs["rows"]));
      ASSERT_EQ(got.size(), want.size());
      for (size_t r = 0; r < got.size(); ++r) {
        // Must stop here on a mismatch, since the loop below indexes both rows by the same cell
        // number.
        ASSERT_EQ(got[r].size(), want[r].size()) << "row " << r;
        for (size_t c = 0; c < got[r].size(); ++c) {
          EXPECT_EQ(got[r][c].column, want[r][c].column) << "row " << r << " cell " << c;
          EXPECT_EQ(got[r][c].kind, want[r][c].kind) << "row " << r << " cell " << c;
          EXPECT_EQ(got[r][c].text, want[r][c].text) << "row " << r << " cell " << c;
        }
      }
    } else {
      // Large sheets: column 0 = row index, column 1 = row * 37 % 1000.
      ASSERT_EQ(got.size(), static_cast<size_t>(gs["row_count"].number));
      // Row 30 must read "30" and "110", as 30 * 37 is 1110. The index r equals the sheet's row
      // only because none of these rows is dropped as empty.
      for (size_t r = 0; r < got.size(); ++r) {
        ASSERT_EQ(got[r].size(), 2u);
        ASSERT_EQ(got[r][0].text, std::to_string(r));
        ASSERT_EQ(got[r][1].text, std::to_string(r * 37 % 1000));
      }
    }
  }
}

// The directory walk does not descend, so the packages under xlsx/refused stay out. Sorting gives
// a fixed order, which directory iteration does not promise.
std::vector<std::string> Fixtures() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(std::string(TABULO_TEST_DATA_DIR) + "/xlsx")) {
    if (e.path().extension() == ".xlsx") names.push_back(e.path().string());
  }
  names.push_back(std::string(TABULO_TEST_DATA_DIR) + "/sample/sample.xlsx");
  std::sort(names.begin(), names.end());
  return names;
}

// Cuts the five characters of ".xlsx", so the path must end in that extension: a.xlsx leads to
// a.json.
Json GoldenFor(const std::string& path) {
  auto bytes = ReadFile(path.substr(0, path.size() - 5) + ".json");
  return Json::Parse(std::string(bytes.begin(), bytes.end()));
}

TEST(XlsxFixtureTest, MemoryPackagesMatchGolden) {
  for (const std::string& path : Fixtures()) {
    auto bytes = std::make_shared<std::vector<uint8_t>>(ReadFile(path));
    auto wb = XlsxWorkbook::OpenMemory(*bytes, bytes, TabuloOptions::Default());
    CheckWorkbook(*wb, GoldenFor(path), path);
    wb->Dispose();
  }
}

TEST(XlsxFixtureTest, FilePackagesMatchGolden) {
  for (const std::string& path : Fixtures()) {
    auto source = FileByteSource::Open(path);
    auto wb = XlsxWorkbook::Open(ZipIndex::Open(source, TabuloOptions::Default()),
                                 TabuloOptions::Default());
    CheckWorkbook(*wb, GoldenFor(path), path);
    wb->Dispose();
  }
}

// Packages other programs read (their golden JSON is such a reading) that
// this library refuses: each fails with the message its golden holds, in
// memory and from the file.
TEST(XlsxFixtureTest, RefusedPackagesFailWithTheirMessage) {
  std::vector<std::string> paths;
  for (const auto& e : std::filesystem::directory_iterator(std::string(TABULO_TEST_DATA_DIR) + "/xlsx/refused")) {
    if (e.path().extension() == ".xlsx") paths.push_back(e.path().string());
  }
  // Without this an empty folder would let the test pass with nothing checked.
  ASSERT_FALSE(paths.empty());
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    const Json golden = GoldenFor(path);
    ASSERT_FALSE(golden["sheets"].array.empty());
    auto bytes = std::make_shared<std::vector<uint8_t>>(ReadFile(path));
    const std::function<void()> opens[] = {
        [&] { XlsxWorkbook::OpenMemory(*bytes, bytes, TabuloOptions::Default()); },
        [&] {
          XlsxWorkbook::Open(ZipIndex::Open(FileByteSource::Open(path), TabuloOptions::Default()),
                             TabuloOptions::Default());
        }};
    for (const auto& open : opens) {
      try {
        open();
        // Reached only when the open did not throw. An exception of another type is not caught
        // here and fails the test as a whole.
        ADD_FAILURE() << "opened";
      } catch (const UnsupportedError& e) {
        EXPECT_EQ(e.Message(), golden["refused"].string);
      }
    }
  }
}

}  // namespace
}  // namespace tabulo
