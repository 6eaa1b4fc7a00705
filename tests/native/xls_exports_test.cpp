// XLS workbooks read as a C caller reads them: every fixture under
// tests/data/xls (files of xlwt, LibreOffice, SheetJS and gnumeric with
// xlrd's goldens, and hand-built BIFF8 streams with the goldens their script
// wrote) opened from a path and from memory, with the format given and
// detected, every sheet's cells compared with the golden.
//
// Differences from xlrd that the comparison allows by construction: rows
// without cells (announced by Row records, or holding only blank cells) are
// left out on both sides, and numbers are compared by value rather than by
// their text. Empty text cells are left out on both sides too: a formula
// whose result is the empty string makes no cell here, while xlrd gives an
// empty text cell.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tabulo/tabulo.h"
#include "tests/core/reader/xlsx/golden_json.h"

namespace {

using tabulo::testing::Json;

const std::string kDir = std::string(TABULO_TEST_DATA_DIR) + "/xls";

std::string LastError() {
  int32_t n = 0;
  const char* p = tb_last_error_ptr(&n);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

Json ReadJson(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Json::Parse(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
}

std::vector<std::string> Fixtures() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(kDir)) {
    if (e.path().extension() == ".xls") names.push_back(e.path().stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

enum class Input { kPath, kMemory };

int32_t Open(const std::string& file, Input input, int32_t format, uint64_t& handle) {
  if (input == Input::kPath) {
    return tb_open_file(file.data(), static_cast<int32_t>(file.size()), format, nullptr, &handle);
  }
  const std::vector<uint8_t> bytes = ReadFile(file);
  return tb_open_memory(bytes.data(), static_cast<int32_t>(bytes.size()), format, nullptr, &handle);
}

// The rows of one sheet with cells, and the failure that ended them ("" for none).
struct SheetRead {
  std::vector<std::vector<Json>> rows;
  std::string error;
};

SheetRead ReadSheet(uint64_t wb, int32_t sheet) {
  SheetRead out;
  uint64_t cursor = 0;
  EXPECT_EQ(tb_rows_open(wb, sheet, &cursor), TB_OK) << LastError();
  for (;;) {
    NativeRow row{};
    const int32_t rc = tb_rows_next_view(cursor, &row);
    if (rc == -1) break;
    if (rc != TB_OK) {
      out.error = LastError();
      break;
    }
    std::vector<Json> cells;
    for (int32_t i = 0; i < row.cell_count; ++i) {
      const tb_cell_view& c = row.cells[i];
      if (c.kind == 1 && c.text_len == 0) continue;
      Json cell;
      cell.type = Json::kArray;
      cell.array.resize(3);
      cell.array[0].number = c.column;
      cell.array[1].number = c.kind;
      cell.array[2].string.assign(c.text, static_cast<size_t>(c.text_len));
      cells.push_back(std::move(cell));
    }
    if (!cells.empty()) out.rows.push_back(std::move(cells));
  }
  EXPECT_EQ(tb_rows_close(cursor), TB_OK);
  return out;
}

void CompareRows(const SheetRead& got, const Json& want_sheet) {
  std::vector<Json> rows;
  for (const Json& r : want_sheet["rows"].array) {
    Json kept = r;
    std::erase_if(kept.array, [](const Json& c) { return c[1].number == 1 && c[2].string.empty(); });
    if (!kept.array.empty()) rows.push_back(std::move(kept));
  }
  ASSERT_EQ(got.rows.size(), rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    const Json& w = rows[r];
    ASSERT_EQ(got.rows[r].size(), w.size()) << "row " << r;
    for (size_t c = 0; c < w.size(); ++c) {
      SCOPED_TRACE("row " + std::to_string(r) + " cell " + std::to_string(c));
      const Json& g = got.rows[r][c];
      const Json& e = w[c];
      EXPECT_EQ(g[0].number, e[0].number);
      EXPECT_EQ(g[1].number, e[1].number) << g[2].string;
      if (e[3].type == Json::kNumber) {
        EXPECT_EQ(std::strtod(g[2].string.c_str(), nullptr), e[3].number) << g[2].string;
      } else {
        EXPECT_EQ(g[2].string, e[2].string);
      }
    }
  }
}

void CheckFixture(const std::string& name, Input input, int32_t format) {
  SCOPED_TRACE(name + (input == Input::kPath ? " path" : " memory") + " format " + std::to_string(format));
  const Json golden = ReadJson(kDir + "/" + name + ".json");
  uint64_t wb = 0;
  const int32_t rc = Open(kDir + "/" + name + ".xls", input, format, wb);
  if (golden.Has("open_error")) {
    EXPECT_NE(rc, TB_OK);
    EXPECT_EQ(LastError(), golden["open_error"].string);
    return;
  }
  ASSERT_EQ(rc, TB_OK) << LastError();
  int32_t date1904 = -1;
  EXPECT_EQ(tb_is_date1904(wb, &date1904), TB_OK);
  EXPECT_EQ(date1904 == 1, golden["date1904"].boolean);
  int32_t count = 0;
  ASSERT_EQ(tb_sheet_count(wb, &count), TB_OK);
  const Json& sheets = golden["sheets"];
  ASSERT_EQ(static_cast<size_t>(count), sheets.size());
  for (int32_t s = 0; s < count; ++s) {
    const Json& want = sheets[static_cast<size_t>(s)];
    SCOPED_TRACE(want["name"].string);
    char buf[256];
    int32_t len = 0;
    ASSERT_EQ(tb_sheet_name_at(wb, s, buf, sizeof buf, &len), TB_OK);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(len)), want["name"].string);
    int32_t visibility = -1;
    EXPECT_EQ(tb_sheet_visibility_at(wb, s, &visibility), TB_OK);
    EXPECT_EQ(visibility, static_cast<int32_t>(want["visibility"].number));
    const SheetRead got = ReadSheet(wb, s);
    EXPECT_EQ(got.error, want.Has("rows_error") ? want["rows_error"].string : "");
    CompareRows(got, want);
  }
  EXPECT_EQ(tb_close(wb), TB_OK);
}

TEST(XlsExports, EveryFixtureEqualsItsGolden) {
  const std::vector<std::string> names = Fixtures();
  ASSERT_GE(names.size(), 10u);
  for (const std::string& name : names) {
    for (Input input : {Input::kPath, Input::kMemory}) {
      for (int32_t format : {TB_FORMAT_XLS, TB_FORMAT_AUTO}) CheckFixture(name, input, format);
    }
  }
}

// A sheet whose BoundSheet8 offset misses its BOF (moved 2 bytes early in an
// xlwt file, whose first BoundSheet8 is found by its name): the workbook
// opens, tb_rows_open of that sheet fails with -5 naming the sheet and the
// offset, and the other sheet reads as its golden says.
TEST(XlsExports, SheetOffsetOffItsBofFailsAtRowsOpen) {
  std::vector<uint8_t> bytes = ReadFile(kDir + "/xlwt_mixed.xls");
  const std::string name = "Mixed";
  const uint8_t head[] = {0x85, 0x00, static_cast<uint8_t>(8 + name.size()), 0x00};
  size_t at = 0;
  for (size_t i = 0; i + 12 + name.size() <= bytes.size(); ++i) {
    if (std::memcmp(bytes.data() + i, head, 4) == 0 && std::memcmp(bytes.data() + i + 12, name.data(), name.size()) == 0) {
      at = i + 4;
      break;
    }
  }
  ASSERT_NE(at, 0u);
  uint32_t offset = 0;
  std::memcpy(&offset, bytes.data() + at, 4);
  offset -= 2;
  std::memcpy(bytes.data() + at, &offset, 4);
  uint64_t wb = 0;
  ASSERT_EQ(tb_open_memory(bytes.data(), static_cast<int32_t>(bytes.size()), TB_FORMAT_XLS, nullptr, &wb), TB_OK) << LastError();
  uint64_t cursor = 7;
  EXPECT_EQ(tb_rows_open(wb, 0, &cursor), TB_ERROR);
  EXPECT_EQ(cursor, 0u);
  EXPECT_EQ(LastError(), "The sheet 'Mixed' does not start with a worksheet BOF record at its BoundSheet8 offset " +
                             std::to_string(offset) + ".");
  CompareRows(ReadSheet(wb, 1), ReadJson(kDir + "/xlwt_mixed.json")["sheets"][1]);
  EXPECT_EQ(tb_close(wb), TB_OK);
}

}  // namespace
