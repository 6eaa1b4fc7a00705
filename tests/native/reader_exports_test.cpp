// The reading exports called as a C caller calls them: opening, sheet
// queries, the four row exports with their pending-row rules, the row
// formats byte for byte, and the size and path faults of hostile input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "core/crypto/libcrypto.h"
#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/io/limits.h"
#include "native/row_formats.h"
#include "tabulo/tabulo.h"
#include "tests/core/reader/xlsx/golden_json.h"
#include "tests/core/reader/sheet_tail_fixture.h"
#include "tests/core/reader/xlsx/package_builder.h"

namespace tabulo::native {
namespace {

using testing::Json;
using testing::StoredZip;

const std::string kData = TABULO_TEST_DATA_DIR;

std::string LastError() {
  int32_t n = 0;
  const char* p = tb_last_error_ptr(&n);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct Cell {
  int32_t column;
  int32_t kind;
  std::string text;
  bool operator==(const Cell&) const = default;
};
using Rows = std::vector<std::vector<Cell>>;

std::ostream& operator<<(std::ostream& os, const Cell& c) {
  return os << "[" << c.column << "," << c.kind << ",\"" << c.text << "\"]";
}

std::vector<Cell> ParseBlob(const uint8_t* blob, size_t n) {
  std::span<const uint8_t> b(blob, n);
  std::vector<Cell> cells;
  const int32_t count = static_cast<int32_t>(LoadLe32(b, 0));
  size_t p = 4;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t len = static_cast<int32_t>(LoadLe32(b, p + 8));
    cells.push_back({static_cast<int32_t>(LoadLe32(b, p)), static_cast<int32_t>(LoadLe32(b, p + 4)),
                     std::string(reinterpret_cast<const char*>(blob) + p + 12, static_cast<size_t>(len))});
    p += 12 + static_cast<size_t>(len);
  }
  EXPECT_EQ(p, n);
  return cells;
}

std::vector<Cell> FromViews(const tb_cell_view* cells, int32_t count) {
  std::vector<Cell> out;
  for (int32_t i = 0; i < count; ++i) {
    EXPECT_EQ(cells[i].text[cells[i].text_len], '\0');
    out.push_back({cells[i].column, cells[i].kind, std::string(cells[i].text, static_cast<size_t>(cells[i].text_len))});
  }
  return out;
}

// Rows through each export, to the end.
Rows ReadByView(uint64_t cursor) {
  Rows rows;
  NativeRow row;
  int32_t status;
  while ((status = tb_rows_next_view(cursor, &row)) == TB_OK) rows.push_back(FromViews(row.cells, row.cell_count));
  EXPECT_EQ(status, TB_END) << LastError();
  return rows;
}

Rows ReadByBlob(uint64_t cursor) {
  Rows rows;
  std::vector<uint8_t> buf;
  for (;;) {
    int32_t len = -1;
    int32_t status = tb_rows_next(cursor, nullptr, 0, &len);
    if (status == TB_END) break;
    EXPECT_EQ(status, TB_BUFFER_TOO_SMALL) << LastError();
    if (status != TB_BUFFER_TOO_SMALL) break;
    buf.resize(static_cast<size_t>(len));
    EXPECT_EQ(tb_rows_next(cursor, buf.data(), len, &len), TB_OK);
    rows.push_back(ParseBlob(buf.data(), buf.size()));
  }
  return rows;
}

Rows ParseAllBlob(const std::vector<uint8_t>& all) {
  std::span<const uint8_t> b(all);
  Rows rows;
  const int32_t count = static_cast<int32_t>(LoadLe32(b, 0));
  size_t p = 4;
  for (int32_t r = 0; r < count; ++r) {
    const uint32_t m = LoadLe32(b, p);
    rows.push_back(ParseBlob(all.data() + p + 4, m));
    p += 4 + m;
  }
  EXPECT_EQ(p, all.size());
  return rows;
}

Rows ReadAllBlob(uint64_t cursor) {
  int32_t len = -1;
  EXPECT_EQ(tb_rows_read_all_blob(cursor, nullptr, 0, &len), TB_BUFFER_TOO_SMALL) << LastError();
  std::vector<uint8_t> all(static_cast<size_t>(len));
  EXPECT_EQ(tb_rows_read_all_blob(cursor, all.data(), len, &len), TB_OK) << LastError();
  return ParseAllBlob(all);
}

Rows ReadAllDecoded(uint64_t cursor) {
  tb_rows rows{-1, 0, nullptr};
  EXPECT_EQ(tb_rows_read_all_decoded(cursor, &rows), TB_OK) << LastError();
  Rows out;
  for (int32_t r = 0; r < rows.row_count; ++r) out.push_back(FromViews(rows.rows[r].cells, rows.rows[r].cell_count));
  tb_free_rows(&rows);
  EXPECT_EQ(rows.row_count, 0);
  EXPECT_EQ(rows.rows, nullptr);
  return out;
}

uint64_t OpenPath(const std::string& path, int32_t format = TB_FORMAT_AUTO, const tb_open_options* o = nullptr) {
  uint64_t h = 99;
  EXPECT_EQ(tb_open_file(path.data(), static_cast<int32_t>(path.size()), format, o, &h), TB_OK)
      << path << ": " << LastError();
  return h;
}

uint64_t OpenBytes(const std::vector<uint8_t>& bytes, int32_t format = TB_FORMAT_AUTO,
                   const tb_open_options* o = nullptr) {
  uint64_t h = 99;
  EXPECT_EQ(tb_open_memory(bytes.data(), static_cast<int32_t>(bytes.size()), format, o, &h), TB_OK) << LastError();
  return h;
}

uint64_t OpenRows(uint64_t wb, int32_t sheet) {
  uint64_t c = 99;
  EXPECT_EQ(tb_rows_open(wb, sheet, &c), TB_OK) << LastError();
  return c;
}

std::vector<uint8_t> SheetPackage(const std::string& sheet_data, const std::string& sst = "") {
  std::vector<std::pair<std::string, std::string>> parts = {
      {"xl/workbook.xml",
       R"(<?xml version="1.0"?><workbook xmlns:r="r"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<?xml version="1.0"?><Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + sheet_data + "</sheetData></worksheet>"}};
  if (!sst.empty()) parts.push_back({"xl/sharedStrings.xml", sst});
  return StoredZip(parts);
}

const std::string kBasic = kData + "/xlsx/openpyxl_basic.xlsx";

// --- Row formats -----------------------------------------------------------

const std::vector<uint8_t> kExampleBlob = {0x02, 0, 0, 0, 0, 0, 0, 0, 0x01, 0, 0, 0, 0x02, 0, 0, 0, 0x61, 0x62, 0x02,
                                           0,    0, 0, 0x02, 0, 0, 0, 0x03, 0, 0, 0, 0x31, 0x2E, 0x35};

CellDesc TextCell(int32_t column, uint8_t kind, int32_t offset, int32_t length, uint8_t source = 0) {
  CellDesc c{};
  c.Column = column;
  c.Kind = kind;
  c.TextOffset = offset;
  c.TextLength = length;
  c.TextSource = source;
  c.SharedStringIndex = -1;
  return c;
}

CellDesc NumberCell(int32_t column, double value) {
  CellDesc c = TextCell(column, 2, 0, 0);
  c.Number = value;
  c.HasNumber = true;
  return c;
}

TEST(RowFormatsTest, ExampleBlobByteForByte) {
  const uint8_t text[] = {'x', 'a', 'b'};
  // The string comes from the second span to show TextSource selects it.
  std::vector<CellDesc> cells = {TextCell(0, 1, 1, 2, 1), NumberCell(2, 1.5)};
  Row row;
  row.Cells = cells;
  row.Text1 = text;
  std::vector<uint8_t> buffer(4);
  const int32_t n = RowBlob::Encode(row, buffer);
  ASSERT_EQ(n, 33);
  EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n), kExampleBlob);
  // The small buffer was replaced by one of exactly the estimate.
  EXPECT_EQ(buffer.size(), 4u + (2 + 12) + (32 + 12));

  // The same row as views, from the row and from the blob: "1.5" both ways.
  RowViewBuffer views;
  ASSERT_EQ(views.FillFromRow(row), 2);
  EXPECT_EQ(FromViews(views.Cells(), 2), (std::vector<Cell>{{0, 1, "ab"}, {2, 2, "1.5"}}));
  ASSERT_EQ(views.FillFromBlob(kExampleBlob), 2);
  EXPECT_EQ(FromViews(views.Cells(), 2), (std::vector<Cell>{{0, 1, "ab"}, {2, 2, "1.5"}}));
}

TEST(RowFormatsTest, ExampleBlobThroughARealSheet) {
  auto pkg = SheetPackage(R"(<row r="1"><c r="A1" t="s"><v>0</v></c><c r="C1"><v>1.5</v></c></row>)",
                          R"(<sst><si><t>ab</t></si></sst>)");
  uint64_t wb = OpenBytes(pkg);
  uint64_t cur = OpenRows(wb, 0);
  std::vector<uint8_t> buf(64);
  int32_t len = 0;
  ASSERT_EQ(tb_rows_next(cur, buf.data(), 64, &len), TB_OK) << LastError();
  buf.resize(static_cast<size_t>(len));
  EXPECT_EQ(buf, kExampleBlob);
  EXPECT_EQ(tb_rows_next(cur, buf.data(), 0, &len), TB_END);
  EXPECT_EQ(tb_rows_close(cur), TB_OK);
  EXPECT_EQ(tb_close(wb), TB_OK);
}

TEST(RowFormatsTest, EmptyTextCellsAndStringDigits) {
  const uint8_t text[] = {'1', '2'};
  std::vector<CellDesc> cells = {TextCell(0, 0, 0, 0), TextCell(1, 1, 0, 0), TextCell(3, 1, 0, 2)};
  Row row;
  row.Cells = cells;
  row.Text0 = text;
  std::vector<uint8_t> buffer;
  const int32_t n = RowBlob::Encode(row, buffer);
  EXPECT_EQ(ParseBlob(buffer.data(), static_cast<size_t>(n)), (std::vector<Cell>{{0, 0, ""}, {1, 1, ""}, {3, 1, "12"}}));
  // Cells that all have empty text encode to 4 + 12 per cell.
  Row empty;
  empty.Cells = std::span<const CellDesc>(cells).first(2);
  EXPECT_EQ(RowBlob::Encode(empty, buffer), 4 + 12 * 2);
}

TEST(RowFormatsTest, ViewBufferGrowth) {
  std::vector<CellDesc> cells;
  for (int32_t i = 0; i < 200; ++i) cells.push_back(NumberCell(i, i + 0.5));
  RowViewBuffer views;
  Row row;
  const std::pair<size_t, int32_t> steps[] = {{1, 64}, {64, 64}, {65, 128}, {200, 256}};
  for (auto [count, capacity] : steps) {
    row.Cells = std::span<const CellDesc>(cells).first(count);
    ASSERT_EQ(views.FillFromRow(row), static_cast<int32_t>(count));
    EXPECT_EQ(views.CellCapacity(), capacity) << count << " cells";
    EXPECT_GE(views.TextCapacity(), 4096);
  }
  EXPECT_EQ(std::string(views.Cells()[199].text), "199.5");
  // Shrinking rows reuse the grown buffer.
  row.Cells = std::span<const CellDesc>(cells).first(3);
  views.FillFromRow(row);
  EXPECT_EQ(views.CellCapacity(), 256);
}

// Short texts are copied as a fixed block when their span has bytes to spare
// past them; a text ending at or near its span's end must take the exact
// copy (the span here is an exactly-sized heap block, so an over-read shows
// under the address sanitizer). Views must equal the blob for every length
// and every end position.
TEST(RowFormatsTest, ViewsMatchBlobAtSpanEnds) {
  std::vector<uint8_t> bytes(40);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>('A' + i % 26);
  auto exact = std::make_unique<uint8_t[]>(bytes.size());
  std::memcpy(exact.get(), bytes.data(), bytes.size());
  RowViewBuffer views;
  std::vector<uint8_t> blob;
  for (int32_t length = 0; length <= 40; ++length) {
    for (int32_t offset = 0; offset + length <= 40; ++offset) {
      std::vector<CellDesc> cells = {TextCell(0, 1, offset, length, 2), NumberCell(1, 2.25),
                                     TextCell(2, 1, 40 - length, length, 2)};
      Row row;
      row.Cells = cells;
      row.Text2 = std::span<const uint8_t>(exact.get(), bytes.size());
      const int32_t n = RowBlob::Encode(row, blob);
      ASSERT_EQ(views.FillFromRow(row), 3);
      const auto from_views = FromViews(views.Cells(), 3);
      ASSERT_EQ(from_views, ParseBlob(blob.data(), static_cast<size_t>(n))) << length << " at " << offset;
      for (int k = 0; k < 3; ++k) ASSERT_EQ(views.Cells()[k].text[views.Cells()[k].text_len], '\0');
    }
  }
  // A text reaching past its span, or naming a span that does not exist,
  // is our own fault and never copied.
  const CellDesc bad[] = {TextCell(0, 1, 30, 11, 2), TextCell(0, 1, -1, 2, 2), TextCell(0, 1, 0, 2, 3)};
  for (const CellDesc& c : bad) {
    Row row;
    row.Cells = std::span<const CellDesc>(&c, 1);
    row.Text2 = std::span<const uint8_t>(exact.get(), bytes.size());
    EXPECT_THROW(views.FillFromRow(row), InternalError);
    EXPECT_THROW(RowBlob::Encode(row, blob), InternalError);
  }
}

// Rows whose first-buffer texts lie in order with a separator between them
// are copied as one stretch; every other layout takes the cell-by-cell path.
// Either way the views must equal the blob, which encodes cell by cell.
TEST(RowFormatsTest, InOrderStretchAndItsFallbacks) {
  const std::string line = "ab,\"c,d\",,12345,xyz";  // as a CSV parser leaves it
  const std::string other = "q\"q";
  auto exact = std::make_unique<uint8_t[]>(line.size());
  std::memcpy(exact.get(), line.data(), line.size());
  struct Case {
    const char* name;
    std::vector<CellDesc> cells;
  };
  const Case cases[] = {
      {"csv row with an unescaped text, a number and an empty cell",
       {TextCell(0, 1, 0, 2, 0), TextCell(1, 1, 4, 3, 0), TextCell(2, 1, 0, 0, 0), TextCell(3, 1, 0, 3, 1),
        NumberCell(4, 0.5), TextCell(5, 1, 16, 3, 0)}},
      {"last text ends the buffer", {TextCell(0, 1, 10, 5, 0), TextCell(1, 1, 16, 3, 0)}},
      {"no gap between texts", {TextCell(0, 1, 0, 2, 0), TextCell(1, 1, 2, 3, 0)}},
      {"out of order", {TextCell(0, 1, 16, 3, 0), TextCell(1, 1, 0, 2, 0)}},
      {"one text inside another", {TextCell(0, 1, 0, 8, 0), TextCell(1, 1, 4, 3, 0)}},
      {"the same text twice", {TextCell(0, 1, 16, 3, 0), TextCell(1, 1, 16, 3, 0)}},
      {"no first-buffer text", {NumberCell(0, 3), TextCell(1, 1, 0, 3, 1)}},
      {"out of order after two in order",
       {TextCell(0, 1, 0, 2, 0), TextCell(1, 1, 4, 1, 0), TextCell(2, 1, 3, 1, 0), TextCell(3, 1, 16, 3, 0)}},
      {"a middle text past the last one's end", {TextCell(0, 1, 0, 2, 0), TextCell(1, 1, 10, 5, 0), TextCell(2, 1, 4, 3, 0)}},
  };
  RowViewBuffer views;
  std::vector<uint8_t> blob;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Row row;
    row.Cells = c.cells;
    row.Text0 = std::span<const uint8_t>(exact.get(), line.size());
    row.Text1 = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(other.data()), other.size());
    const int32_t n = RowBlob::Encode(row, blob);
    ASSERT_EQ(views.FillFromRow(row), static_cast<int32_t>(c.cells.size()));
    EXPECT_EQ(FromViews(views.Cells(), static_cast<int32_t>(c.cells.size())),
              ParseBlob(blob.data(), static_cast<size_t>(n)));
  }
  // The source is never written: the NULs go into the views' own area.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(exact.get()), line.size()), line);
  // A cell beside the stretch that does not fit the area as it is: the row
  // is written again by the general fill, which grows the area.
  {
    const std::string big(20000, 'w');
    const std::vector<CellDesc> cells = {TextCell(0, 1, 0, 2, 0), TextCell(1, 1, 0, 20000, 1),
                                         TextCell(2, 1, 16, 3, 0)};
    Row row;
    row.Cells = cells;
    row.Text0 = std::span<const uint8_t>(exact.get(), line.size());
    row.Text1 = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(big.data()), big.size());
    ASSERT_EQ(views.FillFromRow(row), 3);
    EXPECT_EQ(FromViews(views.Cells(), 3), (std::vector<Cell>{{0, 1, "ab"}, {1, 1, big}, {2, 1, "xyz"}}));
  }
  // A text past the buffer's end fails on either path.
  const std::vector<CellDesc> past = {TextCell(0, 1, 0, 2, 0), TextCell(1, 1, 16, 4, 0)};
  Row row;
  row.Cells = past;
  row.Text0 = std::span<const uint8_t>(exact.get(), line.size());
  EXPECT_THROW(views.FillFromRow(row), InternalError);
}

// Issue: a cell record with a negative text length shrank the room both
// formats reserve, while each such cell still takes its fixed bytes (the
// blob's 12, the view's NUL), so a row of them wrote past the buffer. Such
// cells carry no text and must fit the room like any other.
TEST(RowFormatsTest, NegativeTextLengthsReserveTheirFixedBytes) {
  std::vector<CellDesc> cells;
  for (int32_t i = 0; i < 5000; ++i) cells.push_back(TextCell(i, 1, 0, -1000000, 0));
  Row row;
  row.Cells = cells;
  std::vector<uint8_t> blob;
  const int32_t n = RowBlob::Encode(row, blob);
  EXPECT_EQ(n, 4 + 12 * 5000);
  EXPECT_LE(static_cast<size_t>(n), blob.size());
  RowViewBuffer views;
  ASSERT_EQ(views.FillFromRow(row), 5000);
  for (int32_t i = 0; i < 5000; ++i) ASSERT_EQ(views.Cells()[i].text_len, 0);
}

// The view area grows in the middle of a row: views written before the
// growth must follow the text to its new place.
TEST(RowFormatsTest, ViewsSurviveGrowthMidRow) {
  std::vector<uint8_t> text(3000, 'q');
  std::vector<CellDesc> cells = {TextCell(0, 1, 0, 5, 0), TextCell(1, 1, 0, 3000, 0),
                                 TextCell(2, 1, 0, 3000, 0), NumberCell(3, -7.5)};
  Row row;
  row.Cells = cells;
  row.Text0 = text;
  RowViewBuffer views;
  // A short first row leaves the area at its smallest size.
  row.Cells = std::span<const CellDesc>(cells).first(1);
  ASSERT_EQ(views.FillFromRow(row), 1);
  const int64_t small = views.TextCapacity();
  row.Cells = cells;
  ASSERT_EQ(views.FillFromRow(row), 4);
  EXPECT_GT(views.TextCapacity(), small);
  const std::string long_text(3000, 'q');
  EXPECT_EQ(FromViews(views.Cells(), 4),
            (std::vector<Cell>{{0, 1, "qqqqq"}, {1, 1, long_text}, {2, 1, long_text}, {3, 2, "-7.5"}}));
}

// Issue: row blob and view sizes summed in 32 bits. A row of the largest
// width whose cells all point at one 128 KiB text (as shared strings do)
// needs just over the array limit; both formats must refuse it before
// allocating anything like it.
TEST(RowFormatsTest, RowSizeOverflowFailsBeforeAllocating) {
  std::vector<uint8_t> text(128 * 1024, 'z');
  std::vector<CellDesc> cells;
  for (int32_t i = 0; i < ExcelLimits::kColumns; ++i) cells.push_back(TextCell(i, 1, 0, static_cast<int32_t>(text.size()), 1));
  Row row;
  row.Cells = cells;
  row.Text1 = text;
  std::vector<uint8_t> buffer;
  try {
    RowBlob::Encode(row, buffer);
    FAIL() << "no limit failure";
  } catch (const ExcelLimitExceededException& e) {
    EXPECT_NE(std::string(e.what()).find("ArrayMaxLength"), std::string::npos) << e.what();
  }
  EXPECT_LT(buffer.size(), 1u << 20);
  RowViewBuffer views;
  EXPECT_THROW(views.FillFromRow(row), ExcelLimitExceededException);
  EXPECT_LT(views.TextCapacity(), int64_t{1} << 20);
}

// The same fault through a real package: 16,384 cells naming one large
// shared string. Every row export gives -5 with the limit failure.
TEST(ReaderExportsTest, RowSizeOverflowThroughSharedStrings) {
  std::string sheet = "<row r=\"1\">";
  for (int32_t i = 0; i < ExcelLimits::kColumns; ++i) sheet += R"(<c t="s"><v>0</v></c>)";
  sheet += "</row>";
  std::string sst = "<sst><si><t>" + std::string(128 * 1024, 'q') + "</t></si></sst>";
  auto pkg = SheetPackage(sheet, sst);
  uint64_t wb = OpenBytes(pkg);
  for (int which = 0; which < 4; ++which) {
    SCOPED_TRACE(which);
    uint64_t cur = OpenRows(wb, 0);
    int32_t len = 7;
    NativeRow view{5, 0, nullptr};
    tb_rows all{5, 0, nullptr};
    int32_t status = which == 0   ? tb_rows_next(cur, nullptr, 0, &len)
                     : which == 1 ? tb_rows_next_view(cur, &view)
                     : which == 2 ? tb_rows_read_all_blob(cur, nullptr, 0, &len)
                                  : tb_rows_read_all_decoded(cur, &all);
    EXPECT_EQ(status, TB_ERROR);
    const std::string message = LastError();
    EXPECT_NE(message.find("ArrayMaxLength"), std::string::npos) << message;
    EXPECT_EQ(which == 0 || which == 2 ? len : 0, 0);
    EXPECT_EQ(which == 1 ? view.cell_count : 0, 0);
    EXPECT_EQ(which == 3 ? all.row_count : 0, 0);
    // The row that failed is gone with the failure, which the cursor then
    // repeats rather than read on (here to an end that hides the lost row);
    // nothing was left pending.
    len = 7;
    EXPECT_EQ(tb_rows_next(cur, nullptr, 0, &len), TB_ERROR);
    EXPECT_EQ(LastError(), message);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(tb_rows_close(cur), TB_OK);
  }
  tb_close(wb);
}

// --- Pending rows and the row exports ----------------------------------

TEST(ReaderExportsTest, PendingRowRulesAcrossAllExports) {
  uint64_t wb = OpenPath(kBasic);
  const Rows all = ReadByView(OpenRows(wb, 0));
  ASSERT_GE(all.size(), 4u);

  {  // Size query, then the same row, then the next.
    uint64_t cur = OpenRows(wb, 0);
    int32_t len = 0;
    ASSERT_EQ(tb_rows_next(cur, nullptr, 0, &len), TB_BUFFER_TOO_SMALL);
    ASSERT_GE(len, 4);
    std::vector<uint8_t> buf(static_cast<size_t>(len));
    int32_t again = 0;
    ASSERT_EQ(tb_rows_next(cur, buf.data(), len - 1, &again), TB_BUFFER_TOO_SMALL);
    EXPECT_EQ(again, len);
    ASSERT_EQ(tb_rows_next(cur, buf.data(), len, &again), TB_OK);
    EXPECT_EQ(ParseBlob(buf.data(), buf.size()), all[0]);
    buf.resize(4096);
    ASSERT_EQ(tb_rows_next(cur, buf.data(), 4096, &len), TB_OK);
    EXPECT_EQ(ParseBlob(buf.data(), static_cast<size_t>(len)), all[1]);
    tb_rows_close(cur);
  }
  {  // After -2 the view export returns that row.
    uint64_t cur = OpenRows(wb, 0);
    int32_t len = 0;
    NativeRow row;
    ASSERT_EQ(tb_rows_next_view(cur, &row), TB_OK);
    ASSERT_EQ(tb_rows_next(cur, nullptr, 0, &len), TB_BUFFER_TOO_SMALL);
    ASSERT_EQ(tb_rows_next_view(cur, &row), TB_OK);
    EXPECT_EQ(FromViews(row.cells, row.cell_count), all[1]);
    ASSERT_EQ(tb_rows_next_view(cur, &row), TB_OK);
    EXPECT_EQ(FromViews(row.cells, row.cell_count), all[2]);
    tb_rows_close(cur);
  }
  {  // After -2 the all-rows blob starts with that row.
    uint64_t cur = OpenRows(wb, 0);
    int32_t len = 0;
    ASSERT_EQ(tb_rows_next_view(cur, nullptr), TB_INVALID_ARGUMENT);
    NativeRow row;
    ASSERT_EQ(tb_rows_next_view(cur, &row), TB_OK);
    ASSERT_EQ(tb_rows_next(cur, nullptr, 0, &len), TB_BUFFER_TOO_SMALL);
    EXPECT_EQ(ReadAllBlob(cur), Rows(all.begin() + 1, all.end()));
    tb_rows_close(cur);
  }
  {  // And so do the decoded rows.
    uint64_t cur = OpenRows(wb, 0);
    int32_t len = 0;
    ASSERT_EQ(tb_rows_next(cur, nullptr, 0, &len), TB_BUFFER_TOO_SMALL);
    EXPECT_EQ(ReadAllDecoded(cur), all);
    tb_rows_close(cur);
  }
  tb_close(wb);
}

TEST(ReaderExportsTest, AllRowsBlobRetryDoesNotReadAgain) {
  uint64_t wb = OpenPath(kBasic);
  uint64_t cur = OpenRows(wb, 0);
  const Rows want = ReadByView(OpenRows(wb, 0));
  int32_t total = 0;
  ASSERT_EQ(tb_rows_read_all_blob(cur, nullptr, 0, &total), TB_BUFFER_TOO_SMALL);
  int32_t len = 0;
  std::vector<uint8_t> first(static_cast<size_t>(total));
  ASSERT_EQ(tb_rows_read_all_blob(cur, first.data(), total - 1, &len), TB_BUFFER_TOO_SMALL);
  EXPECT_EQ(len, total);
  // The row exports do not look at a pending all-rows result: the
  // enumerator is already drained.
  ASSERT_EQ(tb_rows_next(cur, nullptr, 0, &len), TB_END);
  ASSERT_EQ(tb_rows_read_all_blob(cur, first.data(), total, &len), TB_OK);
  EXPECT_EQ(len, total);
  EXPECT_EQ(ParseAllBlob(first), want);

  // Exhausted: the 4-byte empty blob, twice; -1 stays -1.
  for (int i = 0; i < 2; ++i) {
    uint8_t buf[8];
    ASSERT_EQ(tb_rows_read_all_blob(cur, buf, 8, &len), TB_OK);
    ASSERT_EQ(len, 4);
    EXPECT_EQ(LoadLe32(std::span<const uint8_t>(buf, 4), 0), 0u);
    ASSERT_EQ(tb_rows_read_all_blob(cur, nullptr, 0, &len), TB_BUFFER_TOO_SMALL);
    EXPECT_EQ(len, 4);
    ASSERT_EQ(tb_rows_read_all_blob(cur, buf, 4, &len), TB_OK);
    NativeRow row{3, 0, nullptr};
    EXPECT_EQ(tb_rows_next_view(cur, &row), TB_END);
    EXPECT_EQ(row.cell_count, 0);
    EXPECT_EQ(tb_rows_next(cur, buf, 8, &len), TB_END);
    EXPECT_EQ(len, 0);
    tb_rows decoded{4, 0, nullptr};
    EXPECT_EQ(tb_rows_read_all_decoded(cur, &decoded), TB_OK);
    EXPECT_EQ(decoded.row_count, 0);
    EXPECT_EQ(decoded.rows, nullptr);
    tb_free_rows(&decoded);
  }
  tb_free_rows(nullptr);
  EXPECT_EQ(tb_rows_close(cur), TB_OK);
  EXPECT_EQ(tb_rows_close(cur), TB_UNKNOWN_HANDLE);
  tb_close(wb);
}

TEST(ReaderExportsTest, FreeRowsLeavesTheLastErrorAlone) {
  uint64_t wb = OpenPath(kBasic);
  uint64_t cur = OpenRows(wb, 0);
  tb_rows rows{0, 0, nullptr};
  ASSERT_EQ(tb_rows_read_all_decoded(cur, &rows), TB_OK);
  ASSERT_GT(rows.row_count, 0);
  ASSERT_EQ(tb_sheet_name_at(wb, -1, nullptr, 0, &rows.reserved), TB_INVALID_ARGUMENT);
  const std::string before = LastError();
  ASSERT_FALSE(before.empty());
  tb_free_rows(&rows);
  EXPECT_EQ(LastError(), before);
  EXPECT_EQ(rows.rows, nullptr);
  tb_rows_close(cur);
  tb_close(wb);
}

TEST(ReaderExportsTest, ArgumentChecksOfTheRowExports) {
  uint64_t wb = OpenPath(kBasic);
  uint64_t cur = OpenRows(wb, 0);
  int32_t len = 5;
  uint8_t buf[4];
  EXPECT_EQ(tb_rows_next(cur, buf, 4, nullptr), TB_INVALID_ARGUMENT);
  EXPECT_EQ(tb_rows_next(cur, buf, -1, &len), TB_INVALID_ARGUMENT);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(tb_rows_next(cur, nullptr, 4, &len), TB_INVALID_ARGUMENT);
  EXPECT_EQ(tb_rows_read_all_blob(cur, nullptr, 4, &len), TB_INVALID_ARGUMENT);
  EXPECT_EQ(tb_rows_read_all_decoded(cur, nullptr), TB_INVALID_ARGUMENT);
  uint64_t out = 7;
  EXPECT_EQ(tb_rows_open(wb, -1, &out), TB_INVALID_ARGUMENT);
  EXPECT_EQ(LastError(), "sheet must be a zero-based index; got -1.");
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(tb_rows_open(wb, 1000, &out), TB_ERROR);
  EXPECT_FALSE(LastError().empty());
  EXPECT_EQ(tb_rows_open(wb, 0, nullptr), TB_INVALID_ARGUMENT);
  // The row exports still work after all that: nothing was consumed.
  EXPECT_EQ(ReadByBlob(cur), ReadByView(OpenRows(wb, 0)));
  tb_rows_close(cur);
  tb_close(wb);
}

TEST(ReaderExportsTest, WrongKindIdsAreUnknownHandles) {
  uint64_t wb = OpenPath(kBasic);
  uint64_t cur = OpenRows(wb, 0);
  int32_t n = 0;
  uint8_t buf[16];
  NativeRow row;
  tb_rows rows;
  uint64_t out = 0;
  EXPECT_EQ(tb_rows_next(wb, buf, 16, &n), TB_UNKNOWN_HANDLE);
  EXPECT_EQ(tb_rows_next_view(wb, &row), TB_UNKNOWN_HANDLE);
  EXPECT_EQ(tb_rows_read_all_blob(wb, buf, 16, &n), TB_UNKNOWN_HANDLE);
  EXPECT_EQ(tb_rows_read_all_decoded(wb, &rows), TB_UNKNOWN_HANDLE);
  EXPECT_EQ(tb_rows_close(wb), TB_UNKNOWN_HANDLE);
  EXPECT_EQ(tb_sheet_count(cur, &n), TB_UNKNOWN_HANDLE);
  EXPECT_EQ(tb_sheet_name_at(cur, 0, nullptr, 0, &n), TB_UNKNOWN_HANDLE);
  EXPECT_EQ(tb_sheet_index(cur, "Data", 4, &n), TB_UNKNOWN_HANDLE);
  EXPECT_EQ(tb_sheet_visibility_at(cur, 0, &n), TB_UNKNOWN_HANDLE);
  EXPECT_EQ(tb_is_date1904(cur, &n), TB_UNKNOWN_HANDLE);
  EXPECT_EQ(tb_rows_open(cur, 0, &out), TB_UNKNOWN_HANDLE);
  EXPECT_EQ(tb_close(cur), TB_UNKNOWN_HANDLE);
  EXPECT_EQ(tb_close(0), TB_UNKNOWN_HANDLE);
  // Both ids survived the wrong-kind calls.
  EXPECT_EQ(tb_sheet_count(wb, &n), TB_OK);
  EXPECT_EQ(tb_rows_next_view(cur, &row), TB_OK);
  EXPECT_EQ(tb_rows_close(cur), TB_OK);
  EXPECT_EQ(tb_close(wb), TB_OK);
  EXPECT_EQ(tb_close(wb), TB_UNKNOWN_HANDLE);
}

TEST(ReaderExportsTest, CursorOutlivesItsWorkbook) {
  uint64_t wb = OpenPath(kBasic);
  const Rows want = ReadByView(OpenRows(wb, 0));
  uint64_t a = OpenRows(wb, 0);
  uint64_t b = OpenRows(wb, 0);
  NativeRow row;
  ASSERT_EQ(tb_rows_next_view(a, &row), TB_OK);
  ASSERT_EQ(tb_close(wb), TB_OK);
  uint64_t out = 5;
  EXPECT_EQ(tb_rows_open(wb, 0, &out), TB_UNKNOWN_HANDLE);
  EXPECT_EQ(ReadByView(a), Rows(want.begin() + 1, want.end()));
  EXPECT_EQ(ReadAllBlob(b), want);
  EXPECT_EQ(tb_rows_close(a), TB_OK);
  EXPECT_EQ(tb_rows_close(b), TB_OK);
}

// --- Fixtures through both open exports ------------------------------------

bool AllEmpty(const std::vector<Cell>& row) {
  return std::all_of(row.begin(), row.end(), [](const Cell& c) { return c.text.empty(); });
}

Rows DropEmpty(Rows rows) {
  std::erase_if(rows, AllEmpty);
  return rows;
}

Rows GoldenRows(const Json& rows) {
  Rows out;
  for (const Json& r : rows.array) {
    std::vector<Cell> cells;
    for (const Json& c : r.array) cells.push_back({static_cast<int32_t>(c[0].number), static_cast<int32_t>(c[1].number), c[2].string});
    out.push_back(std::move(cells));
  }
  return out;
}

std::string SheetName(uint64_t wb, int32_t s) {
  int32_t n = -1;
  const int32_t status = tb_sheet_name_at(wb, s, nullptr, 0, &n);
  EXPECT_EQ(status, n == 0 ? TB_OK : TB_BUFFER_TOO_SMALL);
  std::string name(static_cast<size_t>(n), '\0');
  int32_t m = -1;
  if (n > 0) {
    EXPECT_EQ(tb_sheet_name_at(wb, s, name.data(), n - 1, &m), TB_BUFFER_TOO_SMALL);
  }
  EXPECT_EQ(tb_sheet_name_at(wb, s, name.data(), n, &m), TB_OK);
  EXPECT_EQ(m, n);
  return name;
}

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
    const std::string name = SheetName(wb, s);
    SCOPED_TRACE(name);
    EXPECT_EQ(name, gs["name"].string);
    int32_t index = -2;
    ASSERT_EQ(tb_sheet_index(wb, name.data(), static_cast<int32_t>(name.size()), &index), TB_OK);
    EXPECT_EQ(index, s);
    int32_t vis = -1;
    ASSERT_EQ(tb_sheet_visibility_at(wb, s, &vis), TB_OK);
    const std::string& v = gs["visibility"].string;
    EXPECT_EQ(vis, v == "hidden" ? 1 : v == "veryHidden" ? 2 : 0);
    Rows got = DropEmpty(ReadByView(OpenRows(wb, s)));
    if (gs.Has("rows")) {
      Rows want = DropEmpty(GoldenRows(gs["rows"]));
      ASSERT_EQ(got.size(), want.size());
      for (size_t r = 0; r < got.size(); ++r) ASSERT_EQ(got[r], want[r]) << "row " << r;
    } else {
      ASSERT_EQ(got.size(), static_cast<size_t>(gs["row_count"].number));
      for (size_t r = 0; r < std::min<size_t>(got.size(), 3); ++r) {
        ASSERT_EQ(got[r].size(), 2u);
        EXPECT_EQ(got[r][0].text, std::to_string(r));
      }
      EXPECT_EQ(got.back()[1].text, std::to_string((got.size() - 1) * 37 % 1000));
    }
  }
  int32_t m = 0;
  EXPECT_EQ(tb_sheet_name_at(wb, -1, nullptr, 0, &m), TB_INVALID_ARGUMENT);
  EXPECT_EQ(LastError(), "sheet must be a zero-based index; got -1.");
  EXPECT_EQ(tb_sheet_name_at(wb, count, nullptr, 0, &m), TB_ERROR);
  EXPECT_FALSE(LastError().empty());
  EXPECT_EQ(tb_sheet_visibility_at(wb, count, &m), TB_ERROR);
}

std::vector<std::string> Fixtures() {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(kData + "/xlsx")) {
    if (e.path().extension() == ".xlsx") names.push_back(e.path().string());
  }
  names.push_back(kData + "/sample/sample.xlsx");
  std::sort(names.begin(), names.end());
  return names;
}

Json GoldenFor(const std::string& path) {
  auto bytes = ReadFile(path.substr(0, path.size() - 5) + ".json");
  return Json::Parse(std::string(bytes.begin(), bytes.end()));
}

TEST(ReaderExportsTest, FixturesThroughPathMatchGolden) {
  for (const std::string& path : Fixtures()) {
    SCOPED_TRACE(path);
    uint64_t wb = OpenPath(path);
    CheckAgainstGolden(wb, GoldenFor(path));
    EXPECT_EQ(tb_close(wb), TB_OK);
  }
}

TEST(ReaderExportsTest, FixturesThroughMemoryMatchGolden) {
  for (const std::string& path : Fixtures()) {
    SCOPED_TRACE(path);
    std::vector<uint8_t> bytes = ReadFile(path);
    uint64_t wb = OpenBytes(bytes, TB_FORMAT_XLSX);
    // The export copied the bytes: the caller's buffer is free to reuse.
    std::fill(bytes.begin(), bytes.end(), 0xA5);
    bytes.clear();
    bytes.shrink_to_fit();
    CheckAgainstGolden(wb, GoldenFor(path));
    EXPECT_EQ(tb_close(wb), TB_OK);
  }
}

TEST(ReaderExportsTest, SheetIndexIsExactAndCaseSensitive) {
  uint64_t wb = OpenPath(kBasic);
  int32_t index = 9;
  EXPECT_EQ(tb_sheet_index(wb, "data", 4, &index), TB_OK);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(tb_sheet_index(wb, "Dat", 3, &index), TB_OK);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(tb_sheet_index(wb, "Data ", 5, &index), TB_OK);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(tb_sheet_index(wb, "Data", 4, &index), TB_OK);
  EXPECT_EQ(index, 0);
  EXPECT_EQ(tb_sheet_index(wb, nullptr, 0, &index), TB_OK);
  EXPECT_EQ(index, -1);
  EXPECT_EQ(tb_sheet_index(wb, nullptr, 1, &index), TB_INVALID_ARGUMENT);
  EXPECT_EQ(tb_sheet_index(wb, "Data", -1, &index), TB_INVALID_ARGUMENT);
  EXPECT_EQ(tb_sheet_index(wb, "Data", 4, nullptr), TB_INVALID_ARGUMENT);
  int32_t n = 0;
  EXPECT_EQ(tb_sheet_name_at(wb, 0, nullptr, 3, &n), TB_INVALID_ARGUMENT);
  EXPECT_EQ(tb_sheet_name_at(wb, 0, nullptr, 0, &n), TB_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 4);
  char name[4];
  EXPECT_EQ(tb_sheet_name_at(wb, 0, name, 4, &n), TB_OK);
  EXPECT_EQ(std::string(name, 4), "Data");
  tb_close(wb);
}

// --- Opening: arguments, formats, paths ---------------------------------

TEST(ReaderExportsTest, OpenArgumentAndFormatChecks) {
  const std::vector<uint8_t> bytes = ReadFile(kBasic);
  uint64_t h = 9;
  EXPECT_EQ(tb_open_memory(nullptr, 0, TB_FORMAT_AUTO, nullptr, &h), TB_INVALID_ARGUMENT);
  EXPECT_EQ(LastError(), "");
  EXPECT_EQ(h, 0u);
  EXPECT_EQ(tb_open_memory(bytes.data(), -1, TB_FORMAT_AUTO, nullptr, &h), TB_INVALID_ARGUMENT);
  EXPECT_EQ(tb_open_memory(bytes.data(), 4, TB_FORMAT_AUTO, nullptr, nullptr), TB_INVALID_ARGUMENT);
  EXPECT_EQ(tb_open_file(nullptr, 0, TB_FORMAT_AUTO, nullptr, &h), TB_INVALID_ARGUMENT);
  EXPECT_EQ(tb_open_file("x", -1, TB_FORMAT_AUTO, nullptr, &h), TB_INVALID_ARGUMENT);

  h = 9;
  EXPECT_EQ(tb_open_memory(bytes.data(), 0, TB_FORMAT_AUTO, nullptr, &h), TB_ERROR);
  EXPECT_EQ(LastError(), "Unrecognized file format; expected an XLSX/XLSB (ZIP) or XLS (OLE2) workbook.");
  EXPECT_EQ(h, 0u);

  for (int32_t format : {5, -1, 1000}) {
    SCOPED_TRACE(format);
    const std::string want = "format must be one of the TB_FORMAT_* values; got " + std::to_string(format) + ".";
    h = 9;
    EXPECT_EQ(tb_open_memory(bytes.data(), static_cast<int32_t>(bytes.size()), format, nullptr, &h), TB_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), want);
    EXPECT_EQ(h, 0u);
    EXPECT_EQ(tb_open_file(kBasic.data(), static_cast<int32_t>(kBasic.size()), format, nullptr, &h), TB_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), want);
    // A path that does not exist is not looked at before the format.
    EXPECT_EQ(tb_open_file("/nonexistent", 12, format, nullptr, &h), TB_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), want);
  }

  // Options come before the format.
  tb_open_options bad{};
  bad.struct_size = 7;
  EXPECT_EQ(tb_open_memory(bytes.data(), static_cast<int32_t>(bytes.size()), 5, &bad, &h), TB_INVALID_ARGUMENT);
  EXPECT_NE(LastError().find("struct_size"), std::string::npos) << LastError();
  EXPECT_EQ(tb_open_file(kBasic.data(), static_cast<int32_t>(kBasic.size()), 5, &bad, &h), TB_INVALID_ARGUMENT);
  EXPECT_NE(LastError().find("struct_size"), std::string::npos) << LastError();

  // The path is counted, not NUL-terminated: bytes after it are not read.
  const std::string longer = kBasic + "trailing";
  h = 0;
  ASSERT_EQ(tb_open_file(longer.data(), static_cast<int32_t>(kBasic.size()), TB_FORMAT_AUTO, nullptr, &h), TB_OK)
      << LastError();
  EXPECT_EQ(tb_close(h), TB_OK);
  // An empty path is a platform failure.
  EXPECT_EQ(tb_open_file("", 0, TB_FORMAT_AUTO, nullptr, &h), TB_ERROR);
  EXPECT_FALSE(LastError().empty());
  EXPECT_EQ(h, 0u);

  // A file that does not exist: -5 with the platform's message.
  EXPECT_EQ(tb_open_file("/nonexistent/x.xlsx", 19, TB_FORMAT_AUTO, nullptr, &h), TB_ERROR);
  EXPECT_FALSE(LastError().empty());
  EXPECT_EQ(h, 0u);
}

// Issue: paths were decoded as UTF-8 with replacement, so a file whose name
// is not UTF-8 could not be opened.
TEST(ReaderExportsTest, NonUtf8FileNameOpens) {
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("tabulo_reader_exports_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string name = dir.string() + "/bad\xFFname.xlsx";
  std::filesystem::copy_file(kBasic, std::filesystem::path(name), std::filesystem::copy_options::overwrite_existing);
  // Another file whose name is what lossy decoding would have produced.
  std::filesystem::path decoy = dir / "bad\xEF\xBF\xBDname.xlsx";
  std::ofstream(decoy) << "not a workbook";
  uint64_t wb = OpenPath(name);
  int32_t count = 0;
  EXPECT_EQ(tb_sheet_count(wb, &count), TB_OK);
  EXPECT_GT(count, 0);
  tb_close(wb);
  // A message quoting such a path is still valid UTF-8 text.
  std::string missing = dir.string() + "/gone\xFF.xlsx";
  uint64_t h = 0;
  EXPECT_EQ(tb_open_file(missing.data(), static_cast<int32_t>(missing.size()), TB_FORMAT_AUTO, nullptr, &h), TB_ERROR);
  EXPECT_EQ(LastError().find('\xFF'), std::string::npos) << LastError();
  std::filesystem::remove_all(dir);
}

// Issue: a path whose counted bytes contain a NUL named a different file.
TEST(ReaderExportsTest, PathWithEmbeddedNulFails) {
  std::string path = kBasic + std::string("\0.txt", 5);
  uint64_t h = 9;
  EXPECT_EQ(tb_open_file(path.data(), static_cast<int32_t>(path.size()), TB_FORMAT_AUTO, nullptr, &h), TB_ERROR);
  EXPECT_EQ(LastError(), "The path passed to tb_open_file contains a NUL byte; got a path of " +
                             std::to_string(path.size()) + " bytes.");
  EXPECT_EQ(h, 0u);
  // -5 with the message wherever the NUL is, not the -4 of a bad argument,
  // with options given too.
  tb_open_options o{};
  o.struct_size = TB_OPEN_OPTIONS_SIZE;
  for (const std::string& p : {std::string("\0", 1) + kBasic, std::string(kBasic.data(), 5) + '\0' + kBasic.substr(5),
                               kBasic + '\0', std::string("\0", 1)}) {
    SCOPED_TRACE(p.size());
    h = 9;
    EXPECT_EQ(tb_open_file(p.data(), static_cast<int32_t>(p.size()), TB_FORMAT_XLSX, &o, &h), TB_ERROR);
    EXPECT_EQ(LastError(), "The path passed to tb_open_file contains a NUL byte; got a path of " +
                               std::to_string(p.size()) + " bytes.");
    EXPECT_EQ(h, 0u);
  }
  // After the format check, as other path failures are.
  EXPECT_EQ(tb_open_file(path.data(), static_cast<int32_t>(path.size()), 9, nullptr, &h), TB_INVALID_ARGUMENT);
  // The counted length is what counts: the same bytes without the tail open.
  h = OpenPath(std::string(path.data(), kBasic.size()));
  EXPECT_EQ(tb_close(h), TB_OK);
}

TEST(ReaderExportsTest, EncryptedPackages) {
  for (const char* file : {"encrypted_agile.xlsx", "encrypted_standard.xlsx"}) {
    SCOPED_TRACE(file);
    const std::string path = kData + "/cfb/" + file;
    const std::vector<uint8_t> bytes = ReadFile(path);
    const int32_t n = static_cast<int32_t>(bytes.size());
    const int32_t plen = static_cast<int32_t>(path.size());
    uint64_t h = 9;
    EXPECT_EQ(tb_open_memory(bytes.data(), n, TB_FORMAT_AUTO, nullptr, &h), TB_PASSWORD_REQUIRED);
    EXPECT_NE(LastError().find("encrypted"), std::string::npos) << LastError();
    EXPECT_EQ(tb_open_memory(bytes.data(), n, TB_FORMAT_XLSX, nullptr, &h), TB_PASSWORD_REQUIRED);
    EXPECT_EQ(tb_open_file(path.data(), plen, TB_FORMAT_AUTO, nullptr, &h), TB_PASSWORD_REQUIRED);
    // By path with the format named and no password it reaches the ZIP reader.
    EXPECT_EQ(tb_open_file(path.data(), plen, TB_FORMAT_XLSX, nullptr, &h), TB_ERROR);
    EXPECT_FALSE(LastError().empty());
    EXPECT_EQ(h, 0u);
    // With the password each route opens; a wrong one is -7.
    tb_open_options o{};
    o.struct_size = TB_OPEN_OPTIONS_SIZE;
    o.password = "tabulo";
    o.password_len = 6;
    for (int32_t format : {TB_FORMAT_AUTO, TB_FORMAT_XLSX}) {
      ASSERT_EQ(tb_open_memory(bytes.data(), n, format, &o, &h), TB_OK) << LastError();
      EXPECT_EQ(tb_close(h), TB_OK);
      ASSERT_EQ(tb_open_file(path.data(), plen, format, &o, &h), TB_OK) << LastError();
      EXPECT_EQ(tb_close(h), TB_OK);
    }
    o.password = "Tabulo";
    h = 9;
    EXPECT_EQ(tb_open_memory(bytes.data(), n, TB_FORMAT_AUTO, &o, &h), TB_WRONG_PASSWORD);
    EXPECT_EQ(tb_open_file(path.data(), plen, TB_FORMAT_AUTO, &o, &h), TB_WRONG_PASSWORD);
    EXPECT_EQ(LastError(), "The supplied password does not match this workbook.");
    EXPECT_EQ(h, 0u);
    // Without libcrypto a password gives -5 naming the library; none is still -6.
    crypto::ResetLibCryptoForTesting("libtabulo-test-missing-crypto.so.3");
    o.password = "tabulo";
    EXPECT_EQ(tb_open_memory(bytes.data(), n, TB_FORMAT_AUTO, &o, &h), TB_ERROR);
    EXPECT_NE(LastError().find("libtabulo-test-missing-crypto.so.3"), std::string::npos) << LastError();
    EXPECT_EQ(tb_open_file(path.data(), plen, TB_FORMAT_AUTO, &o, &h), TB_ERROR);
    EXPECT_NE(LastError().find("libtabulo-test-missing-crypto.so.3"), std::string::npos) << LastError();
    EXPECT_EQ(tb_open_memory(bytes.data(), n, TB_FORMAT_AUTO, nullptr, &h), TB_PASSWORD_REQUIRED);
    crypto::ResetLibCryptoForTesting(crypto::kLibCryptoName);
  }
}

// --- CSV --------------------------------------------------------------

class CsvExportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tabulo_csv_exports_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  std::filesystem::path dir_;
};

Rows CsvRows(uint64_t wb) {
  int32_t count = 0;
  EXPECT_EQ(tb_sheet_count(wb, &count), TB_OK);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(SheetName(wb, 0), "");
  int32_t index = -2;
  EXPECT_EQ(tb_sheet_index(wb, "", 0, &index), TB_OK);
  EXPECT_EQ(index, 0);
  int32_t flag = -1;
  EXPECT_EQ(tb_is_date1904(wb, &flag), TB_OK);
  EXPECT_EQ(flag, 0);
  uint64_t cur = OpenRows(wb, 0);
  Rows rows = ReadByView(cur);
  tb_rows_close(cur);
  EXPECT_EQ(ReadAllDecoded(OpenRows(wb, 0)), rows);
  return rows;
}

TEST_F(CsvExportsTest, FileAndMemory) {
  const std::string text = "\xEF\xBB\xBFname,n\nal\"pha,1\n\"x,y\",\n";
  const Rows want = {{{0, 1, "name"}, {1, 1, "n"}}, {{0, 1, "al\"pha"}, {1, 1, "1"}}, {{0, 1, "x,y"}, {1, 0, ""}}};
  const std::string path = Write("a.csv", text);
  uint64_t wb = OpenPath(path, TB_FORMAT_CSV);
  EXPECT_EQ(CsvRows(wb), want);
  tb_close(wb);
  std::vector<uint8_t> bytes(text.begin(), text.end());
  wb = OpenBytes(bytes, TB_FORMAT_CSV);
  std::fill(bytes.begin(), bytes.end(), 'Z');
  EXPECT_EQ(CsvRows(wb), want);
  tb_close(wb);

  // Without BOM detection the mark stays in the first field.
  tb_open_options o{};
  o.struct_size = TB_OPEN_OPTIONS_SIZE;
  o.csv_detect_bom = TB_OPT_FALSE;
  wb = OpenPath(path, TB_FORMAT_CSV, &o);
  Rows raw = CsvRows(wb);
  ASSERT_FALSE(raw.empty());
  EXPECT_EQ(raw[0][0].text, "\xEF\xBB\xBFname");
  tb_close(wb);
  // An empty CSV has no rows, and is not "unrecognized".
  wb = OpenPath(Write("empty.csv", ""), TB_FORMAT_CSV);
  EXPECT_EQ(CsvRows(wb), Rows{});
  tb_close(wb);
}

// A memory open of a few megabytes keeps its own copy in a mapping of its
// own; it must read as the file does after the caller wipes its bytes.
TEST_F(CsvExportsTest, LargeMemoryOpenReadsItsOwnCopy) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "row" + std::to_string(i) + "," + std::to_string(i * 7) + "\n";
  ASSERT_GT(text.size(), size_t{2} << 20);
  const uint64_t from_file = OpenPath(Write("large.csv", text), TB_FORMAT_CSV);
  const Rows want = CsvRows(from_file);
  tb_close(from_file);
  ASSERT_EQ(want.size(), 200000u);
  std::vector<uint8_t> bytes(text.begin(), text.end());
  const uint64_t wb = OpenBytes(bytes, TB_FORMAT_CSV);
  std::fill(bytes.begin(), bytes.end(), 'Z');
  bytes = {};
  EXPECT_EQ(CsvRows(wb), want);
  tb_close(wb);
}

TEST_F(CsvExportsTest, SniffingOnlyWhenAsked) {
  const std::string text = "a;b;c\n1;2;3\n4;5;6\n7;8;9\n";
  const std::string path = Write("s.csv", text);
  std::vector<uint8_t> bytes(text.begin(), text.end());
  tb_open_options o{};
  o.struct_size = TB_OPEN_OPTIONS_SIZE;
  for (int32_t sniff : {TB_OPT_DEFAULT, TB_OPT_FALSE, TB_OPT_TRUE}) {
    SCOPED_TRACE(sniff);
    o.csv_sniff_dialect = sniff;
    const size_t width = sniff == TB_OPT_TRUE ? 3 : 1;
    for (uint64_t wb : {OpenPath(path, TB_FORMAT_CSV, &o), OpenBytes(bytes, TB_FORMAT_CSV, &o)}) {
      Rows rows = CsvRows(wb);
      ASSERT_EQ(rows.size(), 4u);
      EXPECT_EQ(rows[1].size(), width);
      tb_close(wb);
    }
  }
  // A CSV file opened with detection is not recognised.
  uint64_t h = 0;
  EXPECT_EQ(tb_open_file(path.data(), static_cast<int32_t>(path.size()), TB_FORMAT_AUTO, nullptr, &h), TB_ERROR);
  EXPECT_EQ(LastError(), "Unrecognized file format; expected an XLSX/XLSB (ZIP) or XLS (OLE2) workbook.");
}

// A workbook whose rows fail part-way through, and the failure's message.
struct FailingRead {
  std::string name;
  std::vector<uint8_t> bytes;
  int32_t format = TB_FORMAT_AUTO;
  tb_open_options options{};
  std::string failure;
  bool failure_is_prefix = false;  // the count in a budget's message varies
  int32_t rows = -1;               // the rows delivered before it, where fixed
};

// Three rows of one number each, written by our XLS writer; the second row's
// cell is then moved to column 16384, one past the last a sheet has.
std::vector<uint8_t> XlsWithACellPastTheLastColumn() {
  uint64_t w = 0;
  EXPECT_EQ(tb_open_write_handle_to_memory(TB_FORMAT_XLS, nullptr, &w), TB_OK) << LastError();
  EXPECT_EQ(tb_start_sheet(w, "S", 1), TB_OK);
  for (int32_t r = 0; r < 3; ++r) {
    EXPECT_EQ(tb_start_row(w), TB_OK);
    EXPECT_EQ(tb_write_float64(w, (r + 1) / 3.0), TB_OK);  // no RK form: a Number record
    EXPECT_EQ(tb_end_row(w), TB_OK);
  }
  tb_buffer out{};
  EXPECT_EQ(tb_write_handle_bytes(w, &out), TB_OK) << LastError();
  std::vector<uint8_t> bytes(out.data, out.data + out.length);
  tb_free_buffer(&out);
  EXPECT_EQ(tb_close_write_handle(w), TB_OK);
  // Number (0x0203), 14 bytes, row 1, column 0.
  const uint8_t number[] = {0x03, 0x02, 0x0E, 0x00, 0x01, 0x00, 0x00, 0x00};
  auto at = std::search(bytes.begin(), bytes.end(), std::begin(number), std::end(number));
  EXPECT_NE(at, bytes.end());
  if (at != bytes.end()) at[7] = 0x40;
  return bytes;
}

std::vector<FailingRead> FailingReads() {
  std::vector<FailingRead> reads;
  auto add = [&](std::string name, std::vector<uint8_t> bytes, std::string failure) -> FailingRead& {
    FailingRead& r = reads.emplace_back();
    r.name = std::move(name);
    r.bytes = std::move(bytes);
    r.options.struct_size = sizeof(r.options);
    r.failure = std::move(failure);
    return r;
  };
  for (const testing::TailSheet& s : testing::DamagedTailSheets()) {
    // A small tail may come with the last rows' read, which then fails; a
    // big one only after every row.
    add(testing::TailName(s, false), testing::TailPackage(s), testing::ExpectedFailure(s)).rows =
        s.big_tail ? s.rows : -1;
  }
  for (testing::SheetFormat f : {testing::SheetFormat::kXlsx, testing::SheetFormat::kXlsb}) {
    // A budget the rows fit in but the tail does not.
    const testing::TailSheet s = testing::TailSheet::Of(f);
    const size_t part = f == testing::SheetFormat::kXlsx ? testing::TailSheetXml(s).size()
                                                         : testing::TailSheetBin(s).size();
    FailingRead& r = add(testing::TailName(s, false) + " budget", testing::TailPackage(s),
                         "MaxTotalDecompressedBytes limit exceeded: ");
    r.options.max_total_decompressed_bytes = static_cast<int64_t>(part) - 20000;
    r.failure_is_prefix = true;
    r.rows = s.rows;
  }
  add("xls column 16384", XlsWithACellPastTheLastColumn(), "Columns limit exceeded: 16385 exceeds 16384.")
      .rows = 1;
  const std::string csv = "a,b\n1,2\n" + std::string(4097, 'x') + ",3\n4,5\n";
  FailingRead& r = add("csv cell over the limit", std::vector<uint8_t>(csv.begin(), csv.end()),
                       "MaxCellBytes limit exceeded: 4097 exceeds 4096.");
  r.format = TB_FORMAT_CSV;
  r.options.csv_max_cell_bytes = 4096;
  r.rows = 2;
  return reads;
}

// The four ways a caller reads on until a read fails; each gives the status
// that ended it and the rows delivered before.
enum class ReadWay { kViews, kBlobs, kAllBlob, kAllDecoded };

int32_t ReadUntilFailure(uint64_t cur, ReadWay way, int32_t& rows) {
  rows = 0;
  switch (way) {
    case ReadWay::kViews: {
      NativeRow row{};
      int32_t status;
      while ((status = tb_rows_next_view(cur, &row)) == TB_OK) ++rows;
      return status;
    }
    case ReadWay::kBlobs: {
      std::vector<uint8_t> buf;
      for (;;) {
        int32_t len = 0;
        const int32_t status = tb_rows_next(cur, nullptr, 0, &len);
        if (status != TB_BUFFER_TOO_SMALL) return status;
        buf.resize(static_cast<size_t>(len));
        EXPECT_EQ(tb_rows_next(cur, buf.data(), len, &len), TB_OK) << LastError();
        ++rows;
      }
    }
    case ReadWay::kAllBlob: {
      int32_t len = 0;
      return tb_rows_read_all_blob(cur, nullptr, 0, &len);
    }
    case ReadWay::kAllDecoded: {
      tb_rows all{};
      const int32_t status = tb_rows_read_all_decoded(cur, &all);
      rows = all.row_count;
      tb_free_rows(&all);
      return status;
    }
  }
  return TB_OK;
}

// Every row export on a cursor whose read failed: that status and that
// message again, and its out-parameters empty.
void ExpectFailsAgain(uint64_t cur, int32_t status, const std::string& message) {
  auto expect_same = [&](int32_t got, const char* call) {
    EXPECT_EQ(got, status) << call;
    EXPECT_EQ(LastError(), message) << call;
  };
  for (int32_t i = 0; i < 3; ++i) {
    NativeRow row{7, 0, reinterpret_cast<tb_cell_view*>(8)};
    expect_same(tb_rows_next_view(cur, &row), "tb_rows_next_view");
    EXPECT_EQ(row.cell_count, 0);
    EXPECT_EQ(row.cells, nullptr);
  }
  int32_t len = -1;
  expect_same(tb_rows_next(cur, nullptr, 0, &len), "tb_rows_next size query");
  EXPECT_EQ(len, 0);
  uint8_t buf[256];
  len = -1;
  expect_same(tb_rows_next(cur, buf, sizeof(buf), &len), "tb_rows_next");
  EXPECT_EQ(len, 0);
  len = -1;
  expect_same(tb_rows_read_all_blob(cur, nullptr, 0, &len), "tb_rows_read_all_blob size query");
  EXPECT_EQ(len, 0);
  len = -1;
  expect_same(tb_rows_read_all_blob(cur, buf, sizeof(buf), &len), "tb_rows_read_all_blob");
  EXPECT_EQ(len, 0);
  tb_rows all{5, 0, reinterpret_cast<NativeRow*>(8)};
  expect_same(tb_rows_read_all_decoded(cur, &all), "tb_rows_read_all_decoded");
  EXPECT_EQ(all.row_count, 0);
  EXPECT_EQ(all.rows, nullptr);
  NativeRow row{};
  expect_same(tb_rows_next_view(cur, &row), "tb_rows_next_view after the others");
}

// Regression: a sheet whose rows end well before its entry does (merged
// ranges after the sheet data) ended with -1 however its entry was damaged;
// the call that would end now fails with -5 and the entry stream's message.
//
// Regression: after a failed read the next call read on from wherever the
// failure had left the reader: a clean -1 after a failed entry check, a
// budget failure whose count grew on every call, the rows after a refused
// cell. A failed cursor now repeats its failure, whichever export met it.
TEST(ReaderExportsTest, AFailedReadFailsAgainOnEveryLaterCall) {
  const ReadWay ways[] = {ReadWay::kViews, ReadWay::kBlobs, ReadWay::kAllBlob, ReadWay::kAllDecoded};
  for (FailingRead& r : FailingReads()) {
    for (bool prefetch : {false, true}) {
      r.options.prefetch_decompression = prefetch ? TB_OPT_TRUE : TB_OPT_FALSE;
      for (ReadWay way : ways) {
        SCOPED_TRACE(r.name + (prefetch ? " prefetch" : "") + " way " +
                     std::to_string(static_cast<int>(way)));
        const uint64_t wb = OpenBytes(r.bytes, r.format, &r.options);
        const uint64_t cur = OpenRows(wb, 0);
        int32_t rows = 0;
        const int32_t status = ReadUntilFailure(cur, way, rows);
        const std::string message = LastError();
        EXPECT_EQ(status, TB_ERROR);
        if (r.failure_is_prefix) {
          EXPECT_EQ(message.rfind(r.failure, 0), 0u) << message;
        } else {
          EXPECT_EQ(message, r.failure);
        }
        // The all-rows exports drop what they had read.
        const bool all = way == ReadWay::kAllBlob || way == ReadWay::kAllDecoded;
        if (all) {
          EXPECT_EQ(rows, 0);
        } else if (r.rows >= 0) {
          EXPECT_EQ(rows, r.rows);
        }
        ExpectFailsAgain(cur, status, message);
        EXPECT_EQ(tb_rows_close(cur), TB_OK) << LastError();
        EXPECT_EQ(tb_rows_close(cur), TB_UNKNOWN_HANDLE);
        EXPECT_EQ(tb_close(wb), TB_OK);
      }
    }
  }
}

// The same sheets undamaged: every row, then -1, and -1 again.
TEST(ReaderExportsTest, SoundEntriesWithATailEndCleanly) {
  for (testing::SheetFormat f : {testing::SheetFormat::kXlsx, testing::SheetFormat::kXlsb}) {
    const testing::TailSheet s = testing::TailSheet::Of(f);
    const std::vector<uint8_t> package = testing::TailPackage(s);
    for (bool prefetch : {false, true}) {
      SCOPED_TRACE(testing::TailName(s, prefetch));
      tb_open_options o{};
      o.struct_size = sizeof(o);
      o.prefetch_decompression = prefetch ? TB_OPT_TRUE : TB_OPT_FALSE;
      const uint64_t wb = OpenBytes(package, TB_FORMAT_AUTO, &o);
      const uint64_t cur = OpenRows(wb, 0);
      int32_t rows = 0;
      EXPECT_EQ(ReadUntilFailure(cur, ReadWay::kViews, rows), TB_END) << LastError();
      EXPECT_EQ(rows, s.rows);
      NativeRow row{};
      EXPECT_EQ(tb_rows_next_view(cur, &row), TB_END);
      EXPECT_EQ(tb_rows_close(cur), TB_OK);
      EXPECT_EQ(tb_close(wb), TB_OK);
    }
  }
}

}  // namespace
}  // namespace tabulo::native

namespace tabulo::native {
namespace {

// Fault: exports rejected a NULL out-pointer before clearing the last error,
// so the bare -4 came with the message of an earlier, unrelated failure.
TEST(ReaderExportsTest, NullOutPointerClearsAStaleLastError) {
  uint64_t wb = OpenPath(kBasic);
  uint64_t cur = OpenRows(wb, 0);
  const std::function<int32_t()> calls[] = {
      [&] { return tb_sheet_count(wb, nullptr); },
      [&] { return tb_sheet_name_at(wb, 0, nullptr, 0, nullptr); },
      [&] { return tb_sheet_index(wb, "Data", 4, nullptr); },
      [&] { return tb_sheet_visibility_at(wb, 0, nullptr); },
      [&] { return tb_is_date1904(wb, nullptr); },
      [&] { return tb_rows_open(wb, 0, nullptr); },
      [&] { return tb_rows_next(cur, nullptr, 0, nullptr); },
      [&] { return tb_rows_next_view(cur, nullptr); },
      [&] { return tb_rows_read_all_blob(cur, nullptr, 0, nullptr); },
      [&] { return tb_rows_read_all_decoded(cur, nullptr); },
  };
  for (size_t i = 0; i < std::size(calls); ++i) {
    SCOPED_TRACE(i);
    int32_t n = 0;
    ASSERT_EQ(tb_sheet_name_at(wb, -1, nullptr, 0, &n), TB_INVALID_ARGUMENT);
    ASSERT_FALSE(LastError().empty());
    EXPECT_EQ(calls[i](), TB_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), "");
  }
  tb_rows_close(cur);
  tb_close(wb);
}

struct CsvRowsRead {
  int32_t status = 0;  // of the move that ended the reading
  size_t rows = 0;     // read before it
  std::string error;   // its message (closing the cursor clears it)
};

CsvRowsRead ReadCsvRows(uint64_t wb) {
  const uint64_t cur = OpenRows(wb, 0);
  NativeRow row;
  CsvRowsRead r;
  while ((r.status = tb_rows_next_view(cur, &row)) == TB_OK) ++r.rows;
  r.error = LastError();
  tb_rows_close(cur);
  return r;
}

// csv_max_cell_bytes reaches the CSV row parser from both open exports: a
// cell one byte over it is refused with the limit's message, one at it reads.
TEST(ReaderExportsTest, CsvCellLongerThanCsvMaxCellBytesIsRefused) {
  const std::string path =
      (std::filesystem::temp_directory_path() /
       ("tabulo_cell_limit_" + std::to_string(getpid()) + ".csv"))
          .string();
  for (bool quoted : {false, true}) {
    for (int32_t cell : {4096, 4097}) {
      SCOPED_TRACE(std::string(quoted ? "quoted " : "unquoted ") + std::to_string(cell));
      const std::string text = quoted ? "\"" + std::string(static_cast<size_t>(cell), 'x') + "\""
                                      : std::string(static_cast<size_t>(cell), 'x');
      const std::string csv = "a,b\n1,2\n" + text + ",3\n4,5\n";
      std::vector<uint8_t> bytes(csv.begin(), csv.end());
      { std::ofstream(path, std::ios::binary) << csv; }
      tb_open_options o{};
      o.struct_size = TB_OPEN_OPTIONS_SIZE;
      o.csv_max_cell_bytes = 4096;
      for (bool file : {false, true}) {
        const uint64_t wb = file ? OpenPath(path, TB_FORMAT_CSV, &o) : OpenBytes(bytes, TB_FORMAT_CSV, &o);
        const CsvRowsRead r = ReadCsvRows(wb);
        if (cell <= 4096) {
          EXPECT_EQ(r.status, TB_END) << r.error;
          EXPECT_EQ(r.rows, 4u);
        } else {
          EXPECT_EQ(r.status, TB_ERROR);
          EXPECT_EQ(r.rows, 2u);
          EXPECT_EQ(r.error, "MaxCellBytes limit exceeded: 4097 exceeds 4096.");
        }
        tb_close(wb);
      }
      // max_cell_bytes is for the workbook formats: it does not limit CSV.
      tb_open_options workbook_limit{};
      workbook_limit.struct_size = TB_OPEN_OPTIONS_SIZE;
      workbook_limit.max_cell_bytes = 100;
      const uint64_t wb = OpenBytes(bytes, TB_FORMAT_CSV, &workbook_limit);
      const CsvRowsRead r = ReadCsvRows(wb);
      EXPECT_EQ(r.status, TB_END) << r.error;
      tb_close(wb);
    }
  }
  std::remove(path.c_str());
}

}  // namespace
}  // namespace tabulo::native
