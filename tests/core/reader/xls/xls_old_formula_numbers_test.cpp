// A LibreOffice workbook whose formula cells were renumbered to FORMULA's
// BIFF4 (0x0406) and BIFF3 (0x0206) record numbers, as old writers left them
// in BIFF8 sheets (tests/data/xls/make_old_formula_records.py), read on every
// road: the row enumerator, the C row views, and the typed parse,
// sequential and with several workers, and the typed reader in batches.
// Each road must give xlrd's golden cells: numbers, dates, strings from the
// STRING record (also past a SHRFMLA), booleans and errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/reader/options.h"
#include "core/reader/xls/xls_workbook.h"
#include "tabulo/tabulo.h"
#include "tests/core/reader/xlsx/golden_json.h"

namespace tabulo {
namespace {

using tabulo::testing::Json;

const std::string kName = "libreoffice_old_formula_records";
const std::string kPath = std::string(TABULO_TEST_DATA_DIR) + "/xls/" + kName + ".xls";
constexpr int32_t kColumns = 6;

constexpr int32_t kString = 1, kNumber = 2, kDate = 3, kBool = 4, kError = 6;

std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string LastError() {
  int32_t n = 0;
  const char* p = tb_last_error_ptr(&n);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
}

// One expected cell: a kind and its text or number.
struct Cell {
  int32_t column = 0;
  int32_t kind = 0;
  std::string text;
  double number = 0;
};

// The golden's rows. Every row of the sheet holds cells, so the golden's
// list (which leaves cell-less rows out) is indexed by row number. xlrd's
// empty text cell (a formula whose result is "") makes no cell here.
std::vector<std::vector<Cell>> GoldenRows() {
  const Json golden = Json::Parse(ReadText(std::string(TABULO_TEST_DATA_DIR) + "/xls/" + kName + ".json"));
  std::vector<std::vector<Cell>> rows;
  for (const Json& r : golden["sheets"][0]["rows"].array) {
    std::vector<Cell>& row = rows.emplace_back();
    for (const Json& c : r.array) {
      if (c[1].number == kString && c[2].string.empty()) continue;
      row.push_back({static_cast<int32_t>(c[0].number), static_cast<int32_t>(c[1].number), c[2].string,
                     c[3].type == Json::kNumber ? c[3].number : 0});
    }
  }
  return rows;
}

TEST(XlsOldFormulaNumbers, GoldenHoldsEveryResultKind) {
  // The fixture is what the roads below are checked against: each kind of
  // cached result is there, under both older numbers (rows 1 and 2).
  const auto rows = GoldenRows();
  ASSERT_EQ(rows.size(), 12u);
  for (size_t r : {1u, 2u}) {
    SCOPED_TRACE(r);
    std::vector<int32_t> kinds;
    for (const Cell& c : rows[r]) kinds.push_back(c.kind);
    for (int32_t k : {kString, kNumber, kDate, kBool, kError}) {
      EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << k;
    }
  }
}

TEST(XlsOldFormulaNumbers, RowEnumerator) {
  const auto want = GoldenRows();
  const std::string text = ReadText(kPath);
  auto file = std::make_shared<std::vector<uint8_t>>(text.begin(), text.end());
  const TabuloOptions& options = TabuloOptions::Default();
  auto wb = XlsWorkbook::Open(WorkbookStream::OpenMemory(*file, file, &options), options);
  auto rows = wb->OpenRows(0);
  size_t r = 0;
  for (; rows->Advance(); ++r) {
    SCOPED_TRACE("row " + std::to_string(r));
    ASSERT_LT(r, want.size());
    EXPECT_EQ(rows->CurrentRowNumber(), static_cast<int32_t>(r));
    const Row& row = rows->Current();
    ASSERT_EQ(row.Cells.size(), want[r].size());
    for (size_t i = 0; i < want[r].size(); ++i) {
      const CellDesc& got = row.Cells[i];
      const Cell& w = want[r][i];
      SCOPED_TRACE("column " + std::to_string(w.column));
      EXPECT_EQ(got.Column, w.column);
      EXPECT_EQ(got.Kind, w.kind);
      if (w.kind == kNumber || w.kind == kDate) {
        EXPECT_TRUE(got.HasNumber);
        EXPECT_EQ(got.Number, w.number);
      } else {
        EXPECT_EQ(*CellView(row, got).GetString(), w.text);
      }
    }
  }
  EXPECT_EQ(r, want.size());
  rows->Dispose();
  wb->Dispose();
}

uint64_t OpenWorkbook() {
  uint64_t wb = 0;
  EXPECT_EQ(tb_open_file(kPath.data(), static_cast<int32_t>(kPath.size()), TB_FORMAT_XLS, nullptr, &wb), TB_OK)
      << LastError();
  return wb;
}

TEST(XlsOldFormulaNumbers, RowViews) {
  const auto want = GoldenRows();
  const uint64_t wb = OpenWorkbook();
  uint64_t cursor = 0;
  ASSERT_EQ(tb_rows_open(wb, 0, &cursor), TB_OK) << LastError();
  size_t r = 0;
  for (;; ++r) {
    NativeRow row{};
    const int32_t rc = tb_rows_next_view(cursor, &row);
    if (rc == -1) break;
    ASSERT_EQ(rc, TB_OK) << LastError();
    ASSERT_LT(r, want.size());
    SCOPED_TRACE("row " + std::to_string(r));
    std::vector<Cell> got;
    for (int32_t i = 0; i < row.cell_count; ++i) {
      const tb_cell_view& c = row.cells[i];
      if (c.kind == kString && c.text_len == 0) continue;
      got.push_back({c.column, c.kind, std::string(c.text, static_cast<size_t>(c.text_len)), 0});
    }
    ASSERT_EQ(got.size(), want[r].size());
    for (size_t i = 0; i < got.size(); ++i) {
      const Cell& w = want[r][i];
      SCOPED_TRACE("column " + std::to_string(w.column));
      EXPECT_EQ(got[i].column, w.column);
      EXPECT_EQ(got[i].kind, w.kind);
      if (w.kind == kNumber || w.kind == kDate) {
        EXPECT_EQ(std::strtod(got[i].text.c_str(), nullptr), w.number) << got[i].text;
      } else {
        EXPECT_EQ(got[i].text, w.text);
      }
    }
  }
  EXPECT_EQ(r, want.size());
  EXPECT_EQ(tb_rows_close(cursor), TB_OK);
  EXPECT_EQ(tb_close(wb), TB_OK);
}

// Every column read four times, as STRING, FLOAT64, BOOL and DATE (all but
// STRING nullable): each golden cell is checked in the column of its kind,
// and a cell the golden does not hold must be null there.
std::vector<tb_column_spec> TypedSpecs() {
  std::vector<tb_column_spec> specs;
  for (int32_t c = 0; c < kColumns; ++c) {
    for (int32_t type : {TB_COLUMN_STRING, TB_COLUMN_FLOAT64, TB_COLUMN_BOOL, TB_COLUMN_DATE}) {
      specs.push_back(tb_column_spec{nullptr, nullptr, 0, c, type, 1});
    }
  }
  return specs;
}

bool Present(const NativeColumn& column, int64_t row) {
  return column.validity == nullptr || ((column.validity[row / 8] >> (row % 8)) & 1) != 0;
}

// Checks the rows of `table` against the golden rows from `first` on.
void CheckTable(const tb_table& table, const std::vector<std::vector<Cell>>& want, size_t first) {
  ASSERT_EQ(table.column_count, 4 * kColumns);
  for (int64_t t = 0; t < table.row_count; ++t) {
    const size_t r = first + static_cast<size_t>(t);
    ASSERT_LT(r, want.size());
    for (int32_t c = 0; c < kColumns; ++c) {
      SCOPED_TRACE("row " + std::to_string(r) + " column " + std::to_string(c));
      const NativeColumn& text = table.columns[4 * c];
      const NativeColumn& number = table.columns[4 * c + 1];
      const NativeColumn& flag = table.columns[4 * c + 2];
      const NativeColumn& day = table.columns[4 * c + 3];
      const Cell* cell = nullptr;
      for (const Cell& w : want[r]) {
        if (w.column == c) cell = &w;
      }
      const int32_t* offsets = static_cast<const int32_t*>(text.values);
      const std::string got_text(reinterpret_cast<const char*>(text.data) + offsets[t],
                                 static_cast<size_t>(offsets[t + 1] - offsets[t]));
      if (cell == nullptr) {
        EXPECT_EQ(got_text, "");
        EXPECT_FALSE(Present(number, t));
        EXPECT_FALSE(Present(flag, t));
        continue;
      }
      switch (cell->kind) {
        case kString:
        case kError:
          EXPECT_EQ(got_text, cell->text);
          EXPECT_FALSE(Present(number, t));
          break;
        case kNumber:
          ASSERT_TRUE(Present(number, t));
          EXPECT_EQ(static_cast<const double*>(number.values)[t], cell->number);
          break;
        case kDate:
          // Serial day 25569 is 1970-01-01.
          ASSERT_TRUE(Present(day, t));
          EXPECT_EQ(static_cast<const int32_t*>(day.values)[t], static_cast<int32_t>(cell->number) - 25569);
          break;
        case kBool:
          ASSERT_TRUE(Present(flag, t));
          EXPECT_EQ(static_cast<const uint8_t*>(flag.values)[t], cell->text == "1" ? 1 : 0);
          break;
        default:
          ADD_FAILURE() << "kind " << cell->kind;
      }
    }
  }
}

TEST(XlsOldFormulaNumbers, TypedParse) {
  const auto want = GoldenRows();
  const std::vector<tb_column_spec> specs = TypedSpecs();
  const uint64_t wb = OpenWorkbook();
  for (int32_t degree : {1, 4, 0}) {
    SCOPED_TRACE("degree " + std::to_string(degree));
    tb_table table{};
    ASSERT_EQ(tb_parse_typed(wb, 0, specs.data(), static_cast<int32_t>(specs.size()), 0, degree, &table), TB_OK)
        << LastError();
    EXPECT_EQ(table.row_count, static_cast<int64_t>(want.size()));
    CheckTable(table, want, 0);
    tb_free_table(&table);
  }
  EXPECT_EQ(tb_close(wb), TB_OK);
}

TEST(XlsOldFormulaNumbers, TypedReaderBatches) {
  const auto want = GoldenRows();
  const std::vector<tb_column_spec> specs = TypedSpecs();
  const uint64_t wb = OpenWorkbook();
  uint64_t reader = 0;
  ASSERT_EQ(tb_typed_reader_open(wb, 0, specs.data(), static_cast<int32_t>(specs.size()), 0, 5, &reader), TB_OK)
      << LastError();
  size_t first = 0;
  for (;;) {
    tb_table table{};
    const int32_t rc = tb_typed_reader_next(reader, &table);
    if (rc == -1) break;
    ASSERT_EQ(rc, TB_OK) << LastError();
    EXPECT_LE(table.row_count, 5);
    CheckTable(table, want, first);
    first += static_cast<size_t>(table.row_count);
    tb_free_table(&table);
  }
  EXPECT_EQ(first, want.size());
  tb_typed_reader_close(reader);
  EXPECT_EQ(tb_close(wb), TB_OK);
}

}  // namespace
}  // namespace tabulo
