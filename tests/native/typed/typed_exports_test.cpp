// tb_parse_typed and the typed readers as a C caller meets them: the checks
// and their messages in order, batches and their sticky end and failure,
// and every parallel road against the sequential one, failure included.
#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "native/export_frame.h"
#include "tests/core/reader/pipeline/sheet_gen.h"
#include "tests/core/reader/sheet_tail_fixture.h"
#include "tests/core/reader/xlsb/biff12_builder.h"
#include "tests/core/reader/xlsx/golden_json.h"
#include "native/handle_registry.h"
#include "native/typed/typed_parse.h"
#include "native/workbook_handles.h"
#include "tabulo/tabulo.h"

namespace tabulo::native {
namespace {

// Runs the typed parse through the C exports, and through TypedApi::ParseTyped where a test sets
// its own chunk sizes, and holds the results to a sequential table, to generated rows or to golden
// files. The openers return a workbook id that the test closes, Specs owns the names that the C
// structs point at, and tables, arrays and schemas are released by whoever took them. From the
// scrambled sheets on, a Road wraps one way of reading a sheet and pushes what it reads into
// sinks, so one expectation serves tables and Arrow arrays alike. Messages are read after the
// failing call and before another can replace them.
std::string LastError() {
  int32_t n = 0;
  const char* p = tb_last_error_ptr(&n);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
}

// Returns the id of a workbook the caller must close. The text may be a temporary: the tests pass
// literals and read the workbook after the string is gone.
uint64_t OpenCsv(const std::string& text, int32_t max_cell_bytes = 0) {
  tb_open_options options{};
  options.struct_size = TB_OPEN_OPTIONS_SIZE;
  options.csv_max_cell_bytes = max_cell_bytes;
  uint64_t wb = 0;
  EXPECT_EQ(tb_open_memory(reinterpret_cast<const uint8_t*>(text.data()),
                           static_cast<int32_t>(text.size()), TB_FORMAT_CSV, &options, &wb),
            TB_OK)
      << LastError();
  return wb;
}

// The same text opened from a file; files and memory both take the road that
// types byte ranges side by side.
uint64_t OpenCsvFile(const std::string& text, int32_t max_cell_bytes = 0) {
  // Counts the files of this process, so that two calls in one test get different names.
  static int counter = 0;
  // CTest runs each test in its own process, side by side: the name carries
  // the process so that two never share a file.
  const std::string path = ::testing::TempDir() + "/typed_parse_" + std::to_string(::getpid()) + "_" +
                           std::to_string(counter++) + ".csv";
  FILE* f = std::fopen(path.c_str(), "wb");
  EXPECT_NE(f, nullptr);
  // Without a file there is nothing to open. Callers get 0, and the expectation above has already
  // recorded the failure.
  if (f == nullptr) return 0;
  EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
  std::fclose(f);
  tb_open_options options{};
  options.struct_size = TB_OPEN_OPTIONS_SIZE;
  options.csv_max_cell_bytes = max_cell_bytes;
  uint64_t wb = 0;
  EXPECT_EQ(tb_open_file(path.data(), static_cast<int32_t>(path.size()), TB_FORMAT_CSV, &options, &wb),
            TB_OK)
      << LastError();
  std::remove(path.c_str());  // the open handle keeps the data readable
  return wb;
}

using CsvOpener = std::function<uint64_t(const std::string&)>;
// The lambdas hide the optional cell limit, so that both openers have the one signature the tests
// loop over.
const std::pair<const char*, CsvOpener> kCsvOpeners[] = {
    {"memory", [](const std::string& t) { return OpenCsv(t); }},
    {"file", [](const std::string& t) { return OpenCsvFile(t); }},
};

// Specs whose name arrays live as long as the object.
struct Specs {
  std::vector<std::string> names;
  std::vector<const char*> ptrs;
  std::vector<int32_t> lens;
  std::vector<tb_column_spec> specs;
  // A null name makes a spec that is found by its index, with a name count of 0. An empty string
  // is still stored for it, because names and specs are matched by position. The pointers stay
  // null until Get fills them.
  void Add(const char* name, int32_t type, bool nullable, int32_t index = 0) {
    names.emplace_back(name == nullptr ? "" : name);
    specs.push_back(tb_column_spec{nullptr, nullptr, name == nullptr ? 0 : 1, index, type,
                                   nullable ? 1 : 0});
  }
  // Rebuilds the pointers on each call, since adding a spec or copying the object can move the
  // strings they point at. The result holds until the next Add or Get, so it is fetched anew for
  // each library call.
  const tb_column_spec* Get() {
    ptrs.clear();
    lens.clear();
    // The specs take the addresses of elements while the vectors are still being filled. Reserving
    // first prevents a reallocation that would leave the earlier addresses dangling.
    ptrs.reserve(names.size());
    lens.reserve(names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      ptrs.push_back(names[i].c_str());
      lens.push_back(static_cast<int32_t>(names[i].size()));
      if (specs[i].name_count > 0) {
        specs[i].names = &ptrs[i];
        specs[i].name_lens = &lens[i];
      }
    }
    return specs.data();
  }
  int32_t Count() const { return static_cast<int32_t>(specs.size()); }
};

// Block-by-block comparison of two tables.
void ExpectSameTable(const tb_table& a, const tb_table& b, const std::string& where) {
  ASSERT_EQ(a.column_count, b.column_count) << where;
  ASSERT_EQ(a.row_count, b.row_count) << where;
  for (int32_t j = 0; j < a.column_count; ++j) {
    const NativeColumn& x = a.columns[j];
    const NativeColumn& y = b.columns[j];
    ASSERT_EQ(x.type, y.type);
    ASSERT_EQ(x.length, y.length) << where << " column " << j;
    // Entry sizes in bytes: strings are compared by their 4-byte offsets, booleans take 1, dates 4
    // and the other types 8.
    size_t width = x.type == TB_COLUMN_STRING ? 4 : x.type == TB_COLUMN_BOOL ? 1 : x.type == TB_COLUMN_DATE ? 4 : 8;
    // A string column has one offset more than rows, the end of the last string.
    size_t n = static_cast<size_t>(x.length) + (x.type == TB_COLUMN_STRING ? 1 : 0);
    EXPECT_EQ(std::memcmp(x.values, y.values, n * width), 0) << where << " column " << j;
    // Having a bitmap is part of the result: a column with all its bits set is not the same as a
    // column with none.
    ASSERT_EQ(x.validity == nullptr, y.validity == nullptr) << where << " column " << j;
    if (x.validity != nullptr) {
      // Whole bytes are compared, so the unused bits after the last row have to agree as well.
      EXPECT_EQ(std::memcmp(x.validity, y.validity, static_cast<size_t>((x.length + 7) / 8)), 0)
          << where << " column " << j;
    }
    ASSERT_EQ(x.data_len, y.data_len) << where;
    if (x.data_len > 0) {
      EXPECT_EQ(std::memcmp(x.data, y.data, static_cast<size_t>(x.data_len)), 0);
    }
  }
}

// Each case puts one wrong value among good ones and expects its exact message from the parse.
// Where the reader can meet the same fault when it opens, it must give the same status and
// message.
TEST(TypedParse, ChecksComeInOrderWithTheirMessages) {
  const uint64_t wb = OpenCsv("Id,Name\n1,a\n");
  tb_table out{};
  Specs s;
  s.Add("Id", TB_COLUMN_INT64, false);
  struct Case {
    int32_t header_row, degree, type, status;
    const char* name;
    int32_t index;
    const char* message;
  };
  const Case cases[] = {
      {1, -1, TB_COLUMN_INT64, -4, "Id", 0,
       "degree_of_parallelism must be 0 (processor count) or positive; got -1."},
      {-1, 1, TB_COLUMN_INT64, -4, "Id", 0,
       "header_row must be 0 (no header) or a positive row number; got -1."},
      {0, 1, TB_COLUMN_INT64, -4, "Id", 0,
       "column \"Id\" is name-based, but header_row is 0 (no header row to match it against)."},
      {0, 1, TB_COLUMN_INT64, -4, nullptr, -1, "a column spec with no name must have a non-negative index."},
      {1, 1, TB_COLUMN_INT64, -4, " \xE3\x80\x80", 0, "a name-based column spec cannot have a blank name."},
      {1, 1, 7, -4, "Id", 0, "column spec has unknown type 7."},
      {1, 1, TB_COLUMN_INT64, -4, "Nope", 0, "no column header matches any of \"Nope\"."},
      {3, 1, TB_COLUMN_INT64, -4, "Id", 0, "sheet has fewer than 3 row(s); cannot resolve header_row."},
      {1, 1, TB_COLUMN_INT64, -5, "Name", 0,
       "column 0 (\"Name\") has a value that failed to convert and is not nullable."},
  };
  for (const Case& c : cases) {
    Specs one;
    one.Add(c.name, c.type, false, c.index);
    EXPECT_EQ(tb_parse_typed(wb, 0, one.Get(), 1, c.header_row, c.degree, &out), c.status) << c.message;
    EXPECT_EQ(LastError(), c.message);
    EXPECT_EQ(out.columns, nullptr);
    uint64_t reader = 7;
    EXPECT_EQ(tb_typed_reader_open(wb, 0, one.Get(), 1, c.header_row, 0, &reader),
              c.degree < 0 || c.status == -5 ? TB_OK : c.status);
    if (c.degree >= 0 && c.status != -5) {
      EXPECT_EQ(LastError(), c.message);
    }
    tb_typed_reader_close(reader);
  }
  EXPECT_EQ(tb_parse_typed(wb, 0, nullptr, 1, 1, 1, &out), -4);
  EXPECT_EQ(LastError(), "specs must not be NULL.");
  EXPECT_EQ(tb_parse_typed(wb, 0, s.Get(), 0, 1, 1, &out), -4);
  // An unknown workbook id has a status of its own, apart from invalid arguments.
  EXPECT_EQ(tb_parse_typed(wb + 999, 0, s.Get(), 1, 1, 1, &out), -3);
  EXPECT_EQ(tb_parse_typed(wb, -1, s.Get(), 1, 1, 1, &out), -4);
  EXPECT_EQ(LastError(), "sheet must be a zero-based index; got -1.");
  // Sheet 1 is a valid index that this workbook of one sheet does not have, so the status is -5,
  // where the negative index gave -4.
  EXPECT_EQ(tb_parse_typed(wb, 1, s.Get(), 1, 1, 4, &out), -5);
  uint64_t reader = 0;
  EXPECT_EQ(tb_typed_reader_open(wb, 0, s.Get(), 1, 1, -1, &reader), -4);
  EXPECT_EQ(LastError(), "max_rows must be 0 (unbounded) or positive; got -1.");
  EXPECT_EQ(reader, 0u);
  // The id is live but belongs to a workbook, and it has to be refused as a reader.
  EXPECT_EQ(tb_typed_reader_next(wb, &out), -3);
  EXPECT_EQ(LastError(), "the typed reader id is not a live reader.");
  tb_close(wb);
}

// The order of the spec's names decides before the order of the columns. " total " stands first in
// the header, but "Amount" is the first name and matches column 1, so the value is 2.
TEST(TypedParse, NamesMatchTrimmedAndCaseFoldedFirstNameWins) {
  // The literal is split because "be" would otherwise be read as more hex digits of the escape
  // before it.
  const uint64_t wb = OpenCsv(" total ,AMOUNT,\xC3\x9C" "ber\n1,2,3\n");
  Specs s;
  s.names = {"Amount", "Total"};
  const char* ptrs[] = {"Amount", "Total"};
  const int32_t lens[] = {6, 5};
  tb_column_spec spec{ptrs, lens, 2, 0, TB_COLUMN_INT64, 0};
  tb_table out{};
  ASSERT_EQ(tb_parse_typed(wb, 0, &spec, 1, 1, 1, &out), TB_OK) << LastError();
  EXPECT_EQ(static_cast<const int64_t*>(out.columns[0].values)[0], 2);
  tb_free_table(&out);
  const char* upper[] = {"\xC3\xBC" "BER"};
  // Lengths count bytes: the first letter takes two in UTF-8, so the four letters make 5.
  const int32_t ulen[] = {5};
  tb_column_spec folded{upper, ulen, 1, 0, TB_COLUMN_INT64, 0};
  ASSERT_EQ(tb_parse_typed(wb, 0, &folded, 1, 1, 1, &out), TB_OK) << LastError();
  EXPECT_EQ(static_cast<const int64_t*>(out.columns[0].values)[0], 3);
  tb_free_table(&out);
  tb_close(wb);
}

// An end and a failure are both lasting states of a reader: asking again gives the same answer and
// does not start over or skip ahead.
TEST(TypedReader, BatchesEndStickyAndFailStickily) {
  std::string csv = "n\n";
  for (int i = 0; i < 2500; ++i) csv += std::to_string(i) + "\n";
  const uint64_t wb = OpenCsv(csv);
  Specs s;
  s.Add("n", TB_COLUMN_INT64, false);
  uint64_t reader = 0;
  ASSERT_EQ(tb_typed_reader_open(wb, 0, s.Get(), 1, 1, 1000, &reader), TB_OK);
  tb_close(wb);  // the reader keeps the workbook's data alive
  // 2500 rows in batches of at most 1000 leave 500 for the last one.
  const int64_t want[] = {1000, 1000, 500};
  int64_t next_value = 0;
  for (int64_t rows : want) {
    tb_table t{};
    ASSERT_EQ(tb_typed_reader_next(reader, &t), TB_OK) << LastError();
    ASSERT_EQ(t.row_count, rows);
    // The first value of a batch equals the number of rows before it, 0, 1000 and 2000, so a lost
    // or repeated row at a batch edge would show.
    EXPECT_EQ(static_cast<const int64_t*>(t.columns[0].values)[0], next_value);
    next_value += rows;
    tb_free_table(&t);
  }
  tb_table t{};
  EXPECT_EQ(tb_typed_reader_next(reader, &t), TB_END);
  EXPECT_EQ(tb_typed_reader_next(reader, &t), TB_END);
  EXPECT_EQ(t.columns, nullptr);
  tb_typed_reader_close(reader);
  // A second close of the same id is accepted; only using the closed reader gives an error.
  tb_typed_reader_close(reader);
  EXPECT_EQ(tb_typed_reader_next(reader, &t), -3);
  EXPECT_EQ(LastError(), "the typed reader id is not a live reader.");

  const uint64_t bad = OpenCsv("n\n1\n2\n3\nx\n5\n");
  // Batches of two split the rows into 1, 2 and then 3, x. The second batch fails as a whole, so
  // the good row 3 is not handed on.
  ASSERT_EQ(tb_typed_reader_open(bad, 0, s.Get(), 1, 1, 2, &reader), TB_OK);
  ASSERT_EQ(tb_typed_reader_next(reader, &t), TB_OK);
  EXPECT_EQ(t.row_count, 2);
  tb_free_table(&t);
  const std::string message = "column 0 (\"n\") has a value that failed to convert and is not nullable.";
  // The second call must repeat the failure with its message and not go on to the row holding 5.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(tb_typed_reader_next(reader, &t), TB_ERROR);
    EXPECT_EQ(LastError(), message);
  }
  tb_typed_reader_close(reader);
  tb_close(bad);

  const uint64_t header_only = OpenCsv("n\n");
  tb_table empty{};
  // A sheet with only its header parses into a table of no rows, which still has its column and a
  // values block that is not null.
  ASSERT_EQ(tb_parse_typed(header_only, 0, s.Get(), 1, 1, 0, &empty), TB_OK);
  EXPECT_EQ(empty.row_count, 0);
  ASSERT_EQ(empty.column_count, 1);
  EXPECT_NE(empty.columns[0].values, nullptr);
  tb_free_table(&empty);
  tb_close(header_only);
}

// Text conversions of every type through CSV; the expected values are the
// plain arithmetic of days since 1970 and microseconds.
TEST(TypedParse, CsvTextConversionsPerType) {
  struct Case {
    int32_t type;
    const char* text;
    bool present;
    int64_t value;  // doubles compared as value * 4
  };
  // Some values worked out: half a day is 43200000000 microseconds. 0.99999999999999 of a day lies
  // less than a thousandth of a microsecond before midnight, rounds to a full day and wraps to 0.
  // 10:00 at +02:00 is 08:00 UTC. 2958465 is the serial of 9999-12-31, so one more is no date. The
  // floats -2.25 and 1000.5 become -9 and 4002 when multiplied by 4.
  const Case cases[] = {
      {TB_COLUMN_INT64, "9223372036854775807", true, INT64_MAX},
      {TB_COLUMN_INT64, "9223372036854775808", false, 0},
      {TB_COLUMN_INT64, " -12 ", true, -12},
      {TB_COLUMN_INT64, "1.5", false, 0},
      {TB_COLUMN_FLOAT64, "-2.25", true, -9},
      {TB_COLUMN_FLOAT64, "1,000.5", true, 4002},
      {TB_COLUMN_FLOAT64, "", false, 0},
      {TB_COLUMN_BOOL, "true", true, 1},
      {TB_COLUMN_BOOL, "TRUE", false, 0},
      {TB_COLUMN_BOOL, "0", true, 0},
      {TB_COLUMN_DATE, "1970-01-02", true, 1},
      {TB_COLUMN_DATE, "59", true, -25509},   // 1900-02-28
      {TB_COLUMN_DATE, "60", true, -25509},   // the 29 February 1900 that never was
      {TB_COLUMN_DATE, "61", true, -25508},   // 1900-03-01
      {TB_COLUMN_DATE, "-1", true, -25569},   // moved to the OLE date 0, 1899-12-30
      {TB_COLUMN_DATE, "2958466", false, 0},
      {TB_COLUMN_TIME, "0.5", true, 43200000000},
      {TB_COLUMN_TIME, "0.99999999999999", true, 0},
      {TB_COLUMN_TIME, "12:30:00", true, 45000000000},
      {TB_COLUMN_TIMESTAMP, "2024-01-01T10:00:00+02:00", true, 1704096000000000},
      {TB_COLUMN_TIMESTAMP, "1969-12-31 23:59:59.9999999", true, 0},
      {TB_COLUMN_TIMESTAMP, "1969-12-31 23:59:59", true, -1000000},
      {TB_COLUMN_TIMESTAMP, "nope", false, 0},
  };
  for (const Case& c : cases) {
    // The field is quoted because one of the texts holds a comma.
    const uint64_t wb = OpenCsv(std::string("v\n\"") + c.text + "\"\n");
    Specs s;
    // Nullable, so a text that does not convert shows as a null and the parse goes on to succeed.
    s.Add("v", c.type, true);
    tb_table t{};
    ASSERT_EQ(tb_parse_typed(wb, 0, s.Get(), 1, 1, 1, &t), TB_OK) << c.text << LastError();
    const NativeColumn& col = t.columns[0];
    // No bitmap means that no row is null; otherwise bit 0 belongs to the only row.
    const bool present = col.validity == nullptr || (col.validity[0] & 1) != 0;
    EXPECT_EQ(present, c.present) << c.text;
    int64_t v = 0;
    switch (c.type) {
      // Multiplying by 4 turns the quarters used in the table into whole numbers, so the cast
      // loses nothing.
      case TB_COLUMN_FLOAT64: v = static_cast<int64_t>(static_cast<const double*>(col.values)[0] * 4); break;
      case TB_COLUMN_BOOL: v = static_cast<const uint8_t*>(col.values)[0]; break;
      case TB_COLUMN_DATE: v = static_cast<const int32_t*>(col.values)[0]; break;
      default: v = static_cast<const int64_t*>(col.values)[0]; break;
    }
    // Compared for nulls as well: their slot must hold 0.
    EXPECT_EQ(v, c.value) << c.text;
    tb_free_table(&t);
    tb_close(wb);
  }
}

// The seed fixes the random choices. The default bad_row of -1 matches no row, so each id converts
// unless a test asks for a bad one.
std::string GeneratedCsv(uint32_t seed, int rows, int bad_row = -1) {
  std::mt19937 rng(seed);
  std::string csv = "id,name,price,flag,day,at\n";
  for (int i = 0; i < rows; ++i) {
    csv += i == bad_row ? "x" : std::to_string(i);
    csv += ',';
    switch (rng() % 4) {
      // A quoted field with line breaks, a comma and doubled quotes: a line break in this text
      // need not end a row, which is what makes cutting it into ranges hard.
      case 0: csv += "\"multi\nline, quoted \"\"text\"\"\n\""; break;
      case 1: csv += ""; break;
      default: csv += "name" + std::to_string(rng() % 1000); break;
    }
    csv += ',';
    // About one price in seven stays blank and becomes a null in the nullable column.
    if (rng() % 7 != 0) csv += std::to_string(rng() % 100000) + "." + std::to_string(rng() % 100);
    csv += rng() % 2 ? ",true," : ",false,";
    // Months run from 01 to 09 and days from 10 to 19, so the date exists in each case.
    csv += "2024-0" + std::to_string(1 + rng() % 9) + "-1" + std::to_string(rng() % 10);
    csv += rng() % 5 ? ",2020-01-01T00:00:0" + std::to_string(rng() % 10) + "\n" : ",\n";
  }
  return csv;
}

// The name may be blank in the data although its column is not nullable, since a blank is an empty
// string there. Blank prices and times are nulls.
Specs CsvSpecs() {
  Specs s;
  s.Add("id", TB_COLUMN_INT64, false);
  s.Add("name", TB_COLUMN_STRING, false);
  s.Add("price", TB_COLUMN_FLOAT64, true);
  s.Add("flag", TB_COLUMN_BOOL, true);
  s.Add("day", TB_COLUMN_DATE, true);
  s.Add("at", TB_COLUMN_TIMESTAMP, true);
  return s;
}

// The whole sheet through a typed reader: rows one by one on this thread,
// the reference every ranged parse is held to.
int32_t ReadSequentially(uint64_t wb, Specs& s, tb_table& out) {
  uint64_t reader = 0;
  out = tb_table{};
  // A batch size of 0 is unbounded, so the single call to next below returns all the rows.
  int32_t status = tb_typed_reader_open(wb, 0, s.Get(), s.Count(), 1, 0, &reader);
  if (status != TB_OK) return status;
  status = tb_typed_reader_next(reader, &out);
  // The table stays valid after the reader is closed, and a failure's message can still be read by
  // the caller.
  tb_typed_reader_close(reader);
  return status;
}

// Calls the parser below the C export, because the tuning has no parameter there. ExportFrame
// turns a thrown error into a status and a last message, so results are checked as for the export.
// The header is fixed at row 1, and the shared handle keeps the workbook alive during the call.
int32_t Parse(uint64_t wb, Specs& s, int32_t degree, tb_table& out, const TypedParseTuning& tuning) {
  std::shared_ptr<NativeHandle> handle = HandleRegistry::TryGet<NativeHandle>(wb);
  std::vector<NativeColumnSpec> specs;
  EXPECT_TRUE(Exports::ConvertColumnSpecs(s.Get(), s.Count(), specs));
  return ExportFrame("test", [&] {
    return TypedApi::ParseTyped(handle.get(), 0, specs, 1, degree, out, tuning);
  });
}

// The table read row by row is the reference, and each pairing of range size and degree has to
// give the same blocks, for text opened from memory and from a file.
TEST(TypedParseConcurrent, CsvRangesEqualTheSequentialTable) {
  const std::string csv = GeneratedCsv(17, 6000);
  // Checks that the text is past the size at which the parallel parse starts; a smaller one would
  // be parsed sequentially at the default tuning.
  ASSERT_GT(csv.size(), 262144u);
  for (const auto& [source, open] : kCsvOpeners) {
    SCOPED_TRACE(source);
    const uint64_t wb = open(csv);
    Specs s = CsvSpecs();
    tb_table sequential{};
    ASSERT_EQ(ReadSequentially(wb, s, sequential), TB_OK) << LastError();
    ASSERT_EQ(sequential.row_count, 6000);
    // Ranges of 4096 and 777 bytes make for many cuts, with quoted line breaks close by, where a
    // wrong guess about the quoting would shift the rows.
    for (int64_t chunk : {int64_t{0}, int64_t{4096}, int64_t{777}}) {
      for (int32_t degree : {0, 1, 2, 3, 8}) {
        TypedParseTuning tuning;
        tuning.csv_chunk_size = chunk;
        tb_table t{};
        ASSERT_EQ(Parse(wb, s, degree, t, tuning), TB_OK) << LastError();
        ExpectSameTable(sequential, t,
                        "chunk " + std::to_string(chunk) + " degree " + std::to_string(degree));
        tb_free_table(&t);
      }
    }
    tb_free_table(&sequential);
    tb_close(wb);
  }
}

// Ranges are sized from the rows after the header. Rows that grow much
// longer later leave slack in each range's room; rows that shrink make
// ranges outgrow it. Both give the sequential table, as does a file of one
// range and one with blank cells in every typed column.
TEST(TypedParseConcurrent, CsvRowsUnlikeTheSampleEqualTheSequentialTable) {
  // Ids carry on from the first argument, so two calls can be joined into one file. Price is blank
  // in every fourth row, flag in every second and the time in every fifth, so each nullable column
  // but the date has nulls.
  const auto rows = [](int from, int count, size_t name_len) {
    std::string csv;
    for (int i = from; i < from + count; ++i) {
      csv += std::to_string(i) + ",\"" + std::string(name_len + static_cast<size_t>(i % 3), 'n') +
             "\"," + (i % 4 ? std::to_string(i) + ".5" : "") + "," + (i % 2 ? "true" : "") +
             ",2024-01-0" + std::to_string(1 + i % 9) + "," + (i % 5 ? "2020-01-01T00:00:01" : "") +
             "\n";
    }
    return csv;
  };
  const std::string head = "id,name,price,flag,day,at\n";
  struct Case {
    const char* what;
    std::string csv;
  };
  // In "shorter later" a row near the top takes roughly 345 bytes and a later one about 47, so a
  // range of 8192 bytes holds some 24 rows by the sample but about 170 in fact.
  const Case cases[] = {
      {"longer later", head + rows(0, 400, 2) + rows(400, 3000, 120)},
      {"shorter later", head + rows(0, 400, 300) + rows(400, 30000, 1)},
      {"one range", head + rows(0, 50, 3)},
  };
  Specs s = CsvSpecs();
  s.specs[3].nullable = 1;
  for (const Case& c : cases) {
    const uint64_t wb = OpenCsvFile(c.csv);
    tb_table sequential{};
    ASSERT_EQ(ReadSequentially(wb, s, sequential), TB_OK) << LastError();
    for (int64_t chunk : {int64_t{0}, int64_t{8192}}) {
      for (int32_t degree : {1, 2, 3, 8}) {
        TypedParseTuning tuning;
        tuning.csv_chunk_size = chunk;
        // Lowers the parallel threshold so far that even the file of 50 rows takes the parallel
        // road.
        tuning.min_parallel_bytes = 1;
        tb_table t{};
        ASSERT_EQ(Parse(wb, s, degree, t, tuning), TB_OK) << LastError();
        ExpectSameTable(sequential, t,
                        std::string(c.what) + " chunk " + std::to_string(chunk) + " degree " +
                            std::to_string(degree));
        tb_free_table(&t);
      }
    }
    tb_free_table(&sequential);
    tb_close(wb);
  }
}

TEST(TypedParseConcurrent, CsvFailuresGiveTheSequentialMessage) {
  // A conversion failure alone, and with another one (of a later column) in
  // a later range: the first in row order wins at every degree.
  for (bool with_later_failure : {false, true}) {
    // Row 1700 gets the id "x", which cannot convert in a column that is not nullable.
    std::string csv = GeneratedCsv(5, 3000, 1700);
    if (with_later_failure) {
      // The search starts before the final line break and so finds the one in front of the last
      // line; the second bad row goes in there, far behind the first.
      const size_t at = csv.rfind("\n", csv.size() - 2);
      csv.insert(at + 1, "1,a,1,maybe,2024-01-01,\n");
    }
    for (const auto& [source, open] : kCsvOpeners) {
      SCOPED_TRACE(source);
      const uint64_t wb = open(csv);
      Specs s = CsvSpecs();
      // Column 3 is the flag. Made not nullable, it fails on "maybe" where it would otherwise give
      // a null.
      s.specs[3].nullable = 0;
      tb_table t{};
      ASSERT_EQ(ReadSequentially(wb, s, t), TB_ERROR);
      const std::string sequential = LastError();
      // The same message is expected with and without the later failure, since the id fails in an
      // earlier row.
      EXPECT_EQ(sequential,
                "column 0 (\"id\") has a value that failed to convert and is not nullable.");
      for (int32_t degree : {0, 1, 2, 3, 8}) {
        TypedParseTuning tuning;
        tuning.csv_chunk_size = 2048;
        tuning.min_parallel_bytes = 1;
        EXPECT_EQ(Parse(wb, s, degree, t, tuning), TB_ERROR);
        EXPECT_EQ(LastError(), sequential) << degree;
        // A failed parse leaves the output without columns, so there is nothing to free.
        EXPECT_EQ(t.columns, nullptr);
      }
      tb_close(wb);
    }
  }
  // The later failure alone is the one raised.
  std::string csv = GeneratedCsv(6, 3000);
  csv += "1,a,1,maybe,2024-01-01,\n";
  for (const auto& [source, open] : kCsvOpeners) {
    SCOPED_TRACE(source);
    const uint64_t wb = open(csv);
    Specs s = CsvSpecs();
    s.specs[3].nullable = 0;
    tb_table t{};
    ASSERT_EQ(ReadSequentially(wb, s, t), TB_ERROR);
    EXPECT_EQ(LastError(),
              "column 3 (\"flag\") has a value that failed to convert and is not nullable.");
    TypedParseTuning tuning;
    tuning.csv_chunk_size = 2048;
    EXPECT_EQ(Parse(wb, s, 3, t, tuning), TB_ERROR);
    EXPECT_EQ(LastError(),
              "column 3 (\"flag\") has a value that failed to convert and is not nullable.");
    tb_close(wb);
  }
}

}  // namespace
}  // namespace tabulo::native

namespace tabulo::native {
namespace {

// The sheet is read by column index with no header row, and the parse at degree 1 is the reference
// for the other degrees and chunk sizes.
TEST(TypedParseConcurrent, XlsxChunksEqualTheSequentialTable) {
  const std::string xml = testing::MakeSheetXml(testing::SheetSpec::Of(400000).Seed(3));
  // The handle is made by hand and not registered, so it has no id for the C exports; the parser
  // gets the pointer.
  auto handle = std::make_shared<NativeHandle>();
  handle->workbook = testing::OneSheetWorkbook(xml);
  Specs s;
  s.Add(nullptr, TB_COLUMN_STRING, false, 0);
  s.Add(nullptr, TB_COLUMN_FLOAT64, true, 1);
  s.Add(nullptr, TB_COLUMN_BOOL, true, 2);
  s.Add(nullptr, TB_COLUMN_INT64, true, 3);
  s.Add(nullptr, TB_COLUMN_STRING, false, 5);
  std::vector<NativeColumnSpec> specs;
  ASSERT_TRUE(Exports::ConvertColumnSpecs(s.Get(), s.Count(), specs));
  const auto parse = [&](int32_t degree, tb_table& out, int32_t chunk) {
    TypedParseTuning tuning;
    tuning.sheet_chunk_size = chunk;
    return ExportFrame("test", [&] {
      return TypedApi::ParseTyped(handle.get(), 0, specs, 0, degree, out, tuning);
    });
  };
  tb_table sequential{};
  ASSERT_EQ(parse(1, sequential, 262144), TB_OK) << LastError();
  // Shows that the reference holds a fair number of rows; two empty tables would compare as equal.
  ASSERT_GT(sequential.row_count, 1000);
  for (int32_t chunk : {262144, 16384}) {
    for (int32_t degree : {0, 2, 3, 8}) {
      tb_table t{};
      ASSERT_EQ(parse(degree, t, chunk), TB_OK) << LastError();
      ExpectSameTable(sequential, t, "xlsx degree " + std::to_string(degree));
      tb_free_table(&t);
    }
  }
  tb_free_table(&sequential);

  // A non-nullable float over text cells fails at the first one in every road.
  specs[1].Nullable = false;
  tb_table t{};
  ASSERT_EQ(parse(1, t, 262144), TB_ERROR);
  const std::string message = LastError();
  // A spec without a name is quoted by its index, so the message holds the 1 twice, first as the
  // spec's position and then as its name.
  EXPECT_EQ(message, "column 1 (\"1\") has a value that failed to convert and is not nullable.");
  for (int32_t degree : {0, 2, 3, 8}) {
    EXPECT_EQ(parse(degree, t, 16384), TB_ERROR);
    EXPECT_EQ(LastError(), message);
    EXPECT_EQ(t.columns, nullptr);
  }
}

// Regression: the parallel road's producer stopped at the end of the sheet
// data, so a sheet part with a damaged CRC-32 and a long tail of merged
// ranges parsed into a table. Every road now fails with the entry's message.
TEST(TypedParseConcurrent, DamagedEntryFailsEveryRoad) {
  for (testing::SheetFormat f : {testing::SheetFormat::kXlsx, testing::SheetFormat::kXlsb}) {
    const testing::TailSheet s = testing::TailSheet::Of(f, testing::EntryDamage::kCrc);
    auto bytes = std::make_shared<std::vector<uint8_t>>(testing::TailPackage(s));
    auto handle = std::make_shared<NativeHandle>();
    // The bytes go in twice, as the data to read and as the shared owner of that data, so the
    // workbook does not depend on the local pointer.
    handle->workbook = Excel::OpenMemory(*bytes, bytes, ExcelFileFormat::kUnknown);
    Specs specs;
    specs.Add(nullptr, TB_COLUMN_FLOAT64, true, 0);
    std::vector<NativeColumnSpec> native;
    ASSERT_TRUE(Exports::ConvertColumnSpecs(specs.Get(), specs.Count(), native));
    for (int32_t degree : {1, 3}) {
      SCOPED_TRACE(testing::TailName(s, false) + " degree " + std::to_string(degree));
      TypedParseTuning tuning;
      // Small chunks make the parallel road cut the sheet into many pieces.
      tuning.sheet_chunk_size = 16384;
      tb_table t{};
      EXPECT_EQ(ExportFrame("test", [&] {
                  return TypedApi::ParseTyped(handle.get(), 0, native, 0, degree, t, tuning);
                }),
                TB_ERROR);
      EXPECT_EQ(LastError(), testing::kCrcMessage);
      EXPECT_EQ(t.columns, nullptr);
    }
  }
}

// csv_max_cell_bytes limits the typed parse of CSV too, sequential or cut
// into ranges (the data is past the size the parallel parse starts at).
TEST(TypedExportsTest, CsvCellLongerThanCsvMaxCellBytesFailsTheParse) {
  // The same rows stand before and after the long cell, so the cell lies in the middle of the data
  // and not in the first or last piece.
  std::string head;
  for (int i = 0; i < 40000; ++i) head += std::to_string(i) + ",abc\n";
  // The two lengths are one apart on either side of the limit: 4096 is still allowed and 4097 is
  // not.
  for (int32_t cell : {4097, 4096}) {
    const std::string csv =
        "n,s\n" + head + "1,\"" + std::string(static_cast<size_t>(cell), 'x') + "\"\n" + head;
    Specs s;
    s.Add("n", TB_COLUMN_INT64, false);
    s.Add("s", TB_COLUMN_STRING, false);
    for (int32_t degree : {1, 4}) {
      for (bool file : {false, true}) {
        SCOPED_TRACE("cell " + std::to_string(cell) + " degree " + std::to_string(degree) +
                     (file ? " file" : " memory"));
        // The limit is given when the workbook is opened, not with the parse, so both openers pass
        // it on.
        const uint64_t wb = file ? OpenCsvFile(csv, 4096) : OpenCsv(csv, 4096);
        tb_table t{};
        const int32_t status = tb_parse_typed(wb, 0, s.Get(), 2, 1, degree, &t);
        if (cell > 4096) {
          EXPECT_EQ(status, TB_ERROR);
          EXPECT_EQ(LastError(), "MaxCellBytes limit exceeded: 4097 exceeds 4096.");
        } else {
          ASSERT_EQ(status, TB_OK) << LastError();
          // 40000 rows before the long cell, its own row and 40000 after it.
          EXPECT_EQ(t.row_count, 80001);
          tb_free_table(&t);
        }
        tb_close(wb);
      }
    }
  }
}

}  // namespace
}  // namespace tabulo::native

namespace tabulo::native {
namespace {

// An XLSB sheet past the parallel size is typed in record-aligned chunks at
// every degree, with header rows, and gives the sequential table.
TEST(TypedParseConcurrent, XlsbChunksEqualTheSequentialTable) {
  uint64_t writer = 0;
  ASSERT_EQ(tb_open_write_handle_to_memory(TB_FORMAT_XLSB, nullptr, &writer), TB_OK) << LastError();
  ASSERT_EQ(tb_start_sheet(writer, "Data", 4), TB_OK) << LastError();
  std::mt19937_64 rng(11);
  for (int i = 0; i < 30000; ++i) {
    ASSERT_EQ(tb_start_row(writer), TB_OK);
    // Texts of changing length move the record boundaries about, so the chunk edges fall at
    // differing places in the rows.
    const std::string text = "row " + std::to_string(i) + std::string(rng() % 12, 'x');
    ASSERT_EQ(tb_write_string(writer, text.data(), static_cast<int32_t>(text.size())), TB_OK);
    ASSERT_EQ(tb_write_int64(writer, static_cast<int64_t>(rng() % 100000) - 50000), TB_OK);
    // About one float in five is written as a null, so the nullable column gets a bitmap to
    // compare.
    if (rng() % 5 != 0) {
      ASSERT_EQ(tb_write_float64(writer, static_cast<double>(rng() % 1000000) / 7.0), TB_OK);
    } else {
      ASSERT_EQ(tb_write_null(writer, TB_COLUMN_FLOAT64), TB_OK);
    }
    ASSERT_EQ(tb_write_bool(writer, static_cast<int32_t>(rng() & 1)), TB_OK);
    ASSERT_EQ(tb_write_date(writer, 18000 + static_cast<int32_t>(rng() % 3000)), TB_OK);
    ASSERT_EQ(tb_end_row(writer), TB_OK);
  }
  ASSERT_EQ(tb_end_sheet(writer), TB_OK);
  tb_buffer bytes{};
  // The bytes are taken after the sheet is ended and before the writer is closed. The buffer is
  // the caller's own from then on and is freed at the end of the test.
  ASSERT_EQ(tb_write_handle_bytes(writer, &bytes), TB_OK) << LastError();
  ASSERT_EQ(tb_close_write_handle(writer), TB_OK);

  uint64_t wb = 0;
  ASSERT_EQ(tb_open_memory(bytes.data, static_cast<int32_t>(bytes.length), TB_FORMAT_XLSB, nullptr, &wb),
            TB_OK)
      << LastError();
  Specs s;
  s.Add(nullptr, TB_COLUMN_STRING, false, 0);
  s.Add(nullptr, TB_COLUMN_INT64, false, 1);
  s.Add(nullptr, TB_COLUMN_FLOAT64, true, 2);
  s.Add(nullptr, TB_COLUMN_BOOL, false, 3);
  s.Add(nullptr, TB_COLUMN_DATE, false, 4);
  std::shared_ptr<NativeHandle> handle = HandleRegistry::TryGet<NativeHandle>(wb);
  std::vector<NativeColumnSpec> specs;
  ASSERT_TRUE(Exports::ConvertColumnSpecs(s.Get(), s.Count(), specs));
  // The columns are found by index, so a header row of 2 only sets where the data begins: two rows
  // fewer are read.
  for (int32_t header_row : {0, 2}) {
    const auto parse = [&](int32_t degree, tb_table& out, int32_t chunk) {
      TypedParseTuning tuning;
      tuning.sheet_chunk_size = chunk;
      return ExportFrame("test", [&] {
        return TypedApi::ParseTyped(handle.get(), 0, specs, header_row, degree, out, tuning);
      });
    };
    tb_table sequential{};
    ASSERT_EQ(parse(1, sequential, 262144), TB_OK) << LastError();
    ASSERT_EQ(sequential.row_count, 30000 - header_row);
    // The small size cuts the sheet into many chunks, each of which has to begin at a whole
    // record.
    for (int32_t chunk : {262144, 4096}) {
      for (int32_t degree : {0, 2, 3, 8}) {
        tb_table t{};
        ASSERT_EQ(parse(degree, t, chunk), TB_OK) << LastError();
        ExpectSameTable(sequential, t,
                        "xlsb header " + std::to_string(header_row) + " chunk " + std::to_string(chunk) +
                            " degree " + std::to_string(degree));
        tb_free_table(&t);
      }
    }
    tb_free_table(&sequential);
  }
  tb_close(wb);
  tb_free_buffer(&bytes);
}

}  // namespace
}  // namespace tabulo::native

namespace tabulo::native {
namespace {

using Bytes = std::vector<uint8_t>;
// The cell references of the XLSX writer use a single letter, which six columns need only up to F.
constexpr int32_t kScrambledColumns = 6;

// A sheet whose rows store their cells in shuffled column order, as a file
// may: a header row naming the columns c0..c5, then rows of float cells,
// column 0 in every row and the others mostly. One row in six holds a
// second cell in one of its columns; one in four is stored in column order
// (the repeat beside its first). `expected` holds what each column must
// get: the cell of the column stored first, NaN where there is none.
struct ScrambledSheet {
  // The header is shuffled on its own, so its order says nothing about that of the rows below.
  std::vector<int32_t> header;  // the header's columns in stored order
  std::vector<std::vector<std::pair<int32_t, double>>> rows;
  // Indexed by data row and then by column, without the header.
  std::vector<std::vector<double>> expected;
};

ScrambledSheet MakeScrambledSheet(int32_t rows, uint32_t seed) {
  ScrambledSheet s;
  std::mt19937 rng(seed);
  for (int32_t c = 0; c < kScrambledColumns; ++c) s.header.push_back(c);
  std::shuffle(s.header.begin(), s.header.end(), rng);
  for (int32_t r = 0; r < rows; ++r) {
    std::vector<std::pair<int32_t, double>> cells;
    for (int32_t c = 0; c < kScrambledColumns; ++c) {
      // Each value tells its row and column: row 2, column 3 gives 2 * 8 + 3 + 0.25 = 19.25.
      // Quarters are exact in binary, so they can be compared without a tolerance. Column 0 is
      // never dropped, which lets its spec be not nullable.
      if (c == 0 || rng() % 8 != 0) cells.emplace_back(c, r * 8.0 + c + 0.25);
    }
    if (rng() % 6 == 0) {
      const int32_t k = cells[rng() % cells.size()].first;
      // A repeat is negative and ends in a half, -19.5 for row 2 and column 3, so taking the wrong
      // one of two cells shows at a glance.
      cells.emplace_back(k, -(r * 8.0 + k) - 0.5);
    }
    std::shuffle(cells.begin(), cells.end(), rng);
    if (r % 4 == 0) {
      // The sort must be stable: the two cells of a repeated column keep their order, and with it
      // which of them counts as stored first.
      std::stable_sort(cells.begin(), cells.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    std::vector<double> first(kScrambledColumns, std::nan(""));
    for (const auto& [c, v] : cells) {
      // NaN marks a column that has no cell yet, so later cells of the same column are passed
      // over. This runs after the shuffle and the sort because the expectation depends on the
      // final order.
      if (std::isnan(first[static_cast<size_t>(c)])) first[static_cast<size_t>(c)] = v;
    }
    s.rows.push_back(std::move(cells));
    s.expected.push_back(std::move(first));
  }
  return s;
}

std::string ColumnName(int32_t c) { return "c" + std::to_string(c); }

// A package of one worksheet part.
Bytes OneSheetXlsx(const std::string& sheet_xml) {
  return testing::StoredZip(
      {{"xl/workbook.xml",
        R"(<?xml version="1.0"?><workbook xmlns:r="r"><sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
       {"xl/_rels/workbook.xml.rels",
        R"(<?xml version="1.0"?><Relationships><Relationship Id="rId1" Type="x/worksheet" Target="worksheets/sheet1.xml"/></Relationships>)"},
       {"xl/worksheets/sheet1.xml", sheet_xml}});
}

Bytes ScrambledXlsx(const ScrambledSheet& s) {
  // Turns a column number into its letter, so column 2 in row 1 becomes "C1"; it holds for single
  // letters only.
  const auto ref = [](int32_t c, size_t r) {
    return std::string(1, static_cast<char>('A' + c)) + std::to_string(r);
  };
  std::string x = "<worksheet><sheetData><row r=\"1\">";
  for (int32_t c : s.header) {
    x += "<c r=\"" + ref(c, 1) + "\" t=\"inlineStr\"><is><t>" + ColumnName(c) + "</t></is></c>";
  }
  x += "</row>";
  for (size_t r = 0; r < s.rows.size(); ++r) {
    // Row 1 is the header, so the data row at index 0 is written as row 2.
    x += "<row r=\"" + std::to_string(r + 2) + "\">";
    for (const auto& [c, v] : s.rows[r]) {
      // to_string prints six decimals, which is enough to write the quarters and halves exactly.
      x += "<c r=\"" + ref(c, r + 2) + "\"><v>" + std::to_string(v) + "</v></c>";
    }
    x += "</row>";
  }
  x += "</sheetData></worksheet>";
  return OneSheetXlsx(x);
}

Bytes ScrambledXlsb(const ScrambledSheet& s) {
  using namespace testing;
  Bytes sheet = RowHdr(0);
  for (int32_t c : s.header) {
    // The names are plain ASCII, so widening each byte gives the right UTF-16 text.
    const std::string name = ColumnName(c);
    Append(sheet, StCell(static_cast<uint32_t>(c), 0, std::u16string(name.begin(), name.end())));
  }
  for (size_t r = 0; r < s.rows.size(); ++r) {
    // Row numbers start at 0 in this format: the header is row 0 and the data row at index r is
    // row r + 1.
    Append(sheet, RowHdr(static_cast<uint32_t>(r + 1)));
    for (const auto& [c, v] : s.rows[r]) Append(sheet, RealCell(static_cast<uint32_t>(c), 0, v));
  }
  Append(sheet, EndSheetData());
  return XlsbPackage({sheet});
}

// A package opened from memory (copied); 0 when it does not open.
uint64_t OpenPackage(const Bytes& bytes) {
  uint64_t wb = 0;
  EXPECT_EQ(tb_open_memory(bytes.data(), static_cast<int32_t>(bytes.size()), TB_FORMAT_AUTO, nullptr, &wb),
            TB_OK)
      << LastError();
  return wb;
}

// Each spec's values as read, NaN for a null, appended row after row.
using Columns = std::vector<std::vector<double>>;

// Serves tables and Arrow arrays alike, since both mark a present row with a set bit, lowest bit
// first, and both leave the bitmap out when there are no nulls.
void AppendValues(const uint8_t* validity, const double* values, int64_t length,
                  std::vector<double>& out) {
  for (int64_t i = 0; i < length; ++i) {
    const bool present = validity == nullptr || ((validity[i / 8] >> (i % 8)) & 1) != 0;
    out.push_back(present ? values[i] : std::nan(""));
  }
}

void AppendTable(const tb_table& t, Columns& out) {
  // The caller sizes the outer vector, one entry for each spec; batches then add their rows to the
  // same entries.
  ASSERT_EQ(static_cast<size_t>(t.column_count), out.size());
  for (int32_t j = 0; j < t.column_count; ++j) {
    const NativeColumn& c = t.columns[j];
    ASSERT_EQ(c.type, TB_COLUMN_FLOAT64);
    AppendValues(c.validity, static_cast<const double*>(c.values), c.length, out[static_cast<size_t>(j)]);
  }
}

// In an Arrow array of plain values the first buffer is the bitmap and the second the values. The
// children must be as long as the struct that holds them.
void AppendArrow(const ArrowArray& a, Columns& out) {
  ASSERT_EQ(static_cast<size_t>(a.n_children), out.size());
  for (int64_t j = 0; j < a.n_children; ++j) {
    const ArrowArray& c = *a.children[j];
    ASSERT_EQ(c.length, a.length);
    AppendValues(static_cast<const uint8_t*>(c.buffers[0]), static_cast<const double*>(c.buffers[1]),
                 c.length, out[static_cast<size_t>(j)]);
  }
}

// Where a road hands what it read: each table, or each Arrow struct array.
struct RoadSinks {
  // What a sink receives is valid only during the call, as the roads release it right afterwards;
  // a sink has to copy what it wants to keep.
  std::function<void(const tb_table&)> table;
  std::function<void(const ArrowArray&)> arrow;
};
struct Road {
  std::string name;
  // Does the whole read each time it is called, with as many sink calls as the road has batches.
  std::function<void(const RoadSinks&)> read;
};

// Every road a sheet of a workbook is typed by: tb_parse_typed sequential
// and in parallel, the parallel roads cut into small chunks or ranges, the
// typed reader in batches, tb_parse_arrow and tb_parse_arrow_stream. `s`
// must outlive the roads.
std::vector<Road> EveryRoad(uint64_t wb, Specs& s, int32_t header_row) {
  // The closures hold the specs by reference and call Get on each run, which sets the pointers
  // afresh. The workbook id is copied, so the workbook must stay open while the roads are used.
  const auto typed = [&s, wb, header_row](int32_t degree) {
    return [&s, wb, header_row, degree](const RoadSinks& sinks) {
      tb_table t{};
      ASSERT_EQ(tb_parse_typed(wb, 0, s.Get(), s.Count(), header_row, degree, &t), TB_OK)
          << LastError();
      sinks.table(t);
      tb_free_table(&t);
    };
  };
  // Sets the one size for sheets and for CSV, so the same road works for either kind of workbook.
  const auto chunked = [&s, wb, header_row](int32_t degree, int32_t chunk) {
    return [&s, wb, header_row, degree, chunk](const RoadSinks& sinks) {
      std::vector<NativeColumnSpec> specs;
      ASSERT_TRUE(Exports::ConvertColumnSpecs(s.Get(), s.Count(), specs));
      std::shared_ptr<NativeHandle> handle = HandleRegistry::TryGet<NativeHandle>(wb);
      TypedParseTuning tuning;
      tuning.sheet_chunk_size = chunk;
      tuning.csv_chunk_size = chunk;
      tb_table t{};
      ASSERT_EQ(ExportFrame("test", [&] {
                  return TypedApi::ParseTyped(handle.get(), 0, specs, header_row, degree, t, tuning);
                }),
                TB_OK)
          << LastError();
      sinks.table(t);
      tb_free_table(&t);
    };
  };
  // Reads batches of up to 1000 rows and hands each to the sink, so the sink sees the sheet in
  // pieces and must append. The loop has to end with TB_END; another status is a failure.
  const auto reader = [&s, wb, header_row](const RoadSinks& sinks) {
    uint64_t r = 0;
    ASSERT_EQ(tb_typed_reader_open(wb, 0, s.Get(), s.Count(), header_row, 1000, &r), TB_OK)
        << LastError();
    tb_table t{};
    int32_t status;
    while ((status = tb_typed_reader_next(r, &t)) == TB_OK) {
      sinks.table(t);
      tb_free_table(&t);
    }
    EXPECT_EQ(status, TB_END) << LastError();
    tb_typed_reader_close(r);
  };
  const auto arrow = [&s, wb, header_row](int32_t degree) {
    return [&s, wb, header_row, degree](const RoadSinks& sinks) {
      ArrowArray array{};
      ArrowSchema schema{};
      ASSERT_EQ(tb_parse_arrow(wb, 0, s.Get(), s.Count(), header_row, degree, &array, &schema), TB_OK)
          << LastError();
      sinks.arrow(array);
      // Array and schema are released apart, each through its own callback.
      array.release(&array);
      schema.release(&schema);
    };
  };
  const auto arrow_stream = [&s, wb, header_row](const RoadSinks& sinks) {
    ArrowArrayStream stream{};
    ASSERT_EQ(tb_parse_arrow_stream(wb, 0, s.Get(), s.Count(), header_row, 1000, &stream), TB_OK)
        << LastError();
    for (;;) {
      ArrowArray array{};
      ASSERT_EQ(stream.get_next(&stream, &array), 0) << stream.get_last_error(&stream);
      // An Arrow stream ends with a successful call that leaves the release callback null, so the
      // end is seen here and not in the status.
      if (array.release == nullptr) break;
      sinks.arrow(array);
      array.release(&array);
    }
    stream.release(&stream);
  };
  return {
      {"tb_parse_typed degree 1", typed(1)},
      {"tb_parse_typed degree 4", typed(4)},
      {"chunks of 16384 degree 2", chunked(2, 16384)},
      {"chunks of 4096 degree 8", chunked(8, 4096)},
      {"typed reader", reader},
      {"tb_parse_arrow degree 1", arrow(1)},
      {"tb_parse_arrow degree 3", arrow(3)},
      {"tb_parse_arrow_stream", arrow_stream},
  };
}

// The cells of XLSX and XLSB rows are handed on in stored order, and every
// typed road looked them up as if sorted: a row stored C, A came out null,
// null, null. Each road, sequential and cut into chunks, now gives every
// cell its column; of two cells in one column the one stored first wins;
// the header's names match their leftmost cells however they were stored.
TEST(TypedRoads, CellsStoredOutOfColumnOrderReachEveryColumn) {
  // The row counts differ because a row takes fewer bytes in one format than in the other, and
  // both packages have to pass the size check below.
  const struct {
    const char* name;
    int32_t rows;
    Bytes (*make)(const ScrambledSheet&);
  } formats[] = {{"xlsx", 5000, ScrambledXlsx}, {"xlsb", 10000, ScrambledXlsb}};
  for (const auto& format : formats) {
    SCOPED_TRACE(format.name);
    // Both formats are made from the same seed, and the generated sheet also carries what each
    // road must return.
    const ScrambledSheet sheet = MakeScrambledSheet(format.rows, 17);
    const Bytes bytes = format.make(sheet);
    // Past the parallel threshold, and cut into several chunks at the
    // default chunk size.
    ASSERT_GT(bytes.size(), 4u * 262144u);
    const uint64_t wb = OpenPackage(bytes);
    ASSERT_NE(wb, 0u);

    // Every column by name (column 0 not nullable: a lost cell fails the
    // parse), and column 2 once more by index.
    Specs s;
    s.Add("c0", TB_COLUMN_FLOAT64, false);
    for (int32_t c = 1; c < kScrambledColumns; ++c) s.Add(ColumnName(c).c_str(), TB_COLUMN_FLOAT64, true);
    s.Add(nullptr, TB_COLUMN_FLOAT64, true, 2);
    // Gives the sheet column behind each spec: six by name in column order, and the seventh asking
    // for column 2 again, which must get the same values.
    const std::vector<int32_t> spec_columns = {0, 1, 2, 3, 4, 5, 2};
    std::vector<NativeColumnSpec> specs;
    ASSERT_TRUE(Exports::ConvertColumnSpecs(s.Get(), s.Count(), specs));
    for (const Road& road : EveryRoad(wb, s, 1)) {
      SCOPED_TRACE(road.name);
      Columns got(specs.size());
      road.read({[&](const tb_table& t) { AppendTable(t, got); },
                 [&](const ArrowArray& a) { AppendArrow(a, got); }});
      for (size_t j = 0; j < specs.size(); ++j) {
        const size_t c = static_cast<size_t>(spec_columns[j]);
        // Batches and chunks have to add up to the full number of rows before the values are
        // compared.
        ASSERT_EQ(got[j].size(), sheet.expected.size()) << "spec " << j;
        for (size_t r = 0; r < sheet.expected.size(); ++r) {
          const double want = sheet.expected[r][c];
          if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(got[j][r])) << "spec " << j << " row " << r << ": " << got[j][r];
          } else {
            ASSERT_EQ(got[j][r], want) << "spec " << j << " row " << r;
          }
        }
      }
    }
    tb_close(wb);
  }
}

// A header row stored out of column order: a name matches its leftmost
// cell, not the cell stored first, as it does in a sorted row.
TEST(TypedRoads, HeaderNamesStoredOutOfOrderMatchTheirLeftmostCell) {
  const Bytes bytes = OneSheetXlsx(
      "<worksheet><sheetData><row r=\"1\">"
      "<c r=\"C1\" t=\"inlineStr\"><is><t>Amount</t></is></c>"
      "<c r=\"B1\" t=\"inlineStr\"><is><t>Other</t></is></c>"
      "<c r=\"A1\" t=\"inlineStr\"><is><t>amount</t></is></c></row>"
      "<row r=\"2\"><c r=\"C2\"><v>3</v></c><c r=\"A2\"><v>1</v></c><c r=\"B2\"><v>2</v></c></row>"
      "</sheetData></worksheet>");
  const uint64_t wb = OpenPackage(bytes);
  ASSERT_NE(wb, 0u);
  Specs s;
  // After case folding the name fits C1, stored first, and A1, stored last. A1 is further left, so
  // the value is 1 and not 3.
  s.Add("AMOUNT", TB_COLUMN_INT64, false);
  s.Add("other", TB_COLUMN_INT64, false);
  tb_table t{};
  ASSERT_EQ(tb_parse_typed(wb, 0, s.Get(), s.Count(), 1, 1, &t), TB_OK) << LastError();
  ASSERT_EQ(t.row_count, 1);
  EXPECT_EQ(static_cast<const int64_t*>(t.columns[0].values)[0], 1);
  EXPECT_EQ(static_cast<const int64_t*>(t.columns[1].values)[0], 2);
  tb_free_table(&t);
  tb_close(wb);
}


// Stored cell text and what a string column holds for it: the bytes of
// Python's bytes.decode("utf-8", "replace"), one U+FFFD per maximal
// ill-formed subpart. None holds a comma, quote or line break, so each
// stands as it is in a CSV field.
struct TextCase {
  const char* name;
  std::string stored;
  std::string typed;
};
// E2 82 is the start of a three-byte character; cut short by "b", the two bytes count as one
// subpart and give one replacement. C0 can never start a character, and A0 may not follow ED, so
// there each byte is replaced by itself. The cases of eight and more bytes put the bad byte at the
// end of an eight-byte stretch or just past one. Literals are split where the next letter would
// read as a hex digit.
const TextCase kTextCases[] = {
    {"latin-1 byte", "Jos\xE9", "Jos\xEF\xBF\xBD"},
    {"three-byte sequence cut short", "a\xE2\x82" "b", "a\xEF\xBF\xBD" "b"},
    {"overlong two bytes", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"overlong three bytes", "\xE0\x80\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"encoded surrogate", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
    {"valid multibyte", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
    {"pure ascii", "plain ascii text", "plain ascii text"},
    {"ill-formed last byte of a word", "1234567\xE9", "1234567\xEF\xBF\xBD"},
    {"ill-formed first byte past a word", "12345678\xE9x", "12345678\xEF\xBF\xBDx"},
    {"cut at the end past two words", "0123456789abcdef\xF0\x9F\x98", "0123456789abcdef\xEF\xBF\xBD"},
    {"ten latin-1 bytes", std::string(10, '\xE9'), [] {
       std::string s;
       for (int i = 0; i < 10; ++i) s += "\xEF\xBF\xBD";
       return s;
     }()},
};

// Row i holds kTextCases[i % n]: every case in every chunk, and at the
// edges of ranges and chunks wherever the cuts fall.
const TextCase& TextCaseOfRow(size_t i) { return kTextCases[i % std::size(kTextCases)]; }

// The rows of a string column (int32 offsets and their bytes) appended to `out`.
void AppendStrings(int64_t rows, const void* offsets, const void* data, std::vector<std::string>& out) {
  // Row i spans the bytes from its offset to the next one, so there is one offset more than rows.
  // Offsets count within their own batch, which is why each batch is copied out with its own data.
  const auto* o = static_cast<const int32_t*>(offsets);
  const auto* d = static_cast<const char*>(data);
  for (int64_t i = 0; i < rows; ++i) out.emplace_back(d + o[i], static_cast<size_t>(o[i + 1] - o[i]));
}

// The header's third name holds a Latin-1 byte too: the caller's spec names
// and the header cells both read as U+FFFD, so they match, and the Arrow
// field name is well-formed.
constexpr const char* kLatinName = "n\xE9";
constexpr const char* kLatinNameRead = "n\xEF\xBF\xBD";

// The third column runs three cases ahead of the second, so the two texts of a row come from
// different cases and mixed-up columns would show.
std::string TextCsv(int rows) {
  std::string csv = std::string("id,text,") + kLatinName + "\n";
  for (int i = 0; i < rows; ++i) {
    csv += std::to_string(i) + "," + TextCaseOfRow(static_cast<size_t>(i)).stored + "," +
           TextCaseOfRow(static_cast<size_t>(i) + 3).stored + "\n";
  }
  return csv;
}

// The texts go into the XML as raw bytes, ill-formed ones included. None of them holds a character
// that would need escaping.
Bytes TextXlsx(int rows) {
  const auto inline_text = [](const char* ref, const std::string& text) {
    return std::string("<c r=\"") + ref + "\" t=\"inlineStr\"><is><t>" + text + "</t></is></c>";
  };
  std::string x = "<worksheet><sheetData><row r=\"1\">" + inline_text("A1", "id") +
                  inline_text("B1", "text") + inline_text("C1", kLatinName) + "</row>";
  for (int i = 0; i < rows; ++i) {
    const std::string r = std::to_string(i + 2);
    x += "<row r=\"" + r + "\"><c r=\"A" + r + "\"><v>" + std::to_string(i) + "</v></c>" +
         inline_text(("B" + r).c_str(), TextCaseOfRow(static_cast<size_t>(i)).stored) +
         inline_text(("C" + r).c_str(), TextCaseOfRow(static_cast<size_t>(i) + 3).stored) + "</row>";
  }
  return OneSheetXlsx(x + "</sheetData></worksheet>");
}

// String columns hand on well-formed UTF-8 on every road; rows keep what
// the file stores. A CSV file and an XLSX sheet past the parallel size,
// each row holding one case of the table in two string columns.
TEST(TypedRoads, StringColumnsReplaceIllFormedUtf8OnEveryRoad) {
  // Chosen large enough for both size checks below, so that the parallel roads do cut these
  // workbooks.
  constexpr int kRows = 14000;
  const std::string csv = TextCsv(kRows);
  const Bytes xlsx = TextXlsx(kRows);
  ASSERT_GT(csv.size(), 262144u);
  ASSERT_GT(xlsx.size(), 2u * 262144u);
  // All three workbooks are opened before the loop, and each is closed at the end of its own pass.
  const struct {
    const char* name;
    uint64_t wb;
  } workbooks[] = {{"csv memory", OpenCsv(csv)}, {"csv file", OpenCsvFile(csv)}, {"xlsx", OpenPackage(xlsx)}};
  for (const auto& book : workbooks) {
    SCOPED_TRACE(book.name);
    ASSERT_NE(book.wb, 0u);
    Specs s;
    s.Add("id", TB_COLUMN_INT64, false);
    s.Add("text", TB_COLUMN_STRING, false);
    s.Add(kLatinName, TB_COLUMN_STRING, false);
    for (const Road& road : EveryRoad(book.wb, s, 1)) {
      SCOPED_TRACE(road.name);
      // Table columns 1 and 2 land at 0 and 1 here; the id column is read but not compared.
      std::vector<std::string> got[2];  // the columns text and n\xE9
      road.read({[&](const tb_table& t) {
                   ASSERT_EQ(t.column_count, 3);
                   for (int32_t j : {1, 2}) {
                     const NativeColumn& c = t.columns[j];
                     ASSERT_EQ(c.type, TB_COLUMN_STRING);
                     AppendStrings(c.length, c.values, c.data, got[j - 1]);
                   }
                 },
                 [&](const ArrowArray& a) {
                   ASSERT_EQ(a.n_children, 3);
                   for (int32_t j : {1, 2}) {
                     const ArrowArray& c = *a.children[j];
                     AppendStrings(c.length, c.buffers[1], c.buffers[2], got[j - 1]);
                   }
                 }});
      const std::vector<std::string>& text = got[0];
      const std::vector<std::string>& other = got[1];
      ASSERT_EQ(text.size(), static_cast<size_t>(kRows));
      ASSERT_EQ(other.size(), static_cast<size_t>(kRows));
      for (size_t i = 0; i < text.size(); ++i) {
        ASSERT_EQ(text[i], TextCaseOfRow(i).typed) << "row " << i << ": " << TextCaseOfRow(i).name;
        ASSERT_EQ(other[i], TextCaseOfRow(i + 3).typed) << "row " << i << ": " << TextCaseOfRow(i + 3).name;
      }
    }

    ArrowArray array{};
    ArrowSchema schema{};
    ASSERT_EQ(tb_parse_arrow(book.wb, 0, s.Get(), s.Count(), 1, 1, &array, &schema), TB_OK) << LastError();
    ASSERT_EQ(schema.n_children, 3);
    // The field name is the spec's name with its bad byte replaced, as Arrow names have to be
    // UTF-8.
    EXPECT_STREQ(schema.children[2]->name, kLatinNameRead);
    array.release(&array);
    schema.release(&schema);
    tb_schema inferred{};
    ASSERT_EQ(tb_infer_schema(book.wb, 0, 1, 100, 0, &inferred), TB_OK) << LastError();
    ASSERT_EQ(inferred.count, 3);
    ASSERT_EQ(inferred.columns[2].name_count, 1);
    // The inferred name comes from the header cell, not from a caller's spec, and has to be
    // replaced in the same way.
    EXPECT_EQ(std::string(inferred.columns[2].names[0], static_cast<size_t>(inferred.columns[2].name_lens[0])),
              kLatinNameRead);
    tb_free_schema(&inferred);

    // Row views, row blobs and decoded rows hand on the stored bytes, from
    // which a caller may still tell an encoding.
    uint64_t cursor = 0;
    // One cursor serves the three checks in turn: the header and the first eleven rows as views,
    // the next row as a blob, and the rest decoded. The row numbers below depend on this order.
    ASSERT_EQ(tb_rows_open(book.wb, 0, &cursor), TB_OK);
    NativeRow header{};
    ASSERT_EQ(tb_rows_next_view(cursor, &header), TB_OK);
    ASSERT_EQ(header.cell_count, 3);
    EXPECT_EQ(std::string(header.cells[2].text, static_cast<size_t>(header.cells[2].text_len)), kLatinName);
    for (size_t i = 0; i < std::size(kTextCases); ++i) {
      NativeRow row{};
      ASSERT_EQ(tb_rows_next_view(cursor, &row), TB_OK);
      ASSERT_EQ(row.cell_count, 3);
      EXPECT_EQ(std::string(row.cells[1].text, static_cast<size_t>(row.cells[1].text_len)),
                TextCaseOfRow(i).stored)
          << TextCaseOfRow(i).name;
    }
    std::vector<uint8_t> blob(4096);
    int32_t len = 0;
    ASSERT_EQ(tb_rows_next(cursor, blob.data(), static_cast<int32_t>(blob.size()), &len), TB_OK);
    // The cell count, then per cell its column, kind and length before its
    // bytes: the second cell starts past the first.
    int32_t first_len = 0, n = 0;
    // The first cell's length lies at byte 12, after the cell count, the column and the kind, and
    // its text starts at 16. With a first text of two bytes the second cell starts at 18, its
    // length is at 26 and its text at 30.
    std::memcpy(&first_len, blob.data() + 12, 4);
    const size_t at = 16 + static_cast<size_t>(first_len);
    std::memcpy(&n, blob.data() + at + 8, 4);
    const size_t row_index = std::size(kTextCases);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(blob.data() + at + 12), static_cast<size_t>(n)),
              TextCaseOfRow(row_index).stored);
    tb_rows decoded{};
    ASSERT_EQ(tb_rows_read_all_decoded(cursor, &decoded), TB_OK);
    // Eleven views and one blob have been taken from the 14000 data rows, which leaves 13988.
    ASSERT_EQ(decoded.row_count, kRows - static_cast<int32_t>(row_index) - 1);
    for (int32_t r = 0; r < decoded.row_count; ++r) {
      const tb_cell_view& cell = decoded.rows[r].cells[1];
      // Decoded row 0 is data row 12, so the case is looked up with that shift.
      ASSERT_EQ(std::string(cell.text, static_cast<size_t>(cell.text_len)),
                TextCaseOfRow(row_index + 1 + static_cast<size_t>(r)).stored)
          << "row " << r;
    }
    tb_free_rows(&decoded);
    tb_rows_close(cursor);
    tb_close(book.wb);
  }
}

// XLSB text is UTF-16: an unpaired surrogate reaches every road as U+FFFD
// (Python's bytes.decode("utf-16-le", "replace")), never as the bytes of
// an encoded surrogate.
TEST(TypedRoads, XlsbUnpairedSurrogatesReachStringColumnsAsReplacement) {
  using namespace testing;
  // Hex escapes are used since a universal character name may not be a surrogate. The first
  // literal is split so that the "a" is not read as part of the escape.
  const std::u16string texts[] = {u"\xD800" u"a", u"b\xDC00", u"\xE9t\xE9", u"plain"};
  const std::string typed[] = {"\xEF\xBF\xBD" "a", "b\xEF\xBF\xBD", "\xC3\xA9t\xC3\xA9", "plain"};
  Bytes sheet = Record(129, {}) + Record(145, {});
  constexpr int kRows = 12000;
  for (int i = 0; i < kRows; ++i) {
    // Rows count from 0 and there is no header, so the specs go by index and the roads are made
    // with header row 0.
    Append(sheet, RowHdr(static_cast<uint32_t>(i)));
    Append(sheet, RealCell(0, 0, i));
    Append(sheet, StCell(1, 0, texts[i % 4]));
  }
  Append(sheet, EndSheetData());
  Append(sheet, Record(130, {}));
  // Checks that the sheet is past the size at which the parallel roads begin to cut it.
  ASSERT_GT(sheet.size(), 262144u);
  const uint64_t wb = OpenPackage(XlsbPackage({sheet}));
  ASSERT_NE(wb, 0u);
  Specs s;
  s.Add(nullptr, TB_COLUMN_INT64, false, 0);
  s.Add(nullptr, TB_COLUMN_STRING, false, 1);
  for (const Road& road : EveryRoad(wb, s, 0)) {
    SCOPED_TRACE(road.name);
    std::vector<std::string> text;
    road.read({[&](const tb_table& t) {
                 const NativeColumn& c = t.columns[1];
                 AppendStrings(c.length, c.values, c.data, text);
               },
               [&](const ArrowArray& a) {
                 const ArrowArray& c = *a.children[1];
                 AppendStrings(c.length, c.buffers[1], c.buffers[2], text);
               }});
    ASSERT_EQ(text.size(), static_cast<size_t>(kRows));
    // The four texts repeat by row number, so each chunk of rows meets all of them.
    for (size_t i = 0; i < text.size(); ++i) ASSERT_EQ(text[i], typed[i % 4]) << "row " << i;
  }
  tb_close(wb);
}

// A t="d" cell holding a time of day alone was a string on every road, so
// a number column got nulls. It is a date cell whose number is the fraction
// of the day, the same sequentially and in chunks; a date-time beside it
// keeps its serial.
TEST(TypedRoads, IsoTimesOfDayInDateCellsAreTheirDayFractionOnEveryRoad) {
  constexpr int kRows = 12000;
  // Returns the text of a time and the fraction of the day it stands for. Row 1 is 7919
  // milliseconds, written 00:00:07.919. The step spreads the rows over the whole day; 12000 steps
  // come to 95028000 milliseconds, so the times wrap once past midnight.
  const auto time_of = [](int i) {
    const int ms = (i * 7919) % 86400000;
    // Pads with zeros on the left. The width must be at least the number of digits, which holds
    // for hours, minutes, seconds and milliseconds.
    const auto digits = [](int v, size_t width) {
      std::string d = std::to_string(v);
      return std::string(width - d.size(), '0') + d;
    };
    const std::string text = digits(ms / 3600000, 2) + ":" + digits(ms / 60000 % 60, 2) + ":" +
                             digits(ms / 1000 % 60, 2) + "." + digits(ms % 1000, 3);
    // The fraction is found with one division and later compared without a tolerance, so a result
    // off by the last bit would fail.
    return std::make_pair(text, ms / 86400000.0);
  };
  std::string x = R"(<worksheet><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>t</t></is></c>)"
                  R"(<c r="B1" t="inlineStr"><is><t>dt</t></is></c></row>)";
  for (int i = 0; i < kRows; ++i) {
    const std::string r = std::to_string(i + 2);
    x += "<row r=\"" + r + "\"><c r=\"A" + r + "\" s=\"0\" t=\"d\"><v>" + time_of(i).first +
         "</v></c><c r=\"B" + r + "\" t=\"d\"><v>2024-03-01T12:00:00</v></c></row>";
  }
  const Bytes xlsx = OneSheetXlsx(x + "</sheetData></worksheet>");
  ASSERT_GT(xlsx.size(), 2u * 262144u);
  const uint64_t wb = OpenPackage(xlsx);
  ASSERT_NE(wb, 0u);
  Specs s;
  s.Add("t", TB_COLUMN_FLOAT64, true);
  s.Add("dt", TB_COLUMN_FLOAT64, true);
  for (const Road& road : EveryRoad(wb, s, 1)) {
    SCOPED_TRACE(road.name);
    Columns got(2);
    road.read({[&](const tb_table& t) { AppendTable(t, got); },
               [&](const ArrowArray& a) { AppendArrow(a, got); }});
    ASSERT_EQ(got[0].size(), static_cast<size_t>(kRows));
    ASSERT_EQ(got[1].size(), static_cast<size_t>(kRows));
    for (int i = 0; i < kRows; ++i) {
      ASSERT_EQ(got[0][static_cast<size_t>(i)], time_of(i).second) << "row " << i << " " << time_of(i).first;
      // 2024-03-01 has the serial 45352, and noon adds a half.
      ASSERT_EQ(got[1][static_cast<size_t>(i)], 45352.5) << "row " << i;
    }
  }
  tb_close(wb);
}

// ---- Schemas of tb_infer_schema read back on every road --------------------

// A value as every road reads it: its text, a number in decimal (float64
// as its shortest round-trip text), "true" or "false"; nullopt for a null.
using Cell = std::optional<std::string>;
using CellColumns = std::vector<std::vector<Cell>>;

// The shortest text that reads back as the same double.
std::string Float64Text(double v) {
  // The longest shortest-form double takes 24 characters, so 32 are enough.
  char buf[32];
  const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  return std::string(buf, end);
}

// Reads one value out of a column's block and must be asked only about rows that are present.
// Strings need the data block as well. Booleans are read as one byte each, as a tb_table stores
// them, so packed Arrow booleans have to be handled by the caller.
Cell ValueText(int32_t type, const void* values, const void* data, int64_t i) {
  switch (type) {
    case TB_COLUMN_STRING: {
      const auto* off = static_cast<const int32_t*>(values);
      return std::string(static_cast<const char*>(data) + off[i], static_cast<size_t>(off[i + 1] - off[i]));
    }
    case TB_COLUMN_INT64:
    case TB_COLUMN_TIME:
    case TB_COLUMN_TIMESTAMP: return std::to_string(static_cast<const int64_t*>(values)[i]);
    case TB_COLUMN_FLOAT64: return Float64Text(static_cast<const double*>(values)[i]);
    case TB_COLUMN_DATE: return std::to_string(static_cast<const int32_t*>(values)[i]);
    default: return static_cast<const uint8_t*>(values)[i] != 0 ? "true" : "false";
  }
}

// A missing bitmap means that each row is present.
bool Present(const void* validity, int64_t i) {
  return validity == nullptr || ((static_cast<const uint8_t*>(validity)[i / 8] >> (i % 8)) & 1) != 0;
}

void AppendTableCells(const tb_table& t, CellColumns& out) {
  ASSERT_EQ(static_cast<size_t>(t.column_count), out.size());
  for (int32_t j = 0; j < t.column_count; ++j) {
    const NativeColumn& c = t.columns[j];
    for (int64_t i = 0; i < c.length; ++i) {
      out[static_cast<size_t>(j)].push_back(Present(c.validity, i) ? ValueText(c.type, c.values, c.data, i)
                                                                   : std::nullopt);
    }
  }
}

void AppendArrowCells(const ArrowArray& a, const std::vector<int32_t>& types, CellColumns& out) {
  ASSERT_EQ(static_cast<size_t>(a.n_children), out.size());
  for (int64_t j = 0; j < a.n_children; ++j) {
    const ArrowArray& c = *a.children[j];
    const int32_t type = types[static_cast<size_t>(j)];
    // The loop below indexes the buffers from 0, which is right only for an array without an
    // offset.
    ASSERT_EQ(c.offset, 0);
    for (int64_t i = 0; i < c.length; ++i) {
      Cell v;
      if (Present(c.buffers[0], i)) {
        // Arrow packs eight booleans into a byte where a tb_table uses a whole byte for each, so
        // the bit is picked out here.
        if (type == TB_COLUMN_BOOL) {
          v = ((static_cast<const uint8_t*>(c.buffers[1])[i / 8] >> (i % 8)) & 1) != 0 ? "true" : "false";
        } else {
          // Only a string array has a third buffer, so it is not touched for the other types.
          v = ValueText(type, c.buffers[1], type == TB_COLUMN_STRING ? c.buffers[2] : nullptr, i);
        }
      }
      out[static_cast<size_t>(j)].push_back(v);
    }
  }
}

// The specs of an inferred schema, copied field by field.
Specs SpecsOf(const tb_schema& schema) {
  Specs s;
  for (int32_t i = 0; i < schema.count; ++i) {
    const tb_column_spec& c = schema.columns[i];
    // The names are copied into strings of their own, so the schema can be freed before the specs
    // are used.
    s.names.emplace_back(c.name_count > 0 ? std::string(c.names[0], static_cast<size_t>(c.name_lens[0]))
                                          : std::string());
    // The name pointers stay null here and are filled in by Get, as for specs that were added by
    // hand.
    s.specs.push_back(tb_column_spec{nullptr, nullptr, c.name_count, c.index, c.type, c.nullable});
  }
  return s;
}

// What one inferred column must be and read back.
struct WantedColumn {
  int32_t index = 0;
  // Empty when the column is expected to come without a name.
  std::optional<std::string> name;
  int32_t type = 0;
  std::vector<Cell> values;
};

// Infers the schema of sheet 0 (header row 1), checks it against `want`,
// then reads it back on every road and checks every value.
void ExpectInferredSchemaReadsBack(uint64_t wb, uint32_t flags, const std::vector<WantedColumn>& want) {
  tb_schema schema{};
  ASSERT_EQ(tb_infer_schema(wb, 0, 1, 100000, flags, &schema), TB_OK) << LastError();
  ASSERT_EQ(schema.count, static_cast<int32_t>(want.size()));
  std::vector<int32_t> types;
  for (size_t j = 0; j < want.size(); ++j) {
    SCOPED_TRACE("column " + std::to_string(j));
    const tb_column_spec& c = schema.columns[j];
    EXPECT_EQ(c.index, want[j].index);
    EXPECT_EQ(c.type, want[j].type);
    // Checked before the name is read, because a column without names has no first name to look
    // at.
    ASSERT_EQ(c.name_count, want[j].name ? 1 : 0);
    if (want[j].name) {
      EXPECT_EQ(std::string(c.names[0], static_cast<size_t>(c.name_lens[0])), *want[j].name);
    }
    types.push_back(c.type);
  }
  // The specs are used just as they were inferred, index and nullability included, so this shows
  // that an inferred schema can be handed straight back to a parse.
  Specs s = SpecsOf(schema);
  tb_free_schema(&schema);
  for (const Road& road : EveryRoad(wb, s, 1)) {
    SCOPED_TRACE(road.name);
    CellColumns got(want.size());
    // Arrow arrays do not carry their types, so the inferred ones are passed along to say how the
    // buffers are to be read.
    road.read({[&](const tb_table& t) { AppendTableCells(t, got); },
               [&](const ArrowArray& a) { AppendArrowCells(a, types, got); }});
    for (size_t j = 0; j < want.size(); ++j) {
      ASSERT_EQ(got[j].size(), want[j].values.size()) << "column " << j;
      for (size_t r = 0; r < got[j].size(); ++r) {
        ASSERT_EQ(got[j][r], want[j].values[r]) << "column " << j << " row " << r;
      }
    }
  }
}

using testing::Json;

// Strings in the golden file are taken as they stand. Numbers are written as the roads' values
// are, so that both sides compare as text: floats in their shortest form and the other types as
// whole numbers.
Cell GoldenCell(int32_t type, const Json& v) {
  if (v.type == Json::kNull) return std::nullopt;
  if (v.type == Json::kString) return v.string;
  if (type == TB_COLUMN_FLOAT64) return Float64Text(v.number);
  return std::to_string(static_cast<int64_t>(v.number));
}

// Files of other producers: header names that repeat read their own
// columns (each inferred spec names a cell whose namesake stands to its
// left), and date cells holding times of day are inferred as timestamps
// that keep them, while whole dates stay dates. inferred.json holds what
// openpyxl, xlrd and the npm xlsx package read from the same files.
TEST(InferredSchemas, FilesOfOtherProducersReadBackTheirOwnColumnsOnEveryRoad) {
  const std::string dir = std::string(TABULO_TEST_DATA_DIR) + "/typed/";
  std::ifstream in(dir + "inferred.json", std::ios::binary);
  const Json golden = Json::Parse(std::string(std::istreambuf_iterator<char>(in), {}));
  // The check function reads with header row 1, so the golden file must have been made for the
  // same row.
  ASSERT_EQ(golden["header_row"].number, 1);
  ASSERT_GE(golden["files"].size(), 5u);
  for (const auto& [file, columns] : golden["files"].object) {
    SCOPED_TRACE(file);
    std::vector<WantedColumn> want;
    for (size_t j = 0; j < columns.size(); ++j) {
      const Json& c = columns[j];
      WantedColumn w;
      w.index = static_cast<int32_t>(c["index"].number);
      // A name that is no JSON string leaves the wanted name empty, which asks for a column
      // without one.
      if (c["name"].type == Json::kString) w.name = c["name"].string;
      w.type = static_cast<int32_t>(c["type"].number);
      // The type has to be set before this, as it decides how the golden values are written.
      for (size_t r = 0; r < c["values"].size(); ++r) w.values.push_back(GoldenCell(w.type, c["values"][r]));
      want.push_back(std::move(w));
    }
    const std::string path = dir + file;
    uint64_t wb = 0;
    ASSERT_EQ(tb_open_file(path.data(), static_cast<int32_t>(path.size()), TB_FORMAT_AUTO, nullptr, &wb), TB_OK)
        << LastError();
    ExpectInferredSchemaReadsBack(wb, 0, want);
    tb_close(wb);
  }
}

// The same past the parallel thresholds, so that the sheet pipeline and the
// CSV ranges resolve the inferred specs too: an XLSX sheet whose header
// repeats "one" above date-times, whole dates and times (as date cells), and
// a CSV file whose header repeats "one" and "Two"/"two".
TEST(InferredSchemas, RepeatedNamesAndTimesOfDayOnTheParallelRoads) {
  constexpr int kRows = 9000;
  // Pads days and clock parts to the two digits that ISO texts need.
  const auto two = [](int v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
  std::string x = "<worksheet><sheetData><row r=\"1\">";
  const char* header[] = {"one", "one", "two"};
  for (int c = 0; c < 3; ++c) {
    x += std::string("<c r=\"") + static_cast<char>('A' + c) + "1\" t=\"inlineStr\"><is><t>" + header[c] +
         "</t></is></c>";
  }
  x += "</row>";
  std::vector<WantedColumn> want(3);
  for (int c = 0; c < 3; ++c) {
    // The middle column holds whole dates and is expected as a date; the other two carry a time
    // and are expected as timestamps. The first two share the name "one" and differ in index.
    want[static_cast<size_t>(c)] = {c, header[c], c == 1 ? TB_COLUMN_DATE : TB_COLUMN_TIMESTAMP, {}};
  }
  // 2024-03-01 is day 19783 after 1970-01-01.
  constexpr int64_t kMarch1 = 19783;
  constexpr int64_t kMicrosPerDay = 86400000000;
  // 1899-12-31, the day a time alone reads as in the 1900 system.
  constexpr int64_t kTimeDay = -25568;
  for (int i = 0; i < kRows; ++i) {
    const std::string r = std::to_string(i + 2);
    const int day = 1 + i % 28, hour = i % 24, minute = i % 60, second = (i * 7) % 60;
    const std::string time = two(hour) + ":" + two(minute) + ":" + two(second);
    // Row 1 is 01:01:07, which is 3667 seconds or 3667000000 microseconds. The last factor is 64
    // bits wide, since a full day of microseconds does not fit in 32.
    const int64_t micros = ((hour * 60 + minute) * 60 + second) * int64_t{1000000};
    x += "<row r=\"" + r + "\"><c r=\"A" + r + "\" t=\"d\"><v>2024-03-" + two(day) + "T" + time +
         "</v></c><c r=\"B" + r + "\" t=\"d\"><v>2024-03-" + two(day) + "</v></c><c r=\"C" + r +
         "\" t=\"d\"><v>" + time + "</v></c></row>";
    // The first day of the month is the base day itself, hence the minus 1: row 1 is the second of
    // March, day 19784.
    want[0].values.push_back(std::to_string((kMarch1 + day - 1) * kMicrosPerDay + micros));
    want[1].values.push_back(std::to_string(kMarch1 + day - 1));
    // The time alone is counted from its fixed day long before 1970, so these timestamps are
    // negative.
    want[2].values.push_back(std::to_string(kTimeDay * kMicrosPerDay + micros));
  }
  const Bytes xlsx = OneSheetXlsx(x + "</sheetData></worksheet>");
  ASSERT_GT(xlsx.size(), 2u * 262144u);
  {
    SCOPED_TRACE("xlsx");
    const uint64_t wb = OpenPackage(xlsx);
    ASSERT_NE(wb, 0u);
    ExpectInferredSchemaReadsBack(wb, 0, want);
    tb_close(wb);
  }

  std::string csv = "one,one,Two,two\n";
  std::vector<WantedColumn> csv_want = {{0, "one", TB_COLUMN_STRING, {}},
                                        {1, "one", TB_COLUMN_INT64, {}},
                                        {2, "Two", TB_COLUMN_FLOAT64, {}},
                                        {3, "two", TB_COLUMN_STRING, {}}};
  // Rows are added until the text is past the 262144 bytes at which the parallel parse starts; the
  // wanted values grow along with it.
  for (int i = 0; csv.size() < 300000; ++i) {
    const std::string n = std::to_string(i);
    csv += "s" + n + "," + n + "," + n + ".5,t" + n + "\n";
    csv_want[0].values.push_back("s" + n);
    csv_want[1].values.push_back(n);
    csv_want[2].values.push_back(Float64Text(i + 0.5));
    csv_want[3].values.push_back("t" + n);
  }
  for (const auto& [how, open] : kCsvOpeners) {
    SCOPED_TRACE(how);
    const uint64_t wb = open(csv);
    ASSERT_NE(wb, 0u);
    // CSV cells are all text, so this flag is needed to have columns of digits inferred as
    // numbers. The XLSX sheet above holds typed cells and does without it.
    ExpectInferredSchemaReadsBack(wb, TB_INFER_CLASSIFY_TEXT, csv_want);
    tb_close(wb);
  }
}

// A header cell longer than a spec's name may be (131,068 bytes) made every
// road refuse the inferred schema with -4 and no message. The column now
// comes without a name and reads by its index; a name of exactly the
// limit is kept.
TEST(InferredSchemas, AHeaderLongerThanASpecNameLeavesTheColumnUnnamed) {
  // One name is exactly as long as a spec allows, one is a byte longer and one is far past it, so
  // both sides of the limit are tried.
  const std::string longest(131068, 'h');
  const std::string too_long(131069, 'h');
  const std::string longer(200007, 'h');
  for (const std::string* name : {&too_long, &longer, &longest}) {
    SCOPED_TRACE(name->size());
    const bool kept = name->size() == longest.size();
    // The second column shows that a dropped name leaves its neighbour alone.
    const std::vector<WantedColumn> want = {
        {0, kept ? std::optional<std::string>(*name) : std::nullopt, TB_COLUMN_INT64, {"1", "3"}},
        {1, "b", TB_COLUMN_INT64, {"2", "4"}}};
    {
      SCOPED_TRACE("csv");
      tb_open_options options{};
      options.struct_size = TB_OPEN_OPTIONS_SIZE;
      // Raises the limit for a single cell to 1048576 bytes, well above the longest header here.
      options.csv_max_cell_bytes = 1 << 20;
      const std::string csv = *name + ",b\n1,2\n3,4\n";
      uint64_t wb = 0;
      ASSERT_EQ(tb_open_memory(reinterpret_cast<const uint8_t*>(csv.data()), static_cast<int32_t>(csv.size()),
                               TB_FORMAT_CSV, &options, &wb),
                TB_OK)
          << LastError();
      ExpectInferredSchemaReadsBack(wb, TB_INFER_CLASSIFY_TEXT, want);
      tb_close(wb);
    }
    {
      SCOPED_TRACE("xlsx");
      // The same two columns as inline strings and numbers. No text classification is asked for,
      // since the number cells already have their type.
      const uint64_t wb = OpenPackage(OneSheetXlsx(
          "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"inlineStr\"><is><t>" + *name +
          "</t></is></c><c r=\"B1\" t=\"inlineStr\"><is><t>b</t></is></c></row>"
          "<row r=\"2\"><c r=\"A2\"><v>1</v></c><c r=\"B2\"><v>2</v></c></row>"
          "<row r=\"3\"><c r=\"A3\"><v>3</v></c><c r=\"B3\"><v>4</v></c></row></sheetData></worksheet>"));
      ASSERT_NE(wb, 0u);
      ExpectInferredSchemaReadsBack(wb, 0, want);
      tb_close(wb);
    }
  }
}

// A caller's own columns keep their answers: the first name that matches
// anywhere decides, and the column's index only picks among the cells that
// carry that name; elsewhere the leftmost wins.
TEST(InferredSchemas, OwnIndexStandsOnlyWhereItsCellCarriesOneOfTheNames) {
  // The values are ten times the column's place counted from one, so a result of 20 means that
  // column 1 was read.
  const uint64_t wb = OpenCsv("one,One , two,x\n10,20,30,40\n");
  struct Case {
    const char* what;
    std::vector<const char*> names;
    int32_t index;
    int64_t value;
  };
  // For the names "two", "one" at index 1, the first name matches column 2, so the answer is 30
  // although column 1 carries the second name. For "One", "two" at index 2, the first name fits
  // columns 0 and 1 but not 2, so the leftmost gives 10. A name that matches nowhere, such as
  // "nope", is passed over.
  const Case cases[] = {
      {"own index holds the name", {"one"}, 1, 20},
      {"own index holds it after trim and case folding", {"ONE"}, 1, 20},
      {"own index holds the second name", {"nope", "one"}, 1, 20},
      {"own index holds the second name, the first matches elsewhere", {"two", "one"}, 1, 30},
      {"own index holds a later name that matches to its right", {"One", "two"}, 2, 10},
      {"index at the leftmost namesake", {"one"}, 0, 10},
      {"own index holds another name: the first match", {"one"}, 2, 10},
      {"own index past the row: the first match", {"two"}, 9, 30},
      {"negative index: the first match", {"one"}, -1, 10},
      {"first name wins over a later one to its left", {"two", "one"}, 3, 30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int32_t> lens;
    for (const char* n : c.names) lens.push_back(static_cast<int32_t>(std::strlen(n)));
    // The spec points into the case's names and the local lengths, so both have to live until the
    // parse returns.
    const tb_column_spec spec{c.names.data(), lens.data(), static_cast<int32_t>(c.names.size()), c.index,
                              TB_COLUMN_INT64, 0};
    tb_table t{};
    ASSERT_EQ(tb_parse_typed(wb, 0, &spec, 1, 1, 1, &t), TB_OK) << LastError();
    ASSERT_EQ(t.row_count, 1);
    EXPECT_EQ(static_cast<const int64_t*>(t.columns[0].values)[0], c.value);
    tb_free_table(&t);
  }
  tb_close(wb);
}

// Every -4 of the typed and Arrow exports says what was wrong.
TEST(TypedExportsTest, EveryInvalidArgumentSetsAMessage) {
  const uint64_t wb = OpenCsv("Id,Name\n1,a\n");
  const char* id = "Id";
  const int32_t id_len = 2;
  // This length is claimed for a name of only two bytes, so it has to be refused by its number,
  // before the name is read.
  const int32_t too_long = 131069;
  const int32_t negative = -1;
  const tb_column_spec good{&id, &id_len, 1, 0, TB_COLUMN_INT64, 0};
  const tb_column_spec many_names{&id, &id_len, 33, 0, TB_COLUMN_INT64, 0};
  const tb_column_spec no_names{nullptr, &id_len, 1, 0, TB_COLUMN_INT64, 0};
  const tb_column_spec no_lens{&id, nullptr, 1, 0, TB_COLUMN_INT64, 0};
  const tb_column_spec long_name{&id, &too_long, 1, 0, TB_COLUMN_INT64, 0};
  const tb_column_spec negative_len{&id, &negative, 1, 0, TB_COLUMN_INT64, 0};
  // A good spec in front shows that the message counts to the bad one and does not always say 0.
  const tb_column_spec second_bad[] = {good, many_names};
  // One bad spec array: its message for every export that takes specs.
  struct SpecCase {
    const char* what;
    const tb_column_spec* specs;
    int32_t count;
    const char* message;
  };
  // Two cases pass counts of 0 and 16385 with the address of a single spec, so the count has to be
  // checked before the array is walked.
  const SpecCase spec_cases[] = {
      {"specs NULL", nullptr, 1, "specs must not be NULL."},
      {"no specs", &good, 0, "spec_count must be 1 to 16384; got 0."},
      {"too many specs", &good, 16385, "spec_count must be 1 to 16384; got 16385."},
      {"33 names", &many_names, 1, "specs[0].name_count must be 0 to 32; got 33."},
      {"the second spec", second_bad, 2, "specs[1].name_count must be 0 to 32; got 33."},
      {"names NULL", &no_names, 1, "specs[0].names must not be NULL when name_count is 1."},
      {"name_lens NULL", &no_lens, 1, "specs[0].name_lens must not be NULL when name_count is 1."},
      {"a name too long", &long_name, 1, "specs[0].name_lens[0] must be 0 to 131068; got 131069."},
      {"a negative name length", &negative_len, 1, "specs[0].name_lens[0] must be 0 to 131068; got -1."},
  };
  using Call = std::function<int32_t(const tb_column_spec*, int32_t)>;
  // Each entry wraps one export in the same signature and gives it fresh outputs, with all the
  // other arguments valid, so the specs alone decide the result.
  const std::pair<const char*, Call> calls[] = {
      {"tb_parse_typed", [&](const tb_column_spec* s, int32_t n) {
         tb_table t{};
         return tb_parse_typed(wb, 0, s, n, 1, 1, &t);
       }},
      {"tb_typed_reader_open", [&](const tb_column_spec* s, int32_t n) {
         uint64_t r = 0;
         return tb_typed_reader_open(wb, 0, s, n, 1, 0, &r);
       }},
      {"tb_parse_arrow", [&](const tb_column_spec* s, int32_t n) {
         ArrowArray a{};
         ArrowSchema sc{};
         return tb_parse_arrow(wb, 0, s, n, 1, 1, &a, &sc);
       }},
      {"tb_parse_arrow_stream", [&](const tb_column_spec* s, int32_t n) {
         ArrowArrayStream st{};
         return tb_parse_arrow_stream(wb, 0, s, n, 1, 0, &st);
       }},
  };
  for (const auto& [name, call] : calls) {
    SCOPED_TRACE(name);
    for (const SpecCase& c : spec_cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(call(c.specs, c.count), TB_INVALID_ARGUMENT);
      EXPECT_EQ(LastError(), c.message);
    }
  }
  // NULL outputs, and a sample of the checks that always had a message.
  tb_table t{};
  uint64_t reader = 0;
  ArrowArray array{};
  ArrowSchema schema{};
  ArrowArrayStream stream{};
  Specs none;
  // Neither a name nor a usable index, so nothing says which column is meant.
  none.Add(nullptr, TB_COLUMN_INT64, false, -1);
  Specs nope;
  nope.Add("Nope", TB_COLUMN_INT64, false);
  const char* const kDegree = "degree_of_parallelism must be 0 (processor count) or positive; got -1.";
  const char* const kMaxRows = "max_rows must be 0 (unbounded) or positive; got -1.";
  // Each case has one bad argument in an otherwise good call. The exception is
  // tb_typed_reader_next, which gets a workbook id along with the null output: the output has to
  // be checked first, or the status would be the one for an unknown reader.
  const struct {
    const char* what;
    std::function<int32_t()> call;
    const char* message;
  } others[] = {
      {"tb_parse_typed out", [&] { return tb_parse_typed(wb, 0, &good, 1, 1, 1, nullptr); },
       "out must not be NULL."},
      {"tb_typed_reader_open out", [&] { return tb_typed_reader_open(wb, 0, &good, 1, 1, 0, nullptr); },
       "out must not be NULL."},
      {"tb_typed_reader_next out", [&] { return tb_typed_reader_next(wb, nullptr); }, "out must not be NULL."},
      {"tb_parse_arrow out_array", [&] { return tb_parse_arrow(wb, 0, &good, 1, 1, 1, nullptr, &schema); },
       "out_array must not be NULL."},
      {"tb_parse_arrow out_schema", [&] { return tb_parse_arrow(wb, 0, &good, 1, 1, 1, &array, nullptr); },
       "out_schema must not be NULL."},
      {"tb_parse_arrow_stream out", [&] { return tb_parse_arrow_stream(wb, 0, &good, 1, 1, 0, nullptr); },
       "out must not be NULL."},
      {"tb_infer_schema out", [&] { return tb_infer_schema(wb, 0, 1, 10, 0, nullptr); }, "out must not be NULL."},
      {"tb_parse_typed degree", [&] { return tb_parse_typed(wb, 0, &good, 1, 1, -1, &t); }, kDegree},
      {"tb_parse_arrow degree", [&] { return tb_parse_arrow(wb, 0, &good, 1, 1, -1, &array, &schema); }, kDegree},
      {"tb_typed_reader_open max_rows", [&] { return tb_typed_reader_open(wb, 0, &good, 1, 1, -1, &reader); },
       kMaxRows},
      {"tb_parse_arrow_stream max_rows", [&] { return tb_parse_arrow_stream(wb, 0, &good, 1, 1, -1, &stream); },
       kMaxRows},
      {"tb_parse_typed header_row", [&] { return tb_parse_typed(wb, 0, &good, 1, -1, 1, &t); },
       "header_row must be 0 (no header) or a positive row number; got -1."},
      {"tb_parse_arrow negative sheet", [&] { return tb_parse_arrow(wb, -1, &good, 1, 1, 1, &array, &schema); },
       "sheet must be a zero-based index; got -1."},
      {"tb_parse_arrow_stream no index", [&] { return tb_parse_arrow_stream(wb, 0, none.Get(), 1, 0, 0, &stream); },
       "a column spec with no name must have a non-negative index."},
      {"tb_typed_reader_open no match", [&] { return tb_typed_reader_open(wb, 0, nope.Get(), 1, 1, 0, &reader); },
       "no column header matches any of \"Nope\"."},
      {"tb_parse_typed header past the end", [&] { return tb_parse_typed(wb, 0, &good, 1, 5, 4, &t); },
       "sheet has fewer than 5 row(s); cannot resolve header_row."},
  };
  for (const auto& c : others) {
    SCOPED_TRACE(c.what);
    // A status without its own message would show here, as each case expects a different call's
    // message from the one before or the same text set anew.
    EXPECT_EQ(c.call(), TB_INVALID_ARGUMENT);
    EXPECT_EQ(LastError(), c.message);
  }
  tb_close(wb);
}

}  // namespace
}  // namespace tabulo::native
