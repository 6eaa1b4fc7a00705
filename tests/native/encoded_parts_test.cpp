// Workbooks whose XML parts other programs stored in another encoding than
// UTF-8, read through the C interface: opened from a file, memory and a
// stream, their sheet names, row views, typed string columns (sequential
// and parallel) and Arrow strings carry the text as UTF-8, the same text
// openpyxl reads (the fixtures' golden JSON).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tabulo/tabulo.h"

namespace {

const std::string kXlsx = std::string(TABULO_TEST_DATA_DIR) + "/xlsx/";

// A file that cannot be opened yields an empty vector rather than an error, which is why
// ForEachOpen asserts that the bytes are not empty.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string LastError() {
  int32_t n = 0;
  const char* p = tb_last_error_ptr(&n);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
}

// State behind the stream callback: `pos` only moves forward and never passes `data.size()`, so
// one instance serves a single read through.
struct Bytes {
  std::vector<uint8_t> data;
  size_t pos = 0;
};

// Hands out at most 7 bytes per call however many are asked for, so the library has to cope with
// short reads that split tags and multi-byte characters. Sixteen bytes arrive as 7, 7, 2 and then
// 0, which marks the end.
int64_t ReadSome(void* user, uint8_t* buf, int64_t count) {
  auto* b = static_cast<Bytes*>(user);
  const size_t k = std::min<size_t>({static_cast<size_t>(count), 7, b->data.size() - b->pos});
  std::memcpy(buf, b->data.data() + b->pos, k);
  b->pos += k;
  return static_cast<int64_t>(k);
}

// The workbook opened each way; `check` runs on every handle.
void ForEachOpen(const std::string& name, const std::function<void(uint64_t)>& check) {
  const std::string path = kXlsx + name;
  Bytes stream_bytes{ReadFile(path)};
  // A copy of its own, so the memory form does not depend on the buffer that the stream form reads
  // from.
  const std::vector<uint8_t> memory = stream_bytes.data;
  ASSERT_FALSE(memory.empty()) << path;
  const std::function<int32_t(uint64_t*)> opens[] = {
      [&](uint64_t* wb) {
        return tb_open_file(path.data(), static_cast<int32_t>(path.size()), TB_FORMAT_AUTO, nullptr, wb);
      },
      [&](uint64_t* wb) {
        return tb_open_memory(memory.data(), static_cast<int32_t>(memory.size()), TB_FORMAT_AUTO, nullptr, wb);
      },
      [&](uint64_t* wb) {
        // The tb_stream struct lives only until this lambda returns, while the Bytes it points to
        // stays alive in ForEachOpen until `check` has run and the workbook is closed.
        tb_stream s{static_cast<int32_t>(sizeof(tb_stream)), 0, &stream_bytes, &ReadSome, nullptr};
        return tb_open_stream(&s, TB_FORMAT_XLSX, nullptr, wb);
      },
  };
  const char* labels[] = {"file", "memory", "stream"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(std::string(name) + " from " + labels[i]);
    uint64_t wb = 0;
    // A failed assertion returns from this helper only: the remaining ways of opening are skipped,
    // but the calling test goes on.
    ASSERT_EQ(opens[i](&wb), TB_OK) << LastError();
    check(wb);
    EXPECT_EQ(tb_close(wb), TB_OK);
  }
}

std::string SheetName(uint64_t wb, int32_t sheet) {
  char name[256];
  int32_t n = 0;
  // The text is built from the reported length and not from a terminating NUL; `n` starts at 0 so
  // that it is defined before the call.
  EXPECT_EQ(tb_sheet_name_at(wb, sheet, name, sizeof(name), &n), TB_OK) << LastError();
  return std::string(name, static_cast<size_t>(n));
}

// The texts of column `column` of the sheet's rows, by row view.
std::vector<std::string> ViewColumn(uint64_t wb, int32_t sheet, int32_t column) {
  std::vector<std::string> out;
  uint64_t cursor = 0;
  EXPECT_EQ(tb_rows_open(wb, sheet, &cursor), TB_OK) << LastError();
  NativeRow row{};
  // Any status but TB_OK ends the loop, so a read that stops early shows up as missing texts in
  // the caller's comparison.
  for (int32_t status; (status = tb_rows_next_view(cursor, &row)) == TB_OK;) {
    for (int32_t c = 0; c < row.cell_count; ++c) {
      // Cells are matched by their own column number, not by their position in the row, and a row
      // without that column adds nothing. The text is copied out before the next row is fetched
      // into the same view.
      if (row.cells[c].column == column) out.emplace_back(row.cells[c].text, static_cast<size_t>(row.cells[c].text_len));
    }
  }
  EXPECT_EQ(tb_rows_close(cursor), TB_OK);
  return out;
}

// Column `column` typed as strings, without a header row.
std::vector<std::string> TypedColumn(uint64_t wb, int32_t sheet, int32_t column, int32_t degree) {
  tb_column_spec spec{nullptr, nullptr, 0, column, TB_COLUMN_STRING, 1};
  tb_table table{};
  std::vector<std::string> out;
  EXPECT_EQ(tb_parse_typed(wb, sheet, &spec, 1, 0, degree, &table), TB_OK) << LastError();
  // EXPECT_EQ does not stop the function, so this keeps `columns[0]` from being read when a failed
  // parse left the zeroed table without columns.
  if (table.column_count != 1) return out;
  const NativeColumn& col = table.columns[0];
  // The values of a string column are `length + 1` offsets into `data`, and row r spans offsets[r]
  // to offsets[r + 1]. "Série" takes 6 bytes in UTF-8 and "A-1" takes 3, so the offsets begin 0,
  // 6, 9.
  const auto* offsets = static_cast<const int32_t*>(col.values);
  for (int64_t r = 0; r < col.length; ++r) {
    out.emplace_back(reinterpret_cast<const char*>(col.data) + offsets[r], static_cast<size_t>(offsets[r + 1] - offsets[r]));
  }
  tb_free_table(&table);
  return out;
}

std::vector<std::string> ArrowColumn(uint64_t wb, int32_t sheet, int32_t column) {
  tb_column_spec spec{nullptr, nullptr, 0, column, TB_COLUMN_STRING, 1};
  ArrowArray array{};
  ArrowSchema schema{};
  std::vector<std::string> out;
  EXPECT_EQ(tb_parse_arrow(wb, sheet, &spec, 1, 0, 1, &array, &schema), TB_OK) << LastError();
  // In the Arrow C data interface a null `release` marks an array that holds nothing, so after a
  // failed parse there are no children to read.
  if (array.release == nullptr) return out;
  const ArrowArray& child = *array.children[0];
  // An Arrow string array keeps its validity bitmap in buffer 0, the 32-bit offsets in buffer 1
  // and the bytes in buffer 2. The bitmap is not consulted here, so a null would come out as the
  // text its offsets span.
  const auto* offsets = static_cast<const int32_t*>(child.buffers[1]);
  const auto* data = static_cast<const char*>(child.buffers[2]);
  for (int64_t r = 0; r < child.length; ++r) out.emplace_back(data + offsets[r], static_cast<size_t>(offsets[r + 1] - offsets[r]));
  // The strings in `out` are copies, so they outlive the buffers; the array and the schema each
  // have a release callback and both must be called.
  array.release(&array);
  schema.release(&schema);
  return out;
}

TEST(EncodedPartsTest, Latin1SheetAndWorkbookParts) {
  ForEachOpen("openpyxl_latin1.xlsx", [](uint64_t wb) {
    // The ó is the single byte F3 in Latin-1 and the pair C3 B3 in UTF-8, so bytes passed through
    // undecoded would not compare equal.
    EXPECT_EQ(SheetName(wb, 0), "Relatório");
    EXPECT_EQ(SheetName(wb, 1), "Preços");
    const std::vector<std::string> first = {"Série", "A-1", "Açaí & pão"};
    EXPECT_EQ(ViewColumn(wb, 0, 0), first);
    EXPECT_EQ(ViewColumn(wb, 0, 1).front(), "Nº Nota Fiscal");
    EXPECT_EQ(ViewColumn(wb, 0, 2).front(), "Emissão");
    EXPECT_EQ(TypedColumn(wb, 0, 0, 1), first);
    // Degree 4 has to give the same texts in the same order as degree 1 above.
    EXPECT_EQ(TypedColumn(wb, 0, 0, 4), first);
    EXPECT_EQ(ArrowColumn(wb, 0, 0), first);
    EXPECT_EQ(ViewColumn(wb, 1, 0), std::vector<std::string>{"Preço unitário"});
  });
}

TEST(EncodedPartsTest, Windows1252SharedStrings) {
  ForEachOpen("npm_cp1252_sst.xlsx", [](uint64_t wb) {
    // The euro sign, the curly quotes and the dash sit at 80, 93, 94 and 97 in Windows-1252, where
    // Latin-1 has control characters, so they tell the two decoders apart. "Série" is expected
    // twice because the result has one text per row, not per distinct string.
    const std::vector<std::string> want = {"Série", "Preço €", "Série", "“aspas” — ok"};
    EXPECT_EQ(ViewColumn(wb, 0, 0), want);
    EXPECT_EQ(TypedColumn(wb, 0, 0, 1), want);
    EXPECT_EQ(TypedColumn(wb, 0, 0, 4), want);
    EXPECT_EQ(ArrowColumn(wb, 0, 0), want);
  });
}

TEST(EncodedPartsTest, Utf16Parts) {
  ForEachOpen("openpyxl_utf16_parts.xlsx", [](uint64_t wb) {
    EXPECT_EQ(SheetName(wb, 0), "Data");
    const std::vector<std::string> want = {"name", "alpha", "beta & co"};
    EXPECT_EQ(ViewColumn(wb, 0, 0), want);
    EXPECT_EQ(TypedColumn(wb, 0, 0, 4), want);
    EXPECT_EQ(ArrowColumn(wb, 0, 0), want);
  });
  ForEachOpen("openpyxl_utf16_workbook.xlsx", [](uint64_t wb) {
    EXPECT_EQ(SheetName(wb, 1), "Hidden");
    EXPECT_EQ(ViewColumn(wb, 1, 1), std::vector<std::string>{"kept"});
  });
}

// A workbook part declared in an encoding the library cannot read fails to
// open with -5, naming the part and the encoding.
TEST(EncodedPartsTest, UnreadableDeclaredEncodingFails) {
  const std::string path = kXlsx + "refused/openpyxl_cp1251_workbook.xlsx";
  const std::vector<uint8_t> memory = ReadFile(path);
  uint64_t wb = 0;
  const std::string want =
      "The part 'xl/workbook.xml' is encoded as windows-1251, which this library does not read beyond ASCII.";
  EXPECT_EQ(tb_open_file(path.data(), static_cast<int32_t>(path.size()), TB_FORMAT_AUTO, nullptr, &wb), -5);
  EXPECT_EQ(LastError(), want);
  EXPECT_EQ(tb_open_memory(memory.data(), static_cast<int32_t>(memory.size()), TB_FORMAT_XLSX, nullptr, &wb), -5);
  EXPECT_EQ(LastError(), want);
  // One variable serves both calls, so this shows that neither failure stored a handle.
  EXPECT_EQ(wb, 0u);
}

}  // namespace
