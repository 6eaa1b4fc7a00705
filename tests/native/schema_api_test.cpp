// tb_infer_schema and tb_free_schema as a C caller uses them: files of other
// producers give their expected types, the checks come in their order with
// their messages, and the result's memory is freed exactly.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/io/errors.h"
#include "native/column_spec.h"
#include "tabulo/tabulo.h"
#include "tests/core/reader/xlsx/golden_json.h"

namespace tabulo::native {
namespace {

using testing::Json;

// Ends with a slash, so file names are appended directly.
const std::string kTyped = std::string(TABULO_TEST_DATA_DIR) + "/typed/";

// Copies the message by its length, so the caller can keep it across later API calls. A null
// pointer reads as an empty message.
std::string LastError() {
  int32_t n = 0;
  const char* p = tb_last_error_ptr(&n);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
}

// Binary mode keeps line ends and bytes as stored. A file that cannot be opened gives an empty
// string.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A failed open is reported but does not stop the test, and the handle is returned either way. The
// caller closes it with tb_close.
uint64_t OpenFile(const std::string& path, int32_t format) {
  uint64_t wb = 0;
  EXPECT_EQ(tb_open_file(path.data(), static_cast<int32_t>(path.size()), format, nullptr, &wb), TB_OK)
      << LastError();
  return wb;
}

uint64_t OpenCsvText(std::string_view text) {
  // An empty string_view may have a null data pointer, so empty text is passed as a real address
  // with length 0.
  static const uint8_t kNothing = 0;
  uint64_t wb = 0;
  const auto* data = text.empty() ? &kNothing : reinterpret_cast<const uint8_t*>(text.data());
  EXPECT_EQ(tb_open_memory(data, static_cast<int32_t>(text.size()), TB_FORMAT_CSV, nullptr, &wb), TB_OK)
      << LastError();
  return wb;
}

// The code is the name's position in the list, so "DateColumn" gives 4. The order must stay that
// of the type codes in the C API.
int32_t TypeCode(const std::string& name) {
  static const char* const kNames[] = {"StringColumn", "Int64Column",  "Float64Column",  "BoolColumn",
                                       "DateColumn",   "TimeColumn", "TimestampColumn"};
  for (int32_t i = 0; i < 7; ++i) {
    if (name == kNames[i]) return i;
  }
  ADD_FAILURE() << "unknown type " << name;
  return -1;
}

// infer.json maps each file to its flag settings, and each setting to a list of columns. A column
// is an array of index, name, type name and nullable, in that order.
TEST(SchemaApiTest, ProducersFilesGiveTheirTypes) {
  const Json expected = Json::Parse(ReadText(kTyped + "infer.json"));
  for (const auto& [file, by_flag] : expected.object) {
    // CSV files are opened with their format named; the others leave it to detection.
    const int32_t format = file.ends_with(".csv") ? TB_FORMAT_CSV : TB_FORMAT_AUTO;
    const uint64_t wb = OpenFile(kTyped + file, format);
    for (const auto& [flag_name, columns] : by_flag.object) {
      SCOPED_TRACE(file + " " + flag_name);
      // Only the name "classified" turns text classification on; another name runs with no flags.
      const uint32_t flags = flag_name == "classified" ? TB_INFER_CLASSIFY_TEXT : 0;
      tb_schema schema{};
      ASSERT_EQ(tb_infer_schema(wb, 0, 1, 1000, flags, &schema), TB_OK) << LastError();
      // Must stop the test on a mismatch, because the loop below uses the schema's count to index
      // the expected columns.
      ASSERT_EQ(static_cast<size_t>(schema.count), columns.size());
      for (int32_t i = 0; i < schema.count; ++i) {
        const tb_column_spec& spec = schema.columns[i];
        const Json& want = columns[static_cast<size_t>(i)];
        SCOPED_TRACE(want[1].string);
        EXPECT_EQ(spec.index, static_cast<int32_t>(want[0].number));
        // Stops before names[0] is read, so every column in these files must have a header name.
        ASSERT_EQ(spec.name_count, 1);
        EXPECT_EQ(std::string(spec.names[0], static_cast<size_t>(spec.name_lens[0])), want[1].string);
        EXPECT_EQ(spec.type, TypeCode(want[2].string));
        EXPECT_EQ(spec.nullable, want[3].boolean ? 1 : 0);
      }
      // Each flag setting gets a schema of its own, so it is freed inside the loop. Freeing also
      // resets the struct, which the next two lines check.
      tb_free_schema(&schema);
      EXPECT_EQ(schema.columns, nullptr);
      EXPECT_EQ(schema.count, 0);
    }
    EXPECT_EQ(tb_close(wb), TB_OK);
  }
}

// Several cases carry two faults at once, and the expected message shows which check runs first:
// workbook handle, flags, header_row, sample_size, then sheet. Moving a check in the API changes
// which message these calls give.
TEST(SchemaApiTest, ChecksInOrderWithTheirMessages) {
  const uint64_t wb = OpenCsvText("a,b\n1,2\n");
  constexpr uint64_t kUnknown = 0;
  // The flags message prints the whole value, not only the unknown bits: 0xABCDEF01 keeps its last
  // 1, although bit 0 alone is accepted. An empty message is expected both for an unknown handle
  // and for success.
  struct Case {
    const char* name;
    uint64_t workbook;
    int32_t sheet, header_row, sample_size;
    uint32_t flags;
    int32_t status;
    const char* message;
  } cases[] = {
      {"unknown workbook before bad flags", kUnknown, 0, -1, 0, 2, TB_UNKNOWN_HANDLE, ""},
      {"flags 2", wb, 0, 1, 10, 2, TB_INVALID_ARGUMENT, "flags has unknown bits: 0x2."},
      {"flags 6", wb, 0, 1, 10, 6, TB_INVALID_ARGUMENT, "flags has unknown bits: 0x6."},
      {"top bit", wb, 0, 1, 10, 0x80000000u, TB_INVALID_ARGUMENT, "flags has unknown bits: 0x80000000."},
      {"upper-case hex of the whole value", wb, 0, 1, 10, 0xABCDEF01u, TB_INVALID_ARGUMENT,
       "flags has unknown bits: 0xABCDEF01."},
      {"flags before header_row", wb, 0, -1, 10, 2, TB_INVALID_ARGUMENT, "flags has unknown bits: 0x2."},
      {"header_row", wb, 0, -1, 10, 1, TB_INVALID_ARGUMENT,
       "header_row must be 0 (no header) or a positive row number; got -1."},
      {"header_row before sample_size", wb, 0, -1, 0, 0, TB_INVALID_ARGUMENT,
       "header_row must be 0 (no header) or a positive row number; got -1."},
      {"sample_size 0", wb, 0, 0, 0, 0, TB_INVALID_ARGUMENT, "sample_size must be positive; got 0."},
      {"sample_size before sheet", wb, -1, 0, -5, 0, TB_INVALID_ARGUMENT,
       "sample_size must be positive; got -5."},
      {"negative sheet", wb, -1, 0, 10, 0, TB_INVALID_ARGUMENT, "sheet must be a zero-based index; got -1."},
      {"sheet past the last", wb, 1, 0, 10, 0, TB_ERROR,
       "Specified argument was out of the range of valid values. (Parameter 'index')"},
      {"header row past the end", wb, 0, 3, 10, 0, TB_INVALID_ARGUMENT,
       "sheet has fewer than 3 row(s); cannot resolve header_row."},
      {"flags 1 is accepted", wb, 0, 1, 10, 1, TB_OK, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The struct starts with a false pointer and count, so a failing call has to clear it. If it
    // did not, the checks below would fail and tb_free_schema would be handed address 8.
    tb_schema schema{reinterpret_cast<tb_column_spec*>(8), 77, 0};
    ASSERT_EQ(tb_infer_schema(c.workbook, c.sheet, c.header_row, c.sample_size, c.flags, &schema),
              c.status);
    EXPECT_EQ(LastError(), c.message);
    if (c.status != TB_OK) {
      EXPECT_EQ(schema.columns, nullptr);
      EXPECT_EQ(schema.count, 0);
    }
    // Runs after failures as well: a caller may free the schema whatever the status was.
    tb_free_schema(&schema);
  }
  // The other arguments are valid here, so the null out pointer is the only fault.
  EXPECT_EQ(tb_infer_schema(wb, 0, 0, 1, 0, nullptr), TB_INVALID_ARGUMENT);
  EXPECT_EQ(LastError(), "out must not be NULL.");
  EXPECT_EQ(tb_close(wb), TB_OK);
}

// Goes from an empty sheet to missing header names, then to inference without a header, and last
// to inference beside an open cursor. The same schema variable is used throughout, so it is freed
// before it is filled again.
TEST(SchemaApiTest, EmptySheetAndNames) {
  const uint64_t empty = OpenCsvText("");
  tb_schema schema{};
  // With header_row 0 an empty sheet is no error: it has no columns, and the array pointer stays
  // null.
  ASSERT_EQ(tb_infer_schema(empty, 0, 0, 10, 0, &schema), TB_OK) << LastError();
  EXPECT_EQ(schema.columns, nullptr);
  EXPECT_EQ(schema.count, 0);
  tb_free_schema(&schema);
  EXPECT_EQ(schema.columns, nullptr);
  // The same sheet fails with header_row 1, because there is no first row to take names from.
  EXPECT_EQ(tb_infer_schema(empty, 0, 1, 10, 0, &schema), TB_INVALID_ARGUMENT);
  EXPECT_EQ(LastError(), "sheet has fewer than 1 row(s); cannot resolve header_row.");
  EXPECT_EQ(tb_close(empty), TB_OK);

  // The header has three cells, the middle one empty, and the data row has only two. The third
  // column therefore comes from the header alone.
  const uint64_t wb = OpenCsvText("Id,,x\n1,2\n");
  ASSERT_EQ(tb_infer_schema(wb, 0, 1, 10, 1, &schema), TB_OK) << LastError();
  ASSERT_EQ(schema.count, 3);
  ASSERT_EQ(schema.columns[0].name_count, 1);
  EXPECT_EQ(schema.columns[0].name_lens[0], 2);
  // Compared over the length just checked, so this does not depend on a terminator.
  EXPECT_EQ(std::memcmp(schema.columns[0].names[0], "Id", 2), 0);
  EXPECT_EQ(schema.columns[1].name_count, 0) << "an empty header cell gives no name";
  EXPECT_EQ(schema.columns[1].names, nullptr);
  // The only data row ends before this column, and a missing cell makes the column nullable.
  EXPECT_EQ(schema.columns[2].nullable, 1);
  tb_free_schema(&schema);

  // Without a header row, the first row is data and no column has a name.
  ASSERT_EQ(tb_infer_schema(wb, 0, 0, 10, 0, &schema), TB_OK);
  // The count is still 3, now taken from the first row as data.
  ASSERT_EQ(schema.count, 3);
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(schema.columns[i].name_count, 0);
    EXPECT_EQ(schema.columns[i].names, nullptr);
    EXPECT_EQ(schema.columns[i].name_lens, nullptr);
    EXPECT_EQ(schema.columns[i].index, i);
  }
  tb_free_schema(&schema);

  // A row cursor open on the workbook is not disturbed by inference.
  uint64_t cursor = 0;
  // The cursor is opened before inference and read after it. Had the two shared a position, the
  // first row returned below would not be the one with "Id".
  ASSERT_EQ(tb_rows_open(wb, 0, &cursor), TB_OK);
  ASSERT_EQ(tb_infer_schema(wb, 0, 1, 10, 0, &schema), TB_OK);
  tb_free_schema(&schema);
  NativeRow row{};
  ASSERT_EQ(tb_rows_next_view(cursor, &row), TB_OK);
  ASSERT_EQ(row.cell_count, 3);
  // The cursor knows nothing of headers, so the header row comes back as ordinary cells.
  EXPECT_STREQ(row.cells[0].text, "Id");
  EXPECT_EQ(tb_rows_close(cursor), TB_OK);
  EXPECT_EQ(tb_close(wb), TB_OK);
}

// The two unknown handles give a status only. The sample size of 0 is what leaves a message, and
// that message must outlast both frees.
TEST(SchemaApiTest, FreeSchemaIgnoresNullAndKeepsTheLastError) {
  tb_free_schema(nullptr);
  tb_schema schema{};
  ASSERT_EQ(tb_infer_schema(0, 0, 0, 1, 0, &schema), TB_UNKNOWN_HANDLE);
  ASSERT_EQ(tb_infer_schema(1u << 30, 0, 0, 1, 0, &schema), TB_UNKNOWN_HANDLE);
  const uint64_t wb = OpenCsvText("a\n");
  ASSERT_EQ(tb_infer_schema(wb, 0, 0, 0, 0, &schema), TB_INVALID_ARGUMENT);
  // A copy, so that it can be compared with the message as it stands after the frees.
  const std::string message = LastError();
  ASSERT_FALSE(message.empty());
  tb_free_schema(&schema);
  // A second free of the same struct must do nothing, since its pointer is already null.
  tb_free_schema(&schema);
  EXPECT_EQ(LastError(), message);
  EXPECT_EQ(tb_close(wb), TB_OK);
}

// An allocator that refuses its n-th call, for the clean-up paths.
int g_calls = 0;
// The counter is raised before the comparison, so the first call is number 1 and a value of 0
// refuses nothing.
int g_refuse_at = 0;
// Blocks come from malloc because the test passes the finished schema to tb_free_schema. A refused
// call is counted too.
void* Refusing(size_t size) {
  if (++g_calls == g_refuse_at) return nullptr;
  return std::malloc(size);
}

// The four columns cover a plain name, no name, an empty name, and a non-ASCII name at an index
// that is not its position. A first run counts the allocations, then one run for each of them
// makes that allocation fail.
TEST(SchemaApiTest, SchemaToNativeLayoutAndPartialFailures) {
  const std::vector<ExcelColumnSchema> columns = {
      {0, "Id", ExcelColumnType::kInt64Column, false},
      {1, std::nullopt, ExcelColumnType::kStringColumn, true},
      {2, "", ExcelColumnType::kDateColumn, false},
      {5, "na\xC3\xAFve", ExcelColumnType::kTimestampColumn, true},
  };
  g_calls = 0;
  g_refuse_at = 0;
  tb_schema schema = ReaderApi::SchemaToNative(columns, &Refusing);
  // Saved now because the loop below sets the counter back to zero.
  const int total = g_calls;
  // Ten calls: one for the array of specs and three for each of the columns 0, 2 and 5. The empty
  // name counts as a name; the nullopt one allocates nothing.
  EXPECT_EQ(total, 1 + 3 * 3) << "the specs, then three blocks per named column";
  ASSERT_EQ(schema.count, 4);
  const tb_column_spec* s = schema.columns;
  EXPECT_EQ(s[0].name_count, 1);
  EXPECT_EQ(s[0].name_lens[0], 2);
  EXPECT_EQ(s[1].name_count, 0);
  EXPECT_EQ(s[1].names, nullptr);
  EXPECT_EQ(s[1].nullable, 1);
  EXPECT_EQ(s[2].name_count, 1) << "an empty name still has its entry";
  EXPECT_EQ(s[2].name_lens[0], 0);
  // Length 0 still needs a real pointer, which tells an empty name from a missing one.
  EXPECT_NE(s[2].names[0], nullptr);
  EXPECT_EQ(s[3].index, 5);
  EXPECT_EQ(s[3].type, TB_COLUMN_TIMESTAMP);
  // Lengths count UTF-8 bytes: this name has five letters and a length of 6.
  EXPECT_EQ(std::string(s[3].names[0], static_cast<size_t>(s[3].name_lens[0])), "na\xC3\xAFve");
  tb_free_schema(&schema);
  EXPECT_EQ(schema.columns, nullptr);
  EXPECT_EQ(schema.count, 0);

  // Every refused allocation frees what was built (ASan reports a leak or a
  // double free otherwise).
  for (int refuse = 1; refuse <= total; ++refuse) {
    SCOPED_TRACE(refuse);
    g_calls = 0;
    g_refuse_at = refuse;
    EXPECT_THROW((void)ReaderApi::SchemaToNative(columns, &Refusing), std::bad_alloc);
  }
  // No columns give a null array, as for the empty sheet above.
  EXPECT_EQ(ReaderApi::SchemaToNative({}).columns, nullptr);
}

// Names are checked for count, pointers and length, while type and index pass through unchanged. A
// refused conversion reports false and leaves the output empty.
TEST(ColumnSpecTest, ConvertColumnSpecs) {
  // The longest length accepted; too_long below is one byte more. The 32 entries all point to this
  // one string, so it must outlive the cases.
  const std::string long_name(131068, 'n');
  std::vector<const char*> many_names(32, long_name.data());
  std::vector<int32_t> many_lens(32, 131068);
  const char* one_name[] = {"Price"};
  const int32_t one_len[] = {5};
  const char* null_name[] = {nullptr};
  const int32_t zero_len[] = {0};
  const int32_t too_long[] = {131069};
  const int32_t negative[] = {-1};
  // The literal is split because a hex escape takes every hex digit that follows, and the b would
  // become part of it.
  const char* bad_utf8[] = {"a\xFF" "b"};
  const int32_t bad_len[] = {3};

  struct Case {
    const char* name;
    tb_column_spec spec;
    bool ok;
  } cases[] = {
      {"no names", {nullptr, nullptr, 0, 4, 1, 0}, true},
      {"one name", {one_name, one_len, 1, 0, 2, 7}, true},
      {"32 names of the longest length", {many_names.data(), many_lens.data(), 32, 0, 0, 0}, true},
      {"33 names", {many_names.data(), many_lens.data(), 33, 0, 0, 0}, false},
      {"negative count", {nullptr, nullptr, -1, 0, 0, 0}, false},
      {"names NULL", {nullptr, one_len, 1, 0, 0, 0}, false},
      {"name_lens NULL", {one_name, nullptr, 1, 0, 0, 0}, false},
      {"a name too long", {one_name, too_long, 1, 0, 0, 0}, false},
      {"a negative length", {one_name, negative, 1, 0, 0, 0}, false},
      {"type and index unchecked", {nullptr, nullptr, 0, -9, 99, 0}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with one element, so a refused conversion has to empty the vector and cannot just
    // leave it alone.
    std::vector<NativeColumnSpec> out(1);
    ASSERT_EQ(Exports::ConvertColumnSpecs(&c.spec, 1, out), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(out.empty());
      continue;
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].Names.size(), static_cast<size_t>(c.spec.name_count));
    EXPECT_EQ(out[0].Index, c.spec.index);
    EXPECT_EQ(out[0].Type, c.spec.type);
    // Any nonzero nullable becomes true.
    EXPECT_EQ(out[0].Nullable, c.spec.nullable != 0);
  }

  // The first bad spec stops the conversion, and nothing is returned.
  const tb_column_spec two[] = {{one_name, one_len, 1, 0, 0, 0}, {nullptr, nullptr, 33, 0, 0, 0}};
  std::vector<NativeColumnSpec> out;
  EXPECT_FALSE(Exports::ConvertColumnSpecs(two, 2, out));
  EXPECT_TRUE(out.empty());
  // The same array passes with a count of 1, since the bad second spec is then not read.
  ASSERT_TRUE(Exports::ConvertColumnSpecs(two, 1, out));
  EXPECT_EQ(out.at(0).Names.at(0), "Price");

  const tb_column_spec invalid{bad_utf8, bad_len, 1, 0, 0, 0};
  ASSERT_TRUE(Exports::ConvertColumnSpecs(&invalid, 1, out));
  // The byte 0xFF is not valid UTF-8. It is replaced by U+FFFD, the three bytes EF BF BD, and the
  // conversion still succeeds.
  EXPECT_EQ(out.at(0).Names.at(0), "a\xEF\xBF\xBD" "b");

  // A NULL name pointer is an argument-null failure, even for length 0.
  const tb_column_spec null_spec{null_name, zero_len, 1, 0, 0, 0};
  // Unlike the bad specs above, this case throws instead of returning false. The message names the
  // position of both the spec and the name.
  try {
    (void)Exports::ConvertColumnSpecs(&null_spec, 1, out);
    FAIL() << "no failure";
  } catch (const ArgumentNullError& e) {
    EXPECT_EQ(e.Message(), "Value cannot be null. (Parameter 'specs[0].names[0]')");
  }
}

}  // namespace
}  // namespace tabulo::native
