// tb_write_typed and tb_write_typed_to_memory through the C interface: the
// checks in their order, tables that come back equal through tb_parse_typed
// over the values each format keeps, the values each format refuses, and
// where the output goes (or does not) when a call fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tabulo/tabulo.h"
#include "tests/core/io/temp_path.h"
#include "tests/core/writer/zip/zip_test_support.h"

namespace {

using ::testing::HasSubstr;

std::string LastError() {
  int32_t len = 0;
  const char* p = tb_last_error_ptr(&len);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(len));
}

// Leaves a known message as the thread's last error.
const char* const kMarker = "tb_open_write_handle_to_memory needs an explicit format (XLS/XLSX/XLSB/CSV); got format 0.";
void SetMarker() {
  uint64_t id = 0;
  ASSERT_EQ(tb_open_write_handle_to_memory(0, nullptr, &id), TB_INVALID_ARGUMENT);
  ASSERT_EQ(LastError(), kMarker);
}

std::string TempPath(const std::string& leaf) { return ::tabulo::testing::TempPath("typedw_" + leaf); }

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return out;
  int c;
  while ((c = std::fgetc(f)) != EOF) out.push_back(static_cast<uint8_t>(c));
  std::fclose(f);
  return out;
}

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// One column as the test holds it: values as int64 or double or text, and
// which rows are present.
struct Col {
  std::string name;
  int32_t type = 0;
  std::vector<int64_t> ints;  // int64, bool, date, time, timestamp
  std::vector<double> doubles;
  std::vector<std::string> texts;
  std::vector<bool> present;  // empty = every row present
  size_t Rows() const { return type == TB_COLUMN_STRING ? texts.size() : type == TB_COLUMN_FLOAT64 ? doubles.size() : ints.size(); }
  bool Present(size_t r) const { return present.empty() || present[r]; }
};

Col Strings(std::string name, std::vector<std::string> v, std::vector<bool> present = {}) {
  Col c;
  c.name = std::move(name);
  c.type = TB_COLUMN_STRING;
  c.texts = std::move(v);
  c.present = std::move(present);
  return c;
}
Col Ints(std::string name, int32_t type, std::vector<int64_t> v, std::vector<bool> present = {}) {
  Col c;
  c.name = std::move(name);
  c.type = type;
  c.ints = std::move(v);
  c.present = std::move(present);
  return c;
}
Col Doubles(std::string name, std::vector<double> v, std::vector<bool> present = {}) {
  Col c;
  c.name = std::move(name);
  c.type = TB_COLUMN_FLOAT64;
  c.doubles = std::move(v);
  c.present = std::move(present);
  return c;
}

// The C structures over a set of columns, kept alive together; the test
// may edit the structures afterwards to break them.
struct CTable {
  std::vector<Col> cols;
  std::vector<std::vector<uint8_t>> blocks;
  std::vector<const char*> name_ptrs;
  std::vector<int32_t> name_lens;
  std::vector<tb_column_spec> specs;
  std::vector<NativeColumn> columns;
  tb_table table{};

  explicit CTable(std::vector<Col> c, bool named = true) : cols(std::move(c)) {
    blocks.reserve(cols.size() * 3);
    name_ptrs.resize(cols.size());
    name_lens.resize(cols.size());
    for (size_t i = 0; i < cols.size(); ++i) {
      const Col& col = cols[i];
      const size_t rows = col.Rows();
      NativeColumn n{};
      n.type = col.type;
      n.length = static_cast<int64_t>(rows);
      switch (col.type) {
        case TB_COLUMN_STRING: {
          std::vector<int32_t> offsets{0};
          std::string data;
          for (const std::string& s : col.texts) {
            data += s;
            offsets.push_back(static_cast<int32_t>(data.size()));
          }
          n.values = Keep(offsets.data(), offsets.size() * 4);
          n.data = Keep(data.data(), data.size());
          n.data_len = static_cast<int64_t>(data.size());
          break;
        }
        case TB_COLUMN_FLOAT64: n.values = Keep(col.doubles.data(), rows * 8); break;
        case TB_COLUMN_BOOL: {
          std::vector<uint8_t> b;
          for (int64_t v : col.ints) b.push_back(static_cast<uint8_t>(v));
          n.values = Keep(b.data(), b.size());
          break;
        }
        case TB_COLUMN_DATE: {
          std::vector<int32_t> d;
          for (int64_t v : col.ints) d.push_back(static_cast<int32_t>(v));
          n.values = Keep(d.data(), d.size() * 4);
          break;
        }
        default: n.values = Keep(col.ints.data(), rows * 8); break;
      }
      if (!col.present.empty()) {
        std::vector<uint8_t> bits((rows + 7) / 8, 0);
        for (size_t r = 0; r < rows; ++r) {
          if (col.present[r]) bits[r / 8] |= static_cast<uint8_t>(1u << (r % 8));
        }
        n.validity = Keep(bits.data(), bits.size());
      }
      columns.push_back(n);
      name_ptrs[i] = col.name.c_str();
      name_lens[i] = static_cast<int32_t>(col.name.size());
      tb_column_spec s{};
      if (named) {
        s.names = &name_ptrs[i];
        s.name_lens = &name_lens[i];
        s.name_count = 1;
      }
      s.index = static_cast<int32_t>(i);
      s.type = col.type;
      s.nullable = 1;
      specs.push_back(s);
    }
    table.column_count = static_cast<int32_t>(columns.size());
    table.row_count = columns.empty() ? 0 : columns[0].length;
    table.columns = columns.data();
  }
  CTable(const CTable&) = delete;

  uint8_t* Keep(const void* p, size_t n) {
    blocks.emplace_back(n + 1, 0);  // never empty, so never a NULL block
    if (n != 0) std::memcpy(blocks.back().data(), p, n);
    return blocks.back().data();
  }
  int32_t* Offsets(size_t i) { return static_cast<int32_t*>(columns[i].values); }
};

// 0 with the bytes, or the failure's code with none.
int32_t ToMemory(int32_t format, CTable& t, std::vector<uint8_t>* bytes,
                 const tb_write_options* options = nullptr) {
  tb_buffer out{reinterpret_cast<uint8_t*>(8), 3};
  const int32_t rc = tb_write_typed_to_memory(format, t.specs.data(), &t.table, options, &out);
  bytes->clear();
  if (out.data != nullptr) bytes->assign(out.data, out.data + out.length);
  if (rc != TB_OK) {
    EXPECT_TRUE(out.data == nullptr && out.length == 0);
  }
  tb_free_buffer(&out);
  return rc;
}

std::vector<uint8_t> WriteMemory(int32_t format, CTable& t, const tb_write_options* options = nullptr) {
  std::vector<uint8_t> bytes;
  EXPECT_EQ(ToMemory(format, t, &bytes, options), TB_OK) << LastError();
  return bytes;
}

std::vector<uint8_t> WriteFile(int32_t format, CTable& t, const tb_write_options* options = nullptr) {
  std::string leaf = "file_";
  leaf += std::to_string(format);
  const std::string path = TempPath(leaf);
  EXPECT_EQ(tb_write_typed(path.data(), static_cast<int32_t>(path.size()), format, t.specs.data(), &t.table,
                           options),
            TB_OK)
      << LastError();
  std::vector<uint8_t> bytes = ReadFile(path);
  std::remove(path.c_str());
  return bytes;
}

uint64_t OpenBytes(const std::vector<uint8_t>& bytes, int32_t format) {
  uint64_t wb = 0;
  EXPECT_EQ(tb_open_memory(bytes.data(), static_cast<int32_t>(bytes.size()), format, nullptr, &wb), TB_OK)
      << LastError();
  return wb;
}

// Each cell of a parsed column as text, "null" for an absent one.
std::string CellOf(const NativeColumn& c, int64_t r) {
  if (c.validity != nullptr && ((c.validity[r / 8] >> (r % 8)) & 1) == 0) return "null";
  switch (c.type) {
    case TB_COLUMN_STRING: {
      const auto* o = static_cast<const int32_t*>(c.values);
      return "'" + std::string(reinterpret_cast<const char*>(c.data) + o[r], static_cast<size_t>(o[r + 1] - o[r])) + "'";
    }
    case TB_COLUMN_FLOAT64: {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%.17g", static_cast<const double*>(c.values)[r]);
      return buf;
    }
    case TB_COLUMN_BOOL: return std::to_string(static_cast<const uint8_t*>(c.values)[r]);
    case TB_COLUMN_DATE: return std::to_string(static_cast<const int32_t*>(c.values)[r]);
    default: return std::to_string(static_cast<const int64_t*>(c.values)[r]);
  }
}

// What the table should read back as: strings never null (an absent one
// reads as the empty string), bools as 0/1.
std::vector<std::string> Expected(const CTable& t) {
  std::vector<std::string> out;
  for (size_t i = 0; i < t.cols.size(); ++i) {
    const Col& c = t.cols[i];
    for (size_t r = 0; r < c.Rows(); ++r) {
      std::string v;
      if (c.type == TB_COLUMN_STRING) {
        v = "'" + (c.Present(r) ? c.texts[r] : std::string()) + "'";
      } else if (!c.Present(r)) {
        v = "null";
      } else if (c.type == TB_COLUMN_FLOAT64) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.17g", c.doubles[r]);
        v = buf;
      } else if (c.type == TB_COLUMN_BOOL) {
        v = c.ints[r] != 0 ? "1" : "0";
      } else {
        v = std::to_string(c.ints[r]);
      }
      out.push_back(std::to_string(i) + "/" + std::to_string(r) + "=" + v);
    }
  }
  return out;
}

// The first sheet parsed back with the table's own specs (by name when it
// has a header row, else by position).
std::vector<std::string> ParseBack(const std::vector<uint8_t>& bytes, int32_t format, CTable& t, bool header = true) {
  std::vector<std::string> cells;
  const uint64_t wb = OpenBytes(bytes, format);
  if (wb == 0) return cells;
  tb_table out{};
  const int32_t rc = tb_parse_typed(wb, 0, t.specs.data(), static_cast<int32_t>(t.specs.size()), header ? 1 : 0, 1, &out);
  EXPECT_EQ(rc, TB_OK) << LastError();
  for (int32_t c = 0; c < out.column_count; ++c) {
    for (int64_t r = 0; r < out.columns[c].length; ++r) {
      cells.push_back(std::to_string(c) + "/" + std::to_string(r) + "=" + CellOf(out.columns[c], r));
    }
  }
  tb_free_table(&out);
  EXPECT_EQ(tb_close(wb), TB_OK);
  return cells;
}

constexpr int64_t k2p53 = int64_t{1} << 53;
constexpr int64_t kDayUs = 86400000000;

// Every column type over the values a format keeps, nulls included.
std::vector<Col> Domain(int32_t format, bool date1904) {
  const bool csv = format == TB_FORMAT_CSV;
  const bool text_ints = csv || format == TB_FORMAT_XLSX;  // the others store doubles
  const std::vector<bool> last_null = {true, true, true, true, true, false};
  // Days since 1970 of the workbook's first day: 1899-12-31 (serial 0) or
  // 1904-01-01.
  const int64_t first_day = csv ? -719162 : date1904 ? -24107 : -25568;
  std::string long_text;
  for (int i = 0; i < 32767 / 2; ++i) long_text += "\xF0\x9F\x98\x80";  // two UTF-16 units each
  long_text += "z";
  return {
      // An absent text reads back as the empty string.
      Strings("text", {"", "plain", "x,y \"q\"\r\nz", " lead & <trail> \xC3\xA9t\xC3\xA9 \xE2\x82\xAC", "absent", long_text},
              {true, true, true, true, false, true}),
      Ints("int", TB_COLUMN_INT64,
           {0, -1, text_ints ? std::numeric_limits<int64_t>::max() : k2p53,
            text_ints ? std::numeric_limits<int64_t>::min() : -k2p53, 123456789012345, 7},
           last_null),
      Doubles("float", {0.5, -1e300, 3.141592653589793, 5e-324, std::numeric_limits<double>::max(), 0},
              last_null),
      Ints("bool", TB_COLUMN_BOOL, {1, 0, 2, 255, 0, 1}, last_null),
      Ints("date", TB_COLUMN_DATE, {first_day, first_day + 1, 0, first_day + 60, 2932896, 0}, last_null),
      Ints("time", TB_COLUMN_TIME, {1, 86399999999, 45296789001, 1000, 43200000000, 0}, last_null),
      Ints("stamp", TB_COLUMN_TIMESTAMP,
           {0, first_day * kDayUs, csv ? 253402300799999999 : 253402300799999000,
            csv ? 1700000000123457 : 1700000000123000, csv ? -62135596799999999 : -1000, 0},
           last_null),
  };
}

TEST(TypedWrite, RoundTripsOverEachFormatsDomain) {
  struct Case {
    const char* name;
    int32_t format;
    bool date1904;
    bool to_file;
  };
  const Case cases[] = {
      {"xls memory", TB_FORMAT_XLS, false, false},   {"xls file", TB_FORMAT_XLS, false, true},
      {"xls 1904", TB_FORMAT_XLS, true, false},      {"xlsx memory", TB_FORMAT_XLSX, false, false},
      {"xlsx file", TB_FORMAT_XLSX, false, true},    {"xlsx 1904", TB_FORMAT_XLSX, true, true},
      {"xlsb memory", TB_FORMAT_XLSB, false, false}, {"xlsb file", TB_FORMAT_XLSB, false, true},
      {"xlsb 1904", TB_FORMAT_XLSB, true, false},    {"csv memory", TB_FORMAT_CSV, false, false},
      {"csv file", TB_FORMAT_CSV, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTable t(Domain(c.format, c.date1904));
    tb_write_options o{};
    o.struct_size = TB_WRITE_OPTIONS_SIZE;
    o.date1904 = c.date1904 ? TB_OPT_TRUE : TB_OPT_DEFAULT;
    const std::vector<uint8_t> bytes = c.to_file ? WriteFile(c.format, t, &o) : WriteMemory(c.format, t, &o);
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ(ParseBack(bytes, c.format, t), Expected(t));
  }
}

TEST(TypedWrite, TablesWithoutHeaderOrRows) {
  for (int32_t format : {TB_FORMAT_XLS, TB_FORMAT_XLSX, TB_FORMAT_XLSB, TB_FORMAT_CSV}) {
    SCOPED_TRACE(format);
    CTable unnamed({Ints("", TB_COLUMN_INT64, {4, 5}), Strings("", {"a", "b"})}, false);
    EXPECT_EQ(ParseBack(WriteMemory(format, unnamed), format, unnamed, false), Expected(unnamed));

    CTable header_only({Ints("n", TB_COLUMN_INT64, {}), Strings("s", {})});
    const std::vector<uint8_t> bytes = WriteMemory(format, header_only);
    EXPECT_EQ(ParseBack(bytes, format, header_only), std::vector<std::string>{});
    if (format == TB_FORMAT_CSV) {
      EXPECT_EQ(Text(bytes), "n,s\r\n");
    }
  }
  // No header and no rows: a CSV without a byte.
  CTable empty({Ints("", TB_COLUMN_INT64, {})}, false);
  std::vector<uint8_t> bytes{1};
  EXPECT_EQ(ToMemory(TB_FORMAT_CSV, empty, &bytes), TB_OK);
  EXPECT_TRUE(bytes.empty());
}

TEST(TypedWrite, CsvTextOfEveryTypeAndOptions) {
  CTable t({Strings("s", {"a;b", "", "q"}, {true, true, false}), Ints("b", TB_COLUMN_BOOL, {2, 0, 9}, {true, true, false}),
            Ints("d", TB_COLUMN_DATE, {-719162, 2932896, 77}, {true, true, false}),
            Ints("ts", TB_COLUMN_TIMESTAMP, {0, 1, 5}, {true, true, false})});
  tb_write_options o{};
  o.struct_size = TB_WRITE_OPTIONS_SIZE;
  o.csv_delimiter = ';';
  o.csv_quote = '\'';
  const std::string text = Text(WriteMemory(TB_FORMAT_CSV, t, &o));
  // A null row writes empty cells whatever its values hold.
  EXPECT_THAT(text, HasSubstr("s;b;d;ts\r\n'a;b';"));
  EXPECT_THAT(text, HasSubstr("\r\n;;;\r\n"));
  EXPECT_THAT(text, HasSubstr("0001-01-01"));
  EXPECT_THAT(text, HasSubstr("9999-12-31"));
  EXPECT_THAT(text, HasSubstr("Z"));

  // The same cells through a writer handle give the same bytes.
  uint64_t h = 0;
  ASSERT_EQ(tb_open_write_handle_to_memory(TB_FORMAT_CSV, &o, &h), TB_OK);
  ASSERT_EQ(tb_start_sheet(h, "Sheet1", 6), TB_OK);
  auto row = [&](const std::function<void()>& cells) {
    ASSERT_EQ(tb_start_row(h), TB_OK);
    cells();
    ASSERT_EQ(tb_end_row(h), TB_OK);
  };
  row([&] {
    for (const char* n : {"s", "b", "d", "ts"}) tb_write_string(h, n, static_cast<int32_t>(std::strlen(n)));
  });
  row([&] {
    tb_write_string(h, "a;b", 3);
    tb_write_bool(h, 1);
    tb_write_date(h, -719162);
    tb_write_timestamp(h, 0);
  });
  row([&] {
    tb_write_string(h, "", 0);
    tb_write_bool(h, 0);
    tb_write_date(h, 2932896);
    tb_write_timestamp(h, 1);
  });
  row([&] {
    for (int32_t type : {0, 3, 4, 6}) tb_write_null(h, type);
  });
  tb_buffer buf{};
  ASSERT_EQ(tb_write_handle_bytes(h, &buf), TB_OK);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data), buf.length), text);
  tb_free_buffer(&buf);
  EXPECT_EQ(tb_close_write_handle(h), TB_OK);
}

TEST(TypedWrite, XlsxColumnStylesAreRegisteredOncePerCall) {
  CTable t({Ints("t1", TB_COLUMN_TIME, {1000000}), Ints("d", TB_COLUMN_DATE, {1}),
            Ints("ts1", TB_COLUMN_TIMESTAMP, {0}), Ints("t2", TB_COLUMN_TIME, {2000000}),
            Ints("ts2", TB_COLUMN_TIMESTAMP, {1}), Ints("n", TB_COLUMN_INT64, {3})});
  const std::vector<uint8_t> bytes = WriteMemory(TB_FORMAT_XLSX, t);
  std::string styles, sheet;
  for (auto& [name, b] : tabulo::zip_test::ReadBack(bytes)) {
    if (name == "xl/styles.xml") styles.assign(b.begin(), b.end());
    if (name == "xl/worksheets/sheet1.xml") sheet.assign(b.begin(), b.end());
  }
  auto count = [](const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(styles, "formatCode=\"hh:mm:ss\""), 1u) << styles;
  EXPECT_EQ(count(styles, "formatCode=\"yyyy-mm-dd hh:mm:ss\""), 1u) << styles;
  EXPECT_THAT(styles, HasSubstr("numFmtId=\"14\""));
  // The two time columns share one style, the two timestamp columns
  // another, the date column takes the built-in date style, the int64
  // column none.
  const std::string tm = "style=\"2\"", ts = "style=\"3\"";
  EXPECT_THAT(sheet, HasSubstr("<cols><col min=\"1\" max=\"1\" " + tm + "/><col min=\"2\" max=\"2\" style=\"1\"/>"
                               "<col min=\"3\" max=\"3\" " + ts + "/><col min=\"4\" max=\"4\" " + tm +
                               "/><col min=\"5\" max=\"5\" " + ts + "/></cols>"));
  EXPECT_THAT(sheet, HasSubstr("<row><c s=\"2\"><v>1.1574074074074073E-05</v></c><c s=\"1\"><v>25570</v></c>"));
}

TEST(TypedWrite, XlsContinuesPastASheetsRows) {
  // 65,535 data rows and the header fill one BIFF8 sheet; one more row
  // goes on to "Data (2)".
  std::vector<int64_t> v(65536);
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int64_t>(i);
  CTable t({Ints("n", TB_COLUMN_INT64, v)});
  tb_write_options o{};
  o.struct_size = TB_WRITE_OPTIONS_SIZE;
  o.sheet_name = "Data";
  o.sheet_name_len = 4;
  const uint64_t wb = OpenBytes(WriteMemory(TB_FORMAT_XLS, t, &o), TB_FORMAT_XLS);
  int32_t sheets = 0;
  ASSERT_EQ(tb_sheet_count(wb, &sheets), TB_OK);
  EXPECT_EQ(sheets, 2);
  char name[64];
  int32_t len = 0;
  ASSERT_EQ(tb_sheet_name_at(wb, 1, name, sizeof name, &len), TB_OK);
  EXPECT_EQ(std::string(name, static_cast<size_t>(len)), "Data (2)");
  tb_table out{};
  ASSERT_EQ(tb_parse_typed(wb, 0, t.specs.data(), 1, 1, 1, &out), TB_OK) << LastError();
  EXPECT_EQ(out.row_count, 65535);
  tb_free_table(&out);
  EXPECT_EQ(tb_close(wb), TB_OK);
}

// A write that fails part-way: -5 with the message, the memory form returns
// nothing, the file keeps what was written before.
TEST(TypedWrite, ValuesAndLimitsTheFormatRefuses) {
  struct Case {
    const char* name;
    int32_t format;
    std::function<std::vector<Col>()> cols;
    const char* sheet;  // sheet_name, or NULL
    const char* message;
  };
  const std::vector<Case> cases = {
      {"day past 9999", TB_FORMAT_CSV, [] { return std::vector<Col>{Ints("d", TB_COLUMN_DATE, {1, 2932897})}; }, nullptr,
       nullptr},
      {"day before 0001", TB_FORMAT_XLSB, [] { return std::vector<Col>{Ints("d", TB_COLUMN_DATE, {1, -719163})}; },
       nullptr, nullptr},
      {"day before the epoch", TB_FORMAT_XLSX,
       [] { return std::vector<Col>{Ints("d", TB_COLUMN_DATE, {-25568, -25569})}; }, nullptr,
       "Dates before the workbook epoch cannot be written to Excel. (Parameter 'oadate')"},
      {"time of a whole day", TB_FORMAT_XLS,
       [] { return std::vector<Col>{Ints("t", TB_COLUMN_TIME, {86399999999, 86400000000})}; }, nullptr, nullptr},
      {"negative time", TB_FORMAT_CSV, [] { return std::vector<Col>{Ints("t", TB_COLUMN_TIME, {0, -1})}; }, nullptr,
       nullptr},
      {"timestamp past 9999", TB_FORMAT_CSV,
       [] { return std::vector<Col>{Ints("ts", TB_COLUMN_TIMESTAMP, {253402300799999999, 253402300800000000})}; },
       nullptr, nullptr},
      {"timestamp overflowing ticks", TB_FORMAT_XLSB,
       [] { return std::vector<Col>{Ints("ts", TB_COLUMN_TIMESTAMP, {0, std::numeric_limits<int64_t>::max()})}; },
       nullptr, nullptr},
      {"apostrophe sheet", TB_FORMAT_XLSX, [] { return std::vector<Col>{Ints("n", TB_COLUMN_INT64, {1})}; }, "'x",
       "Sheet names cannot begin or end with an apostrophe. (Parameter 'name')"},
      {"257 columns in XLS", TB_FORMAT_XLS,
       [] {
         std::vector<Col> cols;
         for (int i = 0; i < 257; ++i) {
           std::string name = "c";
           name += std::to_string(i);
           cols.push_back(Ints(name, TB_COLUMN_INT64, {i}));
         }
         return cols;
       },
       nullptr, "BIFF8 worksheets are limited to 256 columns."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CTable t(c.cols());
    tb_write_options o{};
    o.struct_size = TB_WRITE_OPTIONS_SIZE;
    if (c.sheet != nullptr) {
      o.sheet_name = c.sheet;
      o.sheet_name_len = static_cast<int32_t>(std::strlen(c.sheet));
    }
    std::vector<uint8_t> bytes;
    EXPECT_EQ(ToMemory(c.format, t, &bytes, &o), TB_ERROR);
    const std::string message = LastError();
    EXPECT_FALSE(message.empty());
    if (c.message != nullptr) {
      EXPECT_EQ(message, c.message);
    }

    const std::string path = TempPath("refused");
    EXPECT_EQ(tb_write_typed(path.data(), static_cast<int32_t>(path.size()), c.format, t.specs.data(), &t.table, &o),
              TB_ERROR);
    EXPECT_EQ(LastError(), message);
    EXPECT_TRUE(Exists(path));
    if (c.format == TB_FORMAT_CSV) {
      // The header and the first row were written before the refused value.
      EXPECT_THAT(Text(ReadFile(path)), ::testing::MatchesRegex("[a-z]+\r\n[^\r\n]+\r\n.*"));
    }
    std::remove(path.c_str());
  }
}

const char* const kDash = "every column spec must have a name, or none may \xE2\x80\x94 tb_write_typed cannot write a partial header row.";

// Every check before output exists, in order: what each returns and leaves
// as the last error, for both exports; no file is created.
TEST(TypedWrite, ChecksInOrderCreateNothing) {
  struct Case {
    const char* name;
    std::function<void(CTable&, tb_write_options&, int32_t&)> edit;
    int32_t rc;
    const char* message;  // NULL: the earlier message stays
  };
  auto opts = [](tb_write_options& o) { o.struct_size = TB_WRITE_OPTIONS_SIZE; };
  const std::vector<Case> cases = {
      {"no columns", [](CTable& t, tb_write_options&, int32_t&) { t.table.column_count = 0; }, TB_INVALID_ARGUMENT,
       nullptr},
      {"16385 columns", [](CTable& t, tb_write_options&, int32_t&) { t.table.column_count = 16385; },
       TB_INVALID_ARGUMENT, nullptr},
      {"33 names", [](CTable& t, tb_write_options&, int32_t&) { t.specs[1].name_count = 33; }, TB_INVALID_ARGUMENT,
       "specs[1].name_count must be 0 to 32; got 33."},
      {"names array NULL", [](CTable& t, tb_write_options&, int32_t&) { t.specs[0].names = nullptr; },
       TB_INVALID_ARGUMENT, "specs[0].names must not be NULL when name_count is 1."},
      {"name length -1", [](CTable& t, tb_write_options&, int32_t&) { t.name_lens[2] = -1; }, TB_INVALID_ARGUMENT,
       "specs[2].name_lens[0] must be 0 to 131068; got -1."},
      {"NULL name", [](CTable& t, tb_write_options&, int32_t&) { t.name_ptrs[2] = nullptr; }, TB_ERROR,
       "Value cannot be null. (Parameter 'specs[2].names[0]')"},
      {"struct_size 24", [](CTable&, tb_write_options& o, int32_t&) { o.struct_size = 24; }, TB_INVALID_ARGUMENT,
       "tb_write_options.struct_size is 24, but this library expects 32."},
      {"struct_size 48 before a bad format", [](CTable&, tb_write_options& o, int32_t& f) { o.struct_size = 48; f = 0; },
       TB_INVALID_ARGUMENT, "tb_write_options.struct_size is 48, but this library expects 32."},
      {"sheet_name_len", [&](CTable&, tb_write_options& o, int32_t&) { opts(o); o.sheet_name = "x"; o.sheet_name_len = 131069; },
       TB_INVALID_ARGUMENT, "tb_write_options.sheet_name_len is out of range; got 131069."},
      {"32-unit sheet name", [&](CTable&, tb_write_options& o, int32_t&) { opts(o); o.sheet_name = "abcdefghijklmnopqrstuvwxyz012345"; o.sheet_name_len = 32; },
       TB_INVALID_ARGUMENT, "tb_write_options.sheet_name must be 1-31 characters; got 32."},
      {"sheet name with ?", [&](CTable&, tb_write_options& o, int32_t&) { opts(o); o.sheet_name = "a?b"; o.sheet_name_len = 3; },
       TB_INVALID_ARGUMENT, "tb_write_options.sheet_name must not contain any of : \\ / ? * [ ] ; got \"a?b\"."},
      {"csv_quote 256", [&](CTable&, tb_write_options& o, int32_t&) { opts(o); o.csv_quote = 256; },
       TB_INVALID_ARGUMENT, "tb_write_options.csv_quote must be 0 (default) or a byte value 1-255; got 256."},
      {"use_shared_strings 3", [&](CTable&, tb_write_options& o, int32_t&) { opts(o); o.use_shared_strings = 3; },
       TB_INVALID_ARGUMENT, "tb_write_options.use_shared_strings must be TB_OPT_DEFAULT/FALSE/TRUE (0/1/2); got 3."},
      {"format 0 before a bad table", [](CTable& t, tb_write_options&, int32_t& f) { f = 0; t.table.row_count = -1; },
       TB_INVALID_ARGUMENT, "<export> needs an explicit format (XLS/XLSX/XLSB/CSV); got format 0."},
      {"format 5", [](CTable&, tb_write_options&, int32_t& f) { f = 5; }, TB_INVALID_ARGUMENT,
       "<export> needs an explicit format (XLS/XLSX/XLSB/CSV); got format 5."},
      {"row_count -1", [](CTable& t, tb_write_options&, int32_t&) { t.table.row_count = -1; }, TB_INVALID_ARGUMENT,
       "tb_write_typed needs a non-negative row_count and a non-NULL columns pointer; got -1."},
      {"columns NULL", [](CTable& t, tb_write_options&, int32_t&) { t.table.columns = nullptr; }, TB_INVALID_ARGUMENT,
       "tb_write_typed needs a non-negative row_count and a non-NULL columns pointer; got 3."},
      {"partial header", [](CTable& t, tb_write_options&, int32_t&) { t.specs[1].name_count = 0; }, TB_INVALID_ARGUMENT,
       kDash},
      {"header missing on the first", [](CTable& t, tb_write_options&, int32_t&) { t.specs[0].name_count = 0; },
       TB_INVALID_ARGUMENT, kDash},
      {"two names", [](CTable& t, tb_write_options&, int32_t&) { t.specs[1].names = &t.name_ptrs[1]; t.specs[1].name_lens = &t.name_lens[1]; t.specs[1].name_count = 2; },
       TB_INVALID_ARGUMENT, "column 1 is a write spec and must have exactly one name; got 2."},
      {"unknown type 7", [](CTable& t, tb_write_options&, int32_t&) { t.columns[0].type = 7; t.specs[0].type = 7; },
       TB_INVALID_ARGUMENT, "column 0 has unknown type 7."},
      {"type -1", [](CTable& t, tb_write_options&, int32_t&) { t.columns[1].type = -1; }, TB_INVALID_ARGUMENT,
       "column 1 has unknown type -1."},
      {"spec type differs", [](CTable& t, tb_write_options&, int32_t&) { t.specs[1].type = TB_COLUMN_FLOAT64; },
       TB_INVALID_ARGUMENT, "column 1 has type 1 but its tb_column_spec declares 2."},
      {"length", [](CTable& t, tb_write_options&, int32_t&) { t.columns[2].length = 2; }, TB_INVALID_ARGUMENT,
       "column 2 has length 2, but the table's row_count is 3."},
      {"values NULL", [](CTable& t, tb_write_options&, int32_t&) { t.columns[1].values = nullptr; },
       TB_INVALID_ARGUMENT, "column 1 has 3 row(s) but a NULL values pointer."},
      {"data NULL", [](CTable& t, tb_write_options&, int32_t&) { t.columns[0].data = nullptr; }, TB_INVALID_ARGUMENT,
       "column 0 has data_len 4 but a NULL data pointer."},
      {"data_len negative", [](CTable& t, tb_write_options&, int32_t&) { t.columns[0].data_len = -1; },
       TB_INVALID_ARGUMENT, "column 0 has data_len -1 but a NULL data pointer."},
      {"first offset", [](CTable& t, tb_write_options&, int32_t&) { t.Offsets(0)[0] = 1; }, TB_INVALID_ARGUMENT,
       "column 0: the first string offset must be 0, got 1."},
      {"offsets going back", [](CTable& t, tb_write_options&, int32_t&) { t.Offsets(0)[2] = 1; }, TB_INVALID_ARGUMENT,
       "column 0: string offset 2 (1) is before offset 1 (2)."},
      {"offset going negative", [](CTable& t, tb_write_options&, int32_t&) { t.Offsets(0)[3] = INT32_MIN; },
       TB_INVALID_ARGUMENT, "column 0: string offset 3 (-2147483648) is before offset 2 (3)."},
      {"last offset", [](CTable& t, tb_write_options&, int32_t&) { t.columns[0].data_len = 5; }, TB_INVALID_ARGUMENT,
       "column 0: the last string offset is 4, but data_len is 5."},
  };
  auto with_export = [](std::string m, const char* name) {
    const size_t p = m.find("<export>");
    if (p != std::string::npos) m.replace(p, 8, name);
    return m;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool file : {false, true}) {
      // Offsets 0, 2, 3, 4 over "ab" "c" "d".
      CTable t({Strings("s", {"ab", "c", "d"}), Ints("i", TB_COLUMN_INT64, {1, 2, 3}), Ints("d", TB_COLUMN_DATE, {1, 2, 3})});
      tb_write_options o{};
      int32_t format = TB_FORMAT_XLSX;
      c.edit(t, o, format);
      const tb_write_options* op = o.struct_size == 0 ? nullptr : &o;
      SetMarker();
      const std::string path = TempPath("checks");
      int32_t rc;
      if (file) {
        rc = tb_write_typed(path.data(), static_cast<int32_t>(path.size()), format, t.specs.data(), &t.table, op);
      } else {
        tb_buffer out{reinterpret_cast<uint8_t*>(8), 3};
        rc = tb_write_typed_to_memory(format, t.specs.data(), &t.table, op, &out);
        // The column count is one of the bare checks, before out is reset.
        const bool bare = t.table.column_count < 1 || t.table.column_count > 16384;
        EXPECT_EQ(out.data == nullptr && out.length == 0, !bare);
      }
      EXPECT_EQ(rc, c.rc) << file;
      if (c.message == nullptr) {
        EXPECT_EQ(LastError(), kMarker);
      } else {
        EXPECT_EQ(LastError(), with_export(c.message, file ? "tb_write_typed" : "tb_write_typed_to_memory"));
      }
      EXPECT_FALSE(Exists(path));
    }
  }
}

TEST(TypedWrite, BareChecksKeepTheLastError) {
  CTable t({Ints("n", TB_COLUMN_INT64, {1})});
  const std::string path = TempPath("bare");
  const char* p = path.c_str();
  const int32_t n = static_cast<int32_t>(path.size());
  tb_buffer out{};
  SetMarker();
  EXPECT_EQ(tb_write_typed(nullptr, n, TB_FORMAT_CSV, t.specs.data(), &t.table, nullptr), TB_INVALID_ARGUMENT);
  EXPECT_EQ(tb_write_typed(p, 0, TB_FORMAT_CSV, t.specs.data(), &t.table, nullptr), TB_INVALID_ARGUMENT);
  EXPECT_EQ(tb_write_typed(p, -1, TB_FORMAT_CSV, t.specs.data(), &t.table, nullptr), TB_INVALID_ARGUMENT);
  EXPECT_EQ(tb_write_typed(p, n, TB_FORMAT_CSV, nullptr, &t.table, nullptr), TB_INVALID_ARGUMENT);
  EXPECT_EQ(tb_write_typed(p, n, TB_FORMAT_CSV, t.specs.data(), nullptr, nullptr), TB_INVALID_ARGUMENT);
  EXPECT_EQ(tb_write_typed_to_memory(TB_FORMAT_CSV, nullptr, &t.table, nullptr, &out), TB_INVALID_ARGUMENT);
  EXPECT_EQ(tb_write_typed_to_memory(TB_FORMAT_CSV, t.specs.data(), nullptr, nullptr, &out), TB_INVALID_ARGUMENT);
  EXPECT_EQ(tb_write_typed_to_memory(TB_FORMAT_CSV, t.specs.data(), &t.table, nullptr, nullptr), TB_INVALID_ARGUMENT);
  EXPECT_EQ(LastError(), kMarker);
  EXPECT_FALSE(Exists(path));

  // A success clears it.
  EXPECT_EQ(tb_write_typed_to_memory(TB_FORMAT_CSV, t.specs.data(), &t.table, nullptr, &out), TB_OK);
  EXPECT_EQ(LastError(), "");
  tb_free_buffer(&out);
}

TEST(TypedWrite, PathsGoToTheSystemUnchanged) {
  CTable t({Ints("n", TB_COLUMN_INT64, {1})});
  const std::string base = TempPath("nul");
  const std::string with_nul = base + std::string("\0tail", 5);
  SetMarker();
  EXPECT_EQ(tb_write_typed(with_nul.data(), static_cast<int32_t>(with_nul.size()), TB_FORMAT_CSV, t.specs.data(),
                           &t.table, nullptr),
            TB_ERROR);
  EXPECT_EQ(LastError(), "The path passed to tb_write_typed contains a NUL byte; got a path of " +
                             std::to_string(with_nul.size()) + " bytes.");
  EXPECT_FALSE(Exists(base));
  // The format and table checks come first.
  EXPECT_EQ(tb_write_typed(with_nul.data(), static_cast<int32_t>(with_nul.size()), 9, t.specs.data(), &t.table,
                           nullptr),
            TB_INVALID_ARGUMENT);
  EXPECT_THAT(LastError(), HasSubstr("got format 9."));

  // Bytes that are not UTF-8 name the file as they are.
  const std::string latin1 = TempPath("caf\xE9.csv");
  ASSERT_EQ(tb_write_typed(latin1.data(), static_cast<int32_t>(latin1.size()), TB_FORMAT_CSV, t.specs.data(),
                           &t.table, nullptr),
            TB_OK)
      << LastError();
  EXPECT_EQ(Text(ReadFile(latin1)), "n\r\n1\r\n");
  // An existing file is truncated; a missing directory fails with -5.
  CTable shorter({Ints("m", TB_COLUMN_INT64, {})});
  ASSERT_EQ(tb_write_typed(latin1.data(), static_cast<int32_t>(latin1.size()), TB_FORMAT_CSV, shorter.specs.data(),
                           &shorter.table, nullptr),
            TB_OK);
  EXPECT_EQ(Text(ReadFile(latin1)), "m\r\n");
  std::remove(latin1.c_str());
  const std::string missing = TempPath("no_such_dir/x.csv");
  EXPECT_EQ(tb_write_typed(missing.data(), static_cast<int32_t>(missing.size()), TB_FORMAT_CSV, t.specs.data(),
                           &t.table, nullptr),
            TB_ERROR);
  EXPECT_FALSE(LastError().empty());
}

// Equal CSV delimiter and quote pass the option checks but not the writer:
// the file was already created and stays, empty.
TEST(TypedWrite, WriterRefusingItsOptionsLeavesAnEmptyFile) {
  CTable t({Ints("n", TB_COLUMN_INT64, {1})});
  tb_write_options o{};
  o.struct_size = TB_WRITE_OPTIONS_SIZE;
  o.csv_delimiter = 'x';
  o.csv_quote = 'x';
  const std::string path = TempPath("same_bytes.csv");
  EXPECT_EQ(tb_write_typed(path.data(), static_cast<int32_t>(path.size()), TB_FORMAT_CSV, t.specs.data(), &t.table,
                           &o),
            TB_ERROR);
  EXPECT_EQ(LastError(), "Delimiter and Quote must be different bytes. (Parameter 'options')");
  EXPECT_TRUE(Exists(path));
  EXPECT_TRUE(ReadFile(path).empty());
  std::remove(path.c_str());
  std::vector<uint8_t> bytes;
  EXPECT_EQ(ToMemory(TB_FORMAT_CSV, t, &bytes, &o), TB_ERROR);
}

TEST(TypedWrite, SheetNameAndAbsentTextPerFormat) {
  tb_write_options o{};
  o.struct_size = TB_WRITE_OPTIONS_SIZE;
  o.sheet_name = "R\xC3\xA9sultats";
  o.sheet_name_len = 10;
  for (int32_t format : {TB_FORMAT_XLS, TB_FORMAT_XLSX, TB_FORMAT_XLSB}) {
    SCOPED_TRACE(format);
    CTable t({Ints("n", TB_COLUMN_INT64, {1})});
    const tb_write_options* const with_and_without[] = {nullptr, &o};
    for (const tb_write_options* op : with_and_without) {
      const uint64_t wb = OpenBytes(WriteMemory(format, t, op), format);
      char name[64];
      int32_t len = 0;
      ASSERT_EQ(tb_sheet_name_at(wb, 0, name, sizeof name, &len), TB_OK);
      EXPECT_EQ(std::string(name, static_cast<size_t>(len)), op == nullptr ? "Sheet1" : "R\xC3\xA9sultats");
      EXPECT_EQ(tb_close(wb), TB_OK);
    }
  }
  // An absent text past the last of XLS's 256 columns only moves on.
  std::vector<uint8_t> bytes;
  CTable wider_xls([] {
    std::vector<Col> c;
    for (int i = 0; i < 257; ++i) c.push_back(Strings("", {i < 256 ? "v" : ""}, {i < 256}));
    return c;
  }(), false);
  EXPECT_EQ(ToMemory(TB_FORMAT_XLS, wider_xls, &bytes), TB_OK) << LastError();
}

// Past a format's domain: XLS and XLSB store integers as doubles (so the
// nearest double comes back, or null when it leaves the int64 range);
// XLSX keeps integer text; the workbook formats cut timestamps down to the
// millisecond.
TEST(TypedWrite, ValuesOutsideAFormatsDomainArePinned) {
  const std::vector<std::string> as_double = {"0/0=9007199254740992", "0/1=null", "0/2=-9007199254740992"};
  const std::vector<std::string> as_text = {"0/0=9007199254740993", "0/1=9223372036854775807",
                                            "0/2=-9007199254740993"};
  const std::vector<std::string> stamps = {"1/0=1700000000123000", "1/1=-1000", "1/2=1700000000123000"};
  for (int32_t format : {TB_FORMAT_XLS, TB_FORMAT_XLSX, TB_FORMAT_XLSB}) {
    SCOPED_TRACE(format);
    CTable t({Ints("i", TB_COLUMN_INT64, {k2p53 + 1, std::numeric_limits<int64_t>::max(), -k2p53 - 1}),
              Ints("ts", TB_COLUMN_TIMESTAMP, {1700000000123457, -1, 1700000000123999})});
    std::vector<std::string> expected = format == TB_FORMAT_XLSX ? as_text : as_double;
    expected.insert(expected.end(), stamps.begin(), stamps.end());
    EXPECT_EQ(ParseBack(WriteMemory(format, t), format, t), expected);

    CTable nan({Doubles("f", {1.0, std::nan("")})});
    std::vector<uint8_t> bytes;
    EXPECT_EQ(ToMemory(format, nan, &bytes), TB_ERROR);
    EXPECT_EQ(LastError(), "Cannot write non-finite value 'NaN' to a spreadsheet cell. (Parameter 'value')");
  }
}

// Independent readers see the values, the types and the column styles:
// openpyxl turns only date-formatted cells into dates and times (in either
// date system), xlrd reads the XLS numbers, SheetJS the XLSB ones, Python's
// csv splits the CSV. Skipped when a reader is not installed.
int RunPeer(const std::string& command) {
  const int rc = std::system(command.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

TEST(TypedWrite, PeersReadBackTheTable) {
  CTable t({Strings("s", {"a", "b,c"}), Ints("i", TB_COLUMN_INT64, {1, -2}), Doubles("f", {0.25, 1e10}),
            Ints("b", TB_COLUMN_BOOL, {1, 0}), Ints("d", TB_COLUMN_DATE, {19000, 0}),
            Ints("t", TB_COLUMN_TIME, {43200000000, 21600000000}),
            Ints("ts", TB_COLUMN_TIMESTAMP, {1699963200000000, 0})});
  const std::string header = R"(["s","i","f","b","d","t","ts"])";
  const std::string as_dates = R"({"Sheet1":[)" + header +
                               R"(,["a",1,0.25,true,"2022-01-08T00:00:00","12:00:00","2023-11-14T12:00:00"])"
                               R"(,["b,c",-2,10000000000,false,"1970-01-01T00:00:00","06:00:00","1970-01-01T00:00:00"]]})";
  const std::string serials = R"({"Sheet1":[)" + header + R"(,["a",1,0.25,true,44569,0.5,45244.5])"
                              R"(,["b,c",-2,10000000000,false,25569,0.25,25569]]})";
  tb_write_options date1904{};
  date1904.struct_size = TB_WRITE_OPTIONS_SIZE;
  date1904.date1904 = TB_OPT_TRUE;
  struct Peer {
    const char* file;
    int32_t format;
    const tb_write_options* options;
    const char* manifest_format;
    std::string expected;
  };
  const std::vector<Peer> python = {
      {"peer.xlsx", TB_FORMAT_XLSX, nullptr, "xlsx", as_dates},
      {"peer1904.xlsx", TB_FORMAT_XLSX, &date1904, "xlsx", as_dates},
      {"peer.xls", TB_FORMAT_XLS, nullptr, "xls", serials},
      {"peer.csv", TB_FORMAT_CSV, nullptr, "csv",
       // A time span is written as its fraction of a day.
       R"([["s","i","f","b","d","t","ts"],["a","1","0.25","true","2022-01-08","0.5","2023-11-14T12:00:00.0000000Z"])"
       R"(,["b,c","-2","10000000000","false","1970-01-01","0.25","1970-01-01T00:00:00.0000000Z"]])"},
  };
  // SheetJS is given the XLSB under the manifest's "xlsx" entry it reads.
  const std::vector<Peer> sheetjs = {{"peer.xlsb", TB_FORMAT_XLSB, nullptr, "xlsx", serials}};
  auto manifest = [&](const std::vector<Peer>& peers, const std::string& name) {
    std::string m = "[";
    for (const Peer& p : peers) {
      const std::string path = TempPath(p.file);
      FILE* f = std::fopen(path.c_str(), "wb");
      const std::vector<uint8_t> bytes = WriteMemory(p.format, t, p.options);
      std::fwrite(bytes.data(), 1, bytes.size(), f);
      std::fclose(f);
      if (m.size() > 1) m += ",";
      m += std::string(R"({"format":")") + p.manifest_format + R"(","path":")" + path + R"(","expected":)" +
           p.expected + "}";
    }
    const std::string path = TempPath(name);
    FILE* f = std::fopen(path.c_str(), "wb");
    m += "]";
    std::fwrite(m.data(), 1, m.size(), f);
    std::fclose(f);
    return path;
  };
  const std::string script = std::string(TABULO_TEST_DATA_DIR) + "/../peers/";
  const char* python3 = Exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  const int py = RunPeer(std::string(python3) + " " + script + "read_back.py " + manifest(python, "python.json"));
  const char* node_path = std::getenv("NODE_PATH");
  const std::string node_env = "NODE_PATH=" + std::string(node_path != nullptr ? node_path : "/work/npm-peers/node_modules");
  const int js = RunPeer(node_env + " node " + script + "read_back_xlsx.js " + manifest(sheetjs, "sheetjs.json") +
                         " 2>&1");
  for (const char* leaf : {"peer.xlsx", "peer1904.xlsx", "peer.xls", "peer.csv", "peer.xlsb", "python.json", "sheetjs.json"}) {
    std::remove(TempPath(leaf).c_str());
  }
  if (py != 77 && py != 127) {
    EXPECT_EQ(py, 0) << "openpyxl, xlrd or Python's csv read back other values (see stderr)";
  }
  if (js != 77 && js != 127) {
    EXPECT_EQ(js, 0) << "SheetJS read back other values (see stderr)";
  }
  if ((py == 77 || py == 127) && (js == 77 || js == 127)) GTEST_SKIP() << "no peer installed";
}

}  // namespace
