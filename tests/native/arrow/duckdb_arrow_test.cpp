// DuckDB as an independent Arrow consumer: it scans our struct array
// (duckdb_arrow_array_scan) and our stream (duckdb_arrow_scan) of the typed
// fixtures, and its counts, sums, min/max, string_agg and typeof per column
// must equal the typed table of the same sheet. libduckdb.so is loaded at
// run time from TABULO_DUCKDB_LIBRARY or the npm package under NODE_PATH;
// the test skips when there is none. Leak checks belong to our own tests:
// this one skips under sanitizers, since DuckDB keeps the schema it fetched.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tabulo/tabulo.h"
#include "tests/native/arrow/duckdb_library.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// GCC announces sanitizers through these macros and Clang through __has_feature, so both routes
// set the one macro that the test checks.
#define TABULO_DUCKDB_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TABULO_DUCKDB_SANITIZED 1
#endif
#endif

namespace {

using tabulo::testing::Duck;
using tabulo::testing::DuckResult;
using tabulo::testing::LoadDuck;
using tabulo::testing::duck_handle;

std::string LastError() {
  int32_t n = 0;
  const char* p = tb_last_error_ptr(&n);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
}

struct Column {
  const char* name;
  int32_t type;
};
// The position in this table is also the index into the specs and into the columns of the typed
// table, so the three must keep the same order.
const Column kColumns[] = {{"int", TB_COLUMN_INT64}, {"float", TB_COLUMN_FLOAT64},
                           {"bool", TB_COLUMN_BOOL}, {"date", TB_COLUMN_DATE},
                           {"time", TB_COLUMN_TIME}, {"ts", TB_COLUMN_TIMESTAMP},
                           {"str", TB_COLUMN_STRING}};
// Must equal the number of entries in kColumns, since the loops index that table up to this bound.
constexpr int kColumnCount = 7;

// Validity holds one bit per row, lowest bit first: row 10 is bit 2 of byte 1. Without a bitmap
// all rows are present.
bool Present(const NativeColumn& c, int64_t i) {
  return c.validity == nullptr || ((c.validity[i >> 3] >> (i & 7)) & 1) != 0;
}

// std::to_string has no overload for 128-bit integers, so the digits are taken from the low end
// and put in front one by one.
std::string Int128Text(__int128 v) {
  if (v == 0) return "0";
  const bool neg = v < 0;
  // Negating the smallest value directly would overflow, so one is added before the negation and
  // again after it as unsigned: -5 becomes 4 and then 5.
  unsigned __int128 u = neg ? static_cast<unsigned __int128>(-(v + 1)) + 1 : static_cast<unsigned __int128>(v);
  std::string s;
  while (u != 0) {
    s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(u % 10)));
    u /= 10;
  }
  return neg ? "-" + s : s;
}

// One SELECT's expressions and the expected text of each, from the table.
void Expectations(const tb_table& t, std::vector<std::string>& exprs,
                  std::vector<std::string>& expected, std::vector<bool>& approx) {
  // Appends to all three lists at once, so that index k means the same expression, expected text
  // and comparison mode everywhere.
  auto add = [&](std::string e, std::string v, bool a = false) {
    exprs.push_back(std::move(e));
    expected.push_back(std::move(v));
    approx.push_back(a);
  };
  add("count(*)", std::to_string(t.row_count));
  // Indexed by the column type constant and not by the position in kColumns, so the order has to
  // follow the TB_COLUMN values.
  static const char* const kTypeNames[] = {"VARCHAR", "BIGINT", "DOUBLE", "BOOLEAN",
                                           "DATE",    "TIME",   "TIMESTAMP"};
  for (int j = 0; j < kColumnCount; ++j) {
    const NativeColumn& c = t.columns[j];
    // The quotes are needed because names such as int, float and date are also SQL type names.
    const std::string q = std::string("\"") + kColumns[j].name + "\"";
    int64_t present = 0;
    // DuckDB sums a BIGINT column into a 128-bit integer, so the expected sum is kept as wide and
    // cannot wrap at 64 bits.
    __int128 isum = 0;
    double dsum = 0;
    // The bounds mean something only for date, time and timestamp columns, the ones that set v. A
    // column without present rows never reports these start values.
    int64_t lo = INT64_MAX, hi = INT64_MIN;
    std::string agg;
    for (int64_t i = 0; i < c.length; ++i) {
      if (!Present(c, i)) continue;
      ++present;
      int64_t v = 0;
      switch (c.type) {
        case TB_COLUMN_INT64: isum += static_cast<const int64_t*>(c.values)[i]; break;
        case TB_COLUMN_FLOAT64: dsum += static_cast<const double*>(c.values)[i]; break;
        case TB_COLUMN_BOOL: isum += static_cast<const uint8_t*>(c.values)[i] != 0; break;
        case TB_COLUMN_DATE: v = static_cast<const int32_t*>(c.values)[i]; break;
        case TB_COLUMN_TIME:
        case TB_COLUMN_TIMESTAMP: v = static_cast<const int64_t*>(c.values)[i]; break;
        case TB_COLUMN_STRING: {
          const auto* off = static_cast<const int32_t*>(c.values);
          // The separator depends on the count of present rows and not on agg being empty, so an
          // empty first string still gets one after it. Null rows add nothing, just as string_agg
          // skips them: a, null, b gives a|b.
          if (present > 1) agg += "|";
          agg.append(reinterpret_cast<const char*>(c.data) + off[i],
                     static_cast<size_t>(off[i + 1] - off[i]));
          break;
        }
      }
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    add("typeof(any_value(" + q + "))", kTypeNames[c.type]);
    add("count(" + q + ")", std::to_string(present));
    // An aggregate over nulls alone yields NULL and not a number or text, so such a column is
    // checked by type and count only.
    if (present == 0) continue;
    switch (c.type) {
      case TB_COLUMN_INT64: add("sum(" + q + ")", Int128Text(isum)); break;
      // Floating-point sums depend on the order and method of adding, so this one is marked for
      // comparison within a tolerance.
      case TB_COLUMN_FLOAT64: add("sum(" + q + ")", std::to_string(dsum), true); break;
      case TB_COLUMN_BOOL: add("count_if(" + q + ")", Int128Text(isum)); break;
      case TB_COLUMN_DATE:
        // The typed table stores dates as days since 1970-01-01, and subtracting two DATE values
        // in DuckDB gives the same day count.
        add("min(" + q + ") - DATE '1970-01-01'", std::to_string(lo));
        add("max(" + q + ") - DATE '1970-01-01'", std::to_string(hi));
        break;
      case TB_COLUMN_TIME:
        // Times are stored as microseconds since midnight, so the distance from 00:00:00 is the
        // stored number.
        add("datediff('microsecond', TIME '00:00:00', min(" + q + "))", std::to_string(lo));
        add("datediff('microsecond', TIME '00:00:00', max(" + q + "))", std::to_string(hi));
        break;
      case TB_COLUMN_TIMESTAMP:
        add("epoch_us(min(" + q + "))", std::to_string(lo));
        add("epoch_us(max(" + q + "))", std::to_string(hi));
        break;
      case TB_COLUMN_STRING: add("string_agg(" + q + ", '|')", agg); break;
    }
  }
}

// The parameter is the file name of a fixture in the typed test data folder.
class DuckDbArrowTest : public testing::TestWithParam<const char*> {};

TEST_P(DuckDbArrowTest, AggregatesOfArrayAndStreamEqualTheTypedTable) {
#ifdef TABULO_DUCKDB_SANITIZED
  GTEST_SKIP() << "DuckDB checks run without sanitizers";
#endif
  Duck duck{};
  if (!LoadDuck(duck)) GTEST_SKIP() << "libduckdb.so not found (set TABULO_DUCKDB_LIBRARY)";
  const std::string path = std::string(TABULO_TEST_DATA_DIR) + "/typed/" + GetParam();
  // CSV is named explicitly, while the workbook formats are left to detection.
  const int32_t format = path.ends_with(".csv") ? TB_FORMAT_CSV : TB_FORMAT_AUTO;
  uint64_t wb = 0;
  ASSERT_EQ(tb_open_file(path.data(), static_cast<int32_t>(path.size()), format, nullptr, &wb),
            TB_OK)
      << LastError();
  std::vector<const char*> names;
  std::vector<int32_t> lens;
  for (const auto& c : kColumns) {
    names.push_back(c.name);
    lens.push_back(static_cast<int32_t>(std::strlen(c.name)));
  }
  std::vector<tb_column_spec> specs;
  // The specs keep addresses of elements in names and lens, so both vectors are filled completely
  // before this loop.
  for (int j = 0; j < kColumnCount; ++j) {
    specs.push_back(tb_column_spec{&names[j], &lens[j], 1, 0, kColumns[j].type, 1});
  }
  tb_table table{};
  ASSERT_EQ(tb_parse_typed(wb, 0, specs.data(), kColumnCount, 1, 1, &table), TB_OK) << LastError();
  std::vector<std::string> exprs, expected;
  std::vector<bool> approx;
  Expectations(table, exprs, expected, approx);
  std::string select = "SELECT ";
  // The select list keeps the order of the expectations, so result column k is compared with
  // expected[k].
  for (size_t k = 0; k < exprs.size(); ++k) select += (k ? ", " : "") + exprs[k];

  duck_handle db = nullptr, con = nullptr;
  ASSERT_EQ(duck.open(nullptr, &db), 0);
  ASSERT_EQ(duck.connect(db, &con), 0);
  // Reads row 0 only, which is enough because a SELECT of aggregates returns one row. The result
  // is destroyed after a failed query as well, since it also holds the error text.
  auto run = [&](const std::string& sql, std::vector<std::string>* values) {
    DuckResult r{};
    const int state = duck.query(con, sql.c_str(), &r);
    EXPECT_EQ(state, 0) << sql << ": " << (duck.result_error(&r) ? duck.result_error(&r) : "");
    if (state == 0 && values != nullptr) {
      for (uint64_t k = 0; k < r.column_count; ++k) {
        // The library allocates this text, so it goes back through the library's own free. A NULL
        // value arrives as a null pointer.
        char* v = duck.value_varchar(&r, k, 0);
        values->push_back(v != nullptr ? v : "NULL");
        duck.free(v);
      }
    }
    duck.destroy_result(&r);
  };
  // string_agg is used without an ORDER BY, so a single thread is needed to keep the strings in
  // row order.
  run("SET threads=1", nullptr);
  auto check = [&](const char* view) {
    SCOPED_TRACE(view);
    // The view is read once into a table and the aggregates run on that copy, because a stream
    // delivers its batches only a single time.
    run(std::string("CREATE TABLE m_") + view + " AS SELECT * FROM " + view, nullptr);
    std::vector<std::string> got;
    run(select + " FROM m_" + view, &got);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t k = 0; k < got.size(); ++k) {
      SCOPED_TRACE(exprs[k]);
      if (approx[k]) {
        // The tolerance is relative plus a small absolute part for sums near zero: an expected
        // 1000 allows a gap of about 1.001e-6.
        EXPECT_NEAR(std::strtod(got[k].c_str(), nullptr), std::strtod(expected[k].c_str(), nullptr),
                    1e-9 * std::fabs(std::strtod(expected[k].c_str(), nullptr)) + 1e-9);
      } else {
        EXPECT_EQ(got[k], expected[k]);
      }
    }
  };

  // The array, handed over whole.
  ArrowArray array;
  ArrowSchema schema;
  ASSERT_EQ(tb_parse_arrow(wb, 0, specs.data(), kColumnCount, 1, 1, &array, &schema), TB_OK)
      << LastError();
  void* array_stream = nullptr;
  ASSERT_EQ(duck.arrow_array_scan(con, "arr", &schema, &array, &array_stream), 0);
  check("arr");
  duck.destroy_arrow_stream(&array_stream);
  // A consumer that takes over an Arrow struct sets its release callback to null, so only what is
  // still owned here gets released.
  if (array.release != nullptr) array.release(&array);
  if (schema.release != nullptr) schema.release(&schema);

  // The stream, in batches of three rows.
  ArrowArrayStream stream;
  // Three rows per batch make DuckDB put each column together from several arrays, which the
  // single array above does not exercise.
  ASSERT_EQ(tb_parse_arrow_stream(wb, 0, specs.data(), kColumnCount, 1, 3, &stream), TB_OK)
      << LastError();
  ASSERT_EQ(duck.arrow_scan(con, "strm", &stream), 0);
  check("strm");
  if (stream.release != nullptr) stream.release(&stream);

  // The connection belongs to the database, so it is closed first.
  duck.disconnect(&con);
  duck.close(&db);
  tb_free_table(&table);
  tb_close(wb);
}

INSTANTIATE_TEST_SUITE_P(Fixtures, DuckDbArrowTest,
                         testing::Values("typed_python.csv", "typed_openpyxl.xlsx",
                                         "typed_npm.xlsb", "typed_xlwt.xls"),
                         [](const auto& param_info) {
                           // gtest accepts only letters, digits and underscores in parameter
                           // names, so typed_python.csv becomes typed_python_csv.
                           std::string n = param_info.param;
                           for (auto& ch : n) {
                             if (ch == '.') ch = '_';
                           }
                           return n;
                         });

}  // namespace
