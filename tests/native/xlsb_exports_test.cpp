// XLSB workbooks through the C exports: every fixture by path and from
// memory, with the format given and detected, against the golden cells that
// the producing package read back from the same file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/io/double_text.h"
#include "tabulo/tabulo.h"
#include "tests/core/reader/xlsb/biff12_builder.h"
#include "tests/core/reader/xlsx/golden_json.h"

namespace tabulo::native {
namespace {

using tabulo::testing::Json;

const std::string kData = TABULO_TEST_DATA_DIR;

// The message is copied by its length into an owned string, so callers can compare or stream it
// after further library calls. A null pointer reads as the empty string.
std::string LastError() {
  int32_t n = 0;
  const char* p = tb_last_error_ptr(&n);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The defaulted equality compares column, kind and text exactly. Numbers are therefore matched by
// their formatted text, so 1 and 1.0 would count as different.
struct Cell {
  int32_t column;
  int32_t kind;
  std::string text;
  bool operator==(const Cell&) const = default;
};
using Rows = std::vector<std::vector<Cell>>;

// GoogleTest finds this operator by argument-dependent lookup and prints mismatching cells with
// it, for example [2,1,"abc"], instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Cell& c) {
  return os << "[" << c.column << "," << c.kind << ",\"" << c.text << "\"]";
}

// The golden value as the row view shows it: numbers by the library's one
// number rule, booleans as 1 and 0.
std::string ExpectedText(const Json& value) {
  switch (value.type) {
    case Json::kString: return value.string;
    case Json::kBool: return value.boolean ? "1" : "0";
    case Json::kNumber: {
      uint8_t buf[DoubleText::kMaxDoubleTextBytes];
      int32_t n = 0;
      // The formatter reports its length in n, and the string is built from exactly that many
      // bytes, with no reliance on a terminator.
      EXPECT_TRUE(DoubleText::TryFormatDouble(value.number, buf, n));
      return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
    }
    // Null, array and object values have no cell text; the placeholder makes the comparison fail
    // unless the cell really reads "?".
    default: return "?";
  }
}

// A golden cell is an array of column, kind and value. With k as its kind, [2, k, true] becomes
// column 2, kind k, text "1".
Rows GoldenRows(const Json& rows) {
  Rows out;
  for (const Json& r : rows.array) {
    std::vector<Cell> cells;
    for (const Json& c : r.array) {
      cells.push_back({static_cast<int32_t>(c[0].number), static_cast<int32_t>(c[1].number), ExpectedText(c[2])});
    }
    out.push_back(std::move(cells));
  }
  return out;
}

// Collects the rows with cells as owned copies, so the result outlives the cursor closed here. The
// checks are EXPECT because GoogleTest's ASSERT macros need a function returning void.
Rows ReadSheet(uint64_t wb, int32_t sheet) {
  uint64_t cursor = 0;
  EXPECT_EQ(tb_rows_open(wb, sheet, &cursor), TB_OK) << LastError();
  Rows rows;
  NativeRow row;
  int32_t status;
  while ((status = tb_rows_next_view(cursor, &row)) == TB_OK) {
    if (row.cell_count == 0) continue;  // the golden lists rows with cells only
    std::vector<Cell> cells;
    for (int32_t i = 0; i < row.cell_count; ++i) {
      const tb_cell_view& c = row.cells[i];
      cells.push_back({c.column, c.kind, std::string(c.text, static_cast<size_t>(c.text_len))});
    }
    rows.push_back(std::move(cells));
  }
  // The loop stops on any status but TB_OK, so this check is what tells a normal end from a read
  // failure that would otherwise look like a short sheet.
  EXPECT_EQ(status, TB_END) << LastError();
  EXPECT_EQ(tb_rows_close(cursor), TB_OK);
  return rows;
}

// A failed ASSERT returns from this helper only; the caller goes on to close the workbook and open
// the next one.
void CheckAgainstGolden(uint64_t wb, const Json& golden) {
  int32_t flag = -1;
  ASSERT_EQ(tb_is_date1904(wb, &flag), TB_OK);
  EXPECT_EQ(flag, golden["date1904"].boolean ? 1 : 0);
  const Json& sheets = golden["sheets"];
  int32_t count = -1;
  ASSERT_EQ(tb_sheet_count(wb, &count), TB_OK);
  ASSERT_EQ(static_cast<size_t>(count), sheets.size());
  for (int32_t s = 0; s < count; ++s) {
    const Json& gs = sheets[static_cast<size_t>(s)];
    int32_t n = 0;
    // The first call passes no buffer and only learns the length; the second fills a string of
    // exactly that size. A five-byte name gives n = 5 and a five-byte string.
    ASSERT_EQ(tb_sheet_name_at(wb, s, nullptr, 0, &n), TB_BUFFER_TOO_SMALL);
    std::string name(static_cast<size_t>(n), '\0');
    ASSERT_EQ(tb_sheet_name_at(wb, s, name.data(), n, &n), TB_OK);
    SCOPED_TRACE(name);
    EXPECT_EQ(name, gs["name"].string);
    int32_t vis = -1;
    ASSERT_EQ(tb_sheet_visibility_at(wb, s, &vis), TB_OK);
    const std::string& v = gs["visibility"].string;
    EXPECT_EQ(vis, v == "hidden" ? 1 : v == "veryHidden" ? 2 : 0);
    const Rows got = ReadSheet(wb, s);
    const Rows want = GoldenRows(gs["rows"]);
    // Sizes must agree before the loop indexes both lists. The row number in a failure counts rows
    // with cells, not sheet rows.
    ASSERT_EQ(got.size(), want.size());
    for (size_t r = 0; r < got.size(); ++r) EXPECT_EQ(got[r], want[r]) << "row " << r;
  }
}

std::vector<std::string> Fixtures() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(kData + "/xlsb")) {
    if (e.path().extension() == ".xlsb") names.push_back(e.path().string());
  }
  // Directory iteration order is unspecified, so sorting keeps runs and their failure output in a
  // stable order.
  std::sort(names.begin(), names.end());
  return names;
}

Json GoldenFor(const std::string& path) {
  // Five is the length of ".xlsb", so npm_sst.xlsb leads to npm_sst.json beside it.
  auto bytes = ReadFile(path.substr(0, path.size() - 5) + ".json");
  return Json::Parse(std::string(bytes.begin(), bytes.end()));
}

TEST(XlsbExportsTest, FixturesMatchGoldenByPathAndMemory) {
  const std::vector<std::string> fixtures = Fixtures();
  // Without this lower bound an empty fixture directory would pass with nothing compared.
  ASSERT_GE(fixtures.size(), 3u);
  for (const std::string& path : fixtures) {
    const Json golden = GoldenFor(path);
    for (int32_t format : {TB_FORMAT_AUTO, TB_FORMAT_XLSB}) {
      SCOPED_TRACE(path + " format " + std::to_string(format));
      uint64_t wb = 0;
      ASSERT_EQ(tb_open_file(path.data(), static_cast<int32_t>(path.size()), format, nullptr, &wb), TB_OK)
          << LastError();
      CheckAgainstGolden(wb, golden);
      EXPECT_EQ(tb_close(wb), TB_OK);
      std::vector<uint8_t> bytes = ReadFile(path);
      ASSERT_EQ(tb_open_memory(bytes.data(), static_cast<int32_t>(bytes.size()), format, nullptr, &wb), TB_OK)
          << LastError();
      std::fill(bytes.begin(), bytes.end(), 0xA5);  // the export copied them
      CheckAgainstGolden(wb, golden);
      EXPECT_EQ(tb_close(wb), TB_OK);
    }
  }
}

TEST(XlsbExportsTest, FormatGivenDecidesTheReader) {
  const std::string xlsb = kData + "/xlsb/npm_sst.xlsb";
  const std::string xlsx = kData + "/xlsx/openpyxl_basic.xlsx";
  uint64_t wb = 0;
  EXPECT_EQ(tb_open_file(xlsb.data(), static_cast<int32_t>(xlsb.size()), TB_FORMAT_XLSX, nullptr, &wb), TB_ERROR);
  EXPECT_EQ(LastError(), "The workbook contains no sheets.");
  EXPECT_EQ(tb_open_file(xlsx.data(), static_cast<int32_t>(xlsx.size()), TB_FORMAT_XLSB, nullptr, &wb), TB_ERROR);
  EXPECT_EQ(LastError(), "The workbook contains no sheets.");
}

// Dropping the last byte cuts the second row's cell record short. The 14-byte record (one byte of
// type, one of length, twelve of payload) leaves the 13 trailing bytes named in the error. Opening
// and the first row still succeed; the failure appears only when the second row is asked for.
TEST(XlsbExportsTest, TruncatedSheetFailsTheRowCall) {
  using namespace tabulo::testing;
  Bytes sheet = RowHdr() + RkCell(0, 0, 6) + RowHdr() + RkCell(0, 0, 10);
  sheet.pop_back();
  const Bytes package = XlsbPackage({sheet});
  uint64_t wb = 0;
  ASSERT_EQ(tb_open_memory(package.data(), static_cast<int32_t>(package.size()), TB_FORMAT_AUTO, nullptr, &wb), TB_OK)
      << LastError();
  uint64_t cursor = 0;
  ASSERT_EQ(tb_rows_open(wb, 0, &cursor), TB_OK);
  NativeRow row;
  ASSERT_EQ(tb_rows_next_view(cursor, &row), TB_OK);
  EXPECT_EQ(row.cell_count, 1);
  // The workbook may close first: the cursor keeps the package.
  EXPECT_EQ(tb_close(wb), TB_OK);
  EXPECT_EQ(tb_rows_next_view(cursor, &row), TB_ERROR);
  EXPECT_EQ(LastError(), "Truncated XLSB worksheet stream: 13 trailing byte(s) do not form a complete record.");
  // A cursor whose read failed is still open and has to be closed, even after its workbook is
  // gone.
  EXPECT_EQ(tb_rows_close(cursor), TB_OK);
}

}  // namespace
}  // namespace tabulo::native
