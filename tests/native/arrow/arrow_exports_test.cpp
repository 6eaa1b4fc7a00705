// tb_parse_arrow and tb_parse_arrow_stream over CSV workbooks: values per
// type against the typed table of the same sheet, argument failures and
// their outputs, and the stream's batches, end and sticky failure.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tabulo/tabulo.h"

namespace {

// The text is copied by pointer and length, so the returned string stays usable after later calls,
// and a null pointer yields an empty string.
std::string LastError() {
  int32_t n = 0;
  const char* p = tb_last_error_ptr(&n);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
}

// The workbook keeps reading from `text`, which must outlive it.
uint64_t OpenCsv(const std::string& text) {
  // gtest's ASSERT macros need a void function, so a failed open is only recorded by EXPECT here
  // and the handle goes back to the caller regardless.
  uint64_t wb = 0;
  EXPECT_EQ(tb_open_memory(reinterpret_cast<const uint8_t*>(text.data()),
                           static_cast<int32_t>(text.size()), TB_FORMAT_CSV, nullptr, &wb),
            TB_OK)
      << LastError();
  return wb;
}

// Owns everything its tb_column_spec entries point at: each entry refers into ptrs and lens, and
// ptrs refers into names. An object must therefore outlive the calls that use its specs, and a
// copy would still point into the original's vectors.
struct Specs {
  std::vector<std::string> names;
  std::vector<const char*> ptrs;
  std::vector<int32_t> lens;
  std::vector<tb_column_spec> specs;
  Specs(std::vector<std::pair<std::string, int32_t>> cols, bool nullable) {
    names.reserve(cols.size());
    for (auto& c : cols) names.push_back(c.first);
    // The pointers are taken only after names is complete, because growing the vector would move
    // the strings, and short strings may keep their characters inside the object itself.
    for (auto& n : names) {
      ptrs.push_back(n.data());
      lens.push_back(static_cast<int32_t>(n.size()));
    }
    // ptrs and lens must have their final size before this loop stores addresses of their
    // elements; a later push_back could reallocate them and leave the specs dangling.
    for (size_t i = 0; i < cols.size(); ++i) {
      specs.push_back(tb_column_spec{&ptrs[i], &lens[i], 1, 0, cols[i].second, nullable ? 1 : 0});
    }
  }
  int32_t count() const { return static_cast<int32_t>(specs.size()); }
};

bool IsZero(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// Row two holds no convertible value in i, f, d, t and ts: f has the text x and the others are
// empty. Column b is filled in all three rows, so the data covers columns with and without nulls.
const std::string kAllTypes =
    "s,i,f,b,d,t,ts\n"
    "ab,1,0.5,true,1970-01-02,00:00:01,1970-01-01T00:00:01\n"
    ",,x,0,,,\n"
    "c,-3,2,1,1969-12-31,12:00:00,2024-01-01T10:00:00+02:00\n";

// The order follows the header of kAllTypes, and the format and width tables in the first test use
// the same positions. The columns are nullable, so the gaps in row two become nulls instead of
// failing the parse.
const Specs kAllSpecs({{"s", TB_COLUMN_STRING},
                       {"i", TB_COLUMN_INT64},
                       {"f", TB_COLUMN_FLOAT64},
                       {"b", TB_COLUMN_BOOL},
                       {"d", TB_COLUMN_DATE},
                       {"t", TB_COLUMN_TIME},
                       {"ts", TB_COLUMN_TIMESTAMP}},
                      true);

// Both parses read the same sheet with the same specs, so the typed table serves as the reference
// for the Arrow buffers.
TEST(ArrowExportsTest, EveryTypeMatchesTheTypedTable) {
  const uint64_t wb = OpenCsv(kAllTypes);
  tb_table table{};
  ASSERT_EQ(tb_parse_typed(wb, 0, kAllSpecs.specs.data(), kAllSpecs.count(), 1, 1, &table), TB_OK)
      << LastError();
  ArrowArray array;
  ArrowSchema schema;
  ASSERT_EQ(tb_parse_arrow(wb, 0, kAllSpecs.specs.data(), kAllSpecs.count(), 1, 1, &array, &schema),
            TB_OK)
      << LastError();
  ASSERT_EQ(array.length, 3);
  ASSERT_EQ(array.n_children, 7);
  ASSERT_EQ(schema.n_children, 7);
  // Both tables are indexed by column. A width is the bytes per value in the plain memory
  // comparison; the string and bool columns take their own branches, so their widths are not used.
  const char* const formats[] = {"u", "l", "g", "b", "tdD", "ttu", "tsu:"};
  const size_t widths[] = {4, 8, 8, 0, 4, 8, 8};
  for (int j = 0; j < 7; ++j) {
    SCOPED_TRACE(formats[j]);
    const NativeColumn& col = table.columns[j];
    const ArrowArray& child = *array.children[j];
    EXPECT_STREQ(schema.children[j]->format, formats[j]);
    EXPECT_STREQ(schema.children[j]->name, kAllSpecs.names[j].c_str());
    EXPECT_EQ(schema.children[j]->flags, ARROW_FLAG_NULLABLE);
    EXPECT_EQ(child.length, col.length);
    // A column without a validity bitmap has no nulls, and the Arrow child must then leave out its
    // bitmap too and report a null count of zero.
    if (col.validity == nullptr) {
      EXPECT_EQ(child.buffers[0], nullptr);
      EXPECT_EQ(child.null_count, 0);
    } else {
      ASSERT_NE(child.buffers[0], nullptr);
      // Only the three lowest bits belong to rows, so the mask 7 drops the padding bits, whose
      // content is not compared. A null in row two gives 101 in binary, which is 5.
      EXPECT_EQ(*static_cast<const uint8_t*>(child.buffers[0]) & 7, col.validity[0] & 7);
      EXPECT_EQ(child.null_count, 1);
    }
    if (j == 0) {
      // Three strings need four 32-bit offsets, hence 16 bytes. With ab, nothing and c the offsets
      // are 0, 2, 2, 3, and the characters lie together as abc.
      EXPECT_EQ(std::memcmp(child.buffers[1], col.values, 16), 0);
      EXPECT_EQ(std::memcmp(child.buffers[2], "abc", 3), 0);
    } else if (j == 3) {
      // Arrow packs booleans into bits, lowest bit first, so true, 0, 1 becomes 101 in binary, or
      // 0x05. The whole byte is compared, so the unused upper bits must be zero.
      EXPECT_EQ(*static_cast<const uint8_t*>(child.buffers[1]), 0x05);
    } else {
      // The comparison covers all three slots, the null one included, so both outputs must hold
      // the same filler there. For an int64 column that is 24 bytes.
      EXPECT_EQ(std::memcmp(child.buffers[1], col.values, 3 * widths[j]), 0);
    }
  }
  // The zone offset was converted: 08:00 UTC.
  EXPECT_EQ(static_cast<const int64_t*>(array.children[6]->buffers[1])[2], 1704096000000000LL);
  array.release(&array);
  schema.release(&schema);
  tb_free_table(&table);
  tb_close(wb);
}

TEST(ArrowExportsTest, HeaderOnlySheetGivesEmptyValidArrays) {
  const std::string text = "s,i,f,b,d,t,ts\n";
  const uint64_t wb = OpenCsv(text);
  ArrowArray array;
  ArrowSchema schema;
  ASSERT_EQ(tb_parse_arrow(wb, 0, kAllSpecs.specs.data(), kAllSpecs.count(), 1, 1, &array, &schema),
            TB_OK)
      << LastError();
  EXPECT_EQ(array.length, 0);
  for (int j = 0; j < 7; ++j) {
    const ArrowArray& child = *array.children[j];
    EXPECT_EQ(child.length, 0);
    EXPECT_EQ(child.null_count, 0);
    // Even with no rows the value buffer must exist. A string column has two of them, the offsets
    // in buffer 1 and the characters in buffer 2.
    EXPECT_NE(child.buffers[1], nullptr);
    if (j == 0) {
      EXPECT_NE(child.buffers[2], nullptr);
    }
  }
  schema.release(&schema);  // either order
  array.release(&array);
  tb_close(wb);
}

TEST(ArrowExportsTest, ArgumentAndParseFailuresLeaveTheOutputsAsDocumented) {
  const uint64_t wb = OpenCsv(kAllTypes);
  ArrowArray array;
  ArrowSchema schema;
  // Filling with a non-zero pattern lets the checks tell an output that was left alone from one
  // that was zeroed.
  const auto poison = [&] {
    std::memset(&array, 0xAB, sizeof array);
    std::memset(&schema, 0xAB, sizeof schema);
  };
  // Bare checks: untouched.
  poison();
  // The three calls share one poisoning, since none of them may write to either output.
  EXPECT_EQ(tb_parse_arrow(wb, 0, nullptr, 1, 1, 1, &array, &schema), TB_INVALID_ARGUMENT);
  EXPECT_EQ(tb_parse_arrow(wb, 0, kAllSpecs.specs.data(), 0, 1, 1, &array, &schema),
            TB_INVALID_ARGUMENT);
  EXPECT_EQ(tb_parse_arrow(wb, 0, kAllSpecs.specs.data(), 1, 1, 1, nullptr, &schema),
            TB_INVALID_ARGUMENT);
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&array)[0], 0xAB);
  // ArrowSchema takes 72 bytes on a 64-bit platform, so index 71 is its last byte.
  EXPECT_EQ(reinterpret_cast<uint8_t*>(&schema)[71], 0xAB);

  // The copy still points at the single name of the first spec, so the count of 33 has to be
  // rejected before that many names are read.
  tb_column_spec bad = kAllSpecs.specs[0];
  bad.name_count = 33;
  struct Case {
    const char* name;
    uint64_t workbook;
    const tb_column_spec* specs;
    int32_t count;
    int32_t expected;
    const char* message;
  } const cases[] = {
      {"malformed spec", wb, &bad, 1, TB_INVALID_ARGUMENT, "specs[0].name_count must be 0 to 32; got 33."},
      {"unknown workbook", 987654321, kAllSpecs.specs.data(), 1, TB_UNKNOWN_HANDLE, ""},
      {"not nullable", wb, nullptr, 7, TB_ERROR,
       "column 1 (\"i\") has a value that failed to convert and is not nullable."},
  };
  // The same seven columns, but not nullable. The case with null specs uses this table; its first
  // failure is the empty i cell in row two, which is why the message names column 1.
  const Specs strict({{"s", TB_COLUMN_STRING}, {"i", TB_COLUMN_INT64}, {"f", TB_COLUMN_FLOAT64},
                      {"b", TB_COLUMN_BOOL}, {"d", TB_COLUMN_DATE}, {"t", TB_COLUMN_TIME},
                      {"ts", TB_COLUMN_TIMESTAMP}},
                     false);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    poison();
    const tb_column_spec* specs = c.specs != nullptr ? c.specs : strict.specs.data();
    EXPECT_EQ(tb_parse_arrow(c.workbook, 0, specs, c.count, 1, 1, &array, &schema), c.expected);
    // Unlike the bare checks above, these failures zero both outputs, which leaves the release
    // callbacks null so that a caller has nothing to release.
    EXPECT_TRUE(IsZero(&array, sizeof array));
    EXPECT_TRUE(IsZero(&schema, sizeof schema));
    EXPECT_EQ(LastError(), c.message);
  }
  tb_close(wb);
}

// bad_row counts data rows from zero, and the default of -1 matches none. Rows(3, 1) gives the
// header n followed by 0, x and 2.
std::string Rows(int n, int bad_row = -1) {
  std::string text = "n\n";
  for (int i = 0; i < n; ++i) text += (i == bad_row ? std::string("x") : std::to_string(i)) + "\n";
  return text;
}

// Not nullable, so a cell that fails to convert fails the batch instead of turning into a null,
// and the schema flags are 0.
const Specs kN({{"n", TB_COLUMN_INT64}}, false);

TEST(ArrowExportsTest, StreamBatchesOfMaxRowsThenTheEndForever) {
  const std::string text = Rows(2500);
  const uint64_t wb = OpenCsv(text);
  ArrowArrayStream stream;
  ASSERT_EQ(tb_parse_arrow_stream(wb, 0, kN.specs.data(), 1, 1, 1000, &stream), TB_OK) << LastError();
  tb_close(wb);  // the stream keeps what it reads
  ArrowSchema schema{};
  ASSERT_EQ(stream.get_schema(&stream, &schema), 0);
  EXPECT_STREQ(schema.children[0]->name, "n");
  EXPECT_EQ(schema.children[0]->flags, 0);
  schema.release(&schema);
  // The counter runs on across batches, so a lost, repeated or reordered row at a batch border
  // shows up: the second batch has to start at 1000.
  int64_t next_value = 0;
  for (int64_t expected : {1000, 1000, 500}) {
    ArrowArray a;
    ASSERT_EQ(stream.get_next(&stream, &a), 0) << stream.get_last_error(&stream);
    ASSERT_EQ(a.length, expected);
    const auto* v = static_cast<const int64_t*>(a.children[0]->buffers[1]);
    for (int64_t i = 0; i < expected; ++i) ASSERT_EQ(v[i], next_value++);
    a.release(&a);
  }
  // The end is a successful call that zeroes the output, so its release callback is null. Asking
  // twice shows that the end repeats.
  for (int i = 0; i < 2; ++i) {
    ArrowArray end;
    std::memset(&end, 0xAB, sizeof end);
    ASSERT_EQ(stream.get_next(&stream, &end), 0);
    EXPECT_TRUE(IsZero(&end, sizeof end));
  }
  stream.release(&stream);
  EXPECT_EQ(stream.release, nullptr);
}

TEST(ArrowExportsTest, StreamOfAHeaderOnlySheetEndsAtOnce) {
  const std::string text = "n\n";
  const uint64_t wb = OpenCsv(text);
  ArrowArrayStream stream;
  ASSERT_EQ(tb_parse_arrow_stream(wb, 0, kN.specs.data(), 1, 1, 1000, &stream), TB_OK) << LastError();
  ArrowArray end;
  ASSERT_EQ(stream.get_next(&stream, &end), 0);
  EXPECT_TRUE(IsZero(&end, sizeof end));
  stream.release(&stream);
  tb_close(wb);
}

TEST(ArrowExportsTest, StreamFailureInTheSecondBatchIsStickyAndTheFirstArrayLives) {
  // Row 1500 falls into the second batch, rows 1000 to 1999, so the first batch converts
  // completely before the failure.
  const std::string text = Rows(2500, 1500);
  const uint64_t wb = OpenCsv(text);
  ArrowArrayStream stream;
  ASSERT_EQ(tb_parse_arrow_stream(wb, 0, kN.specs.data(), 1, 1, 1000, &stream), TB_OK);
  EXPECT_EQ(stream.get_next(&stream, nullptr), 5);  // reads nothing
  ArrowArray first;
  ASSERT_EQ(stream.get_next(&stream, &first), 0);
  EXPECT_EQ(first.length, 1000);
  const std::string message =
      "column 0 (\"n\") has a value that failed to convert and is not nullable.";
  // The rows from 2000 on are good, yet the stream does not skip ahead to them: each further call
  // repeats the same code and message.
  for (int i = 0; i < 3; ++i) {
    ArrowArray a;
    EXPECT_EQ(stream.get_next(&stream, &a), 5);
    EXPECT_TRUE(IsZero(&a, sizeof a));
    ASSERT_NE(stream.get_last_error(&stream), nullptr);
    EXPECT_EQ(stream.get_last_error(&stream), message);
  }
  stream.release(&stream);
  ArrowArray dead;
  EXPECT_EQ(stream.get_next(&stream, &dead), 5);
  EXPECT_EQ(stream.get_last_error(&stream), nullptr);
  // The first batch owns its buffers, so its last value is still readable after the stream has
  // failed and been released.
  EXPECT_EQ(static_cast<const int64_t*>(first.children[0]->buffers[1])[999], 999);
  first.release(&first);
  tb_close(wb);
}

TEST(ArrowExportsTest, StreamArgumentFailures) {
  const std::string text = Rows(3);
  const uint64_t wb = OpenCsv(text);
  // The null output is tested apart from the table, whose loop needs a stream struct to inspect.
  EXPECT_EQ(tb_parse_arrow_stream(wb, 0, kN.specs.data(), 1, 1, 10, nullptr), TB_INVALID_ARGUMENT);
  // The case table keeps a raw pointer into this object, so it has to live as long as the cases.
  const Specs missing({{"nope", TB_COLUMN_INT64}}, false);
  // kN holds a single spec, so the case with 16385 depends on the count being checked before the
  // entries are read.
  struct Case {
    const char* name;
    uint64_t workbook;
    const tb_column_spec* specs;
    int32_t count;
    int64_t max_rows;
    int32_t expected;
    const char* message;
  } const cases[] = {
      {"specs NULL", wb, nullptr, 1, 10, TB_INVALID_ARGUMENT, "specs must not be NULL."},
      {"count 16385", wb, kN.specs.data(), 16385, 10, TB_INVALID_ARGUMENT,
       "spec_count must be 1 to 16384; got 16385."},
      {"unknown workbook", 987654321, kN.specs.data(), 1, 10, TB_UNKNOWN_HANDLE, ""},
      {"negative max_rows", wb, kN.specs.data(), 1, -1, TB_INVALID_ARGUMENT,
       "max_rows must be 0 (unbounded) or positive; got -1."},
      {"no header match", wb, missing.specs.data(), 1, 10, TB_INVALID_ARGUMENT,
       "no column header matches any of \"nope\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ArrowArrayStream stream;
    std::memset(&stream, 0xAB, sizeof stream);
    EXPECT_EQ(tb_parse_arrow_stream(c.workbook, 0, c.specs, c.count, 1, c.max_rows, &stream),
              c.expected);
    EXPECT_TRUE(IsZero(&stream, sizeof stream));
    EXPECT_EQ(LastError(), c.message);
  }
  tb_close(wb);
}

}  // namespace
