// DuckDB at one thread aggregating every column of the 1 GB, 10-column CSV
// two ways in one program: scanning our Arrow stream of it
// (tb_parse_arrow_stream, 65,536 rows a batch, through duckdb_arrow_scan),
// and reading the file itself with read_csv. Our stream is sequential, so
// DuckDB's scan of the batches must fit in what its own CSV reader costs.
//
// CSV: TABULO_CSV_BENCH_FILE (default $TMPDIR/tabulo_csv_bench_1g.csv,
// written by bench/gen_csv.h when missing; TABULO_CSV_BENCH_MB sets its
// size). libduckdb.so: TABULO_DUCKDB_LIBRARY, or the npm package
// @duckdb/node-bindings under NODE_PATH; without it the cases skip.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "tabulo/tabulo.h"
#include "tests/native/arrow/duckdb_library.h"

namespace {

using tabulo::bench::CsvPath;
using tabulo::testing::Duck;
using tabulo::testing::duck_handle;
using tabulo::testing::DuckResult;

int64_t FileBytes() { return tabulo::bench::SizeOf(CsvPath()); }

// The same aggregate over each of the ten columns, from either relation.
std::string Aggregate(const std::string& from) {
  return "SELECT count(*), sum(qty), sum(id), sum(price), sum(ratio), max(code), max(name), "
         "max(note), max(date), max(ts), sum(flag::int) FROM " + from;
}

struct Db {
  Duck duck{};
  duck_handle db = nullptr, con = nullptr;
  bool ok = false;
  Db() {
    if (!tabulo::testing::LoadDuck(duck)) return;
    if (duck.open(nullptr, &db) != 0 || duck.connect(db, &con) != 0) return;
    ok = Run("SET threads = 1", nullptr);
  }
  ~Db() {
    if (con != nullptr) duck.disconnect(&con);
    if (db != nullptr) duck.close(&db);
  }
  // Runs the query; the first value of the first row into *first when asked.
  bool Run(const std::string& sql, std::string* first, std::string* error = nullptr) {
    DuckResult r{};
    const bool good = duck.query(con, sql.c_str(), &r) == 0;
    if (!good && error != nullptr) {
      const char* e = duck.result_error(&r);
      *error = e != nullptr ? e : "query failed";
    }
    if (good && first != nullptr) {
      char* v = duck.value_varchar(&r, 0, 0);
      *first = v != nullptr ? v : "";
      duck.free(v);
    }
    duck.destroy_result(&r);
    return good;
  }
};

Db& Duckdb() {
  static Db db;
  return db;
}

struct Specs {
  std::vector<const char*> names = {"id", "qty", "price", "ratio", "code",
                                    "name", "note", "date", "ts", "flag"};
  std::vector<int32_t> types = {TB_COLUMN_INT64,  TB_COLUMN_INT64,  TB_COLUMN_FLOAT64, TB_COLUMN_FLOAT64,
                                TB_COLUMN_STRING, TB_COLUMN_STRING, TB_COLUMN_STRING,  TB_COLUMN_DATE,
                                TB_COLUMN_TIMESTAMP, TB_COLUMN_BOOL};
  std::vector<int32_t> lens;
  std::vector<tb_column_spec> specs;
  Specs() {
    for (const char* n : names) lens.push_back(static_cast<int32_t>(std::strlen(n)));
    for (size_t i = 0; i < names.size(); ++i) {
      tb_column_spec s{};
      s.names = &names[i];
      s.name_lens = &lens[i];
      s.name_count = 1;
      s.index = static_cast<int32_t>(i);
      s.type = types[i];
      s.nullable = 1;
      specs.push_back(s);
    }
  }
};

void BM_DuckDbScansOurArrowStream(benchmark::State& state) {
  Db& d = Duckdb();
  if (!d.ok) return state.SkipWithError("libduckdb.so not found (set TABULO_DUCKDB_LIBRARY or NODE_PATH)");
  static const Specs specs;
  const std::string& path = CsvPath();
  std::string rows;
  for (auto _ : state) {
    uint64_t wb = 0;
    if (tb_open_file(path.data(), static_cast<int32_t>(path.size()), TB_FORMAT_CSV, nullptr, &wb) != TB_OK) {
      return state.SkipWithError("tb_open_file failed");
    }
    ArrowArrayStream stream{};
    if (tb_parse_arrow_stream(wb, 0, specs.specs.data(), static_cast<int32_t>(specs.specs.size()), 1, 65536,
                              &stream) != TB_OK) {
      tb_close(wb);
      return state.SkipWithError("tb_parse_arrow_stream failed");
    }
    std::string error;
    const bool good = d.duck.arrow_scan(d.con, "ours", &stream) == 0 &&
                      d.Run(Aggregate("ours"), &rows, &error);
    if (stream.release != nullptr) stream.release(&stream);
    d.Run("DROP VIEW IF EXISTS ours", nullptr);
    tb_close(wb);
    if (!good) return state.SkipWithError(("DuckDB over our stream: " + error).c_str());
  }
  state.counters["rows"] = std::atof(rows.c_str());
  state.SetBytesProcessed(state.iterations() * FileBytes());
}

void BM_DuckDbReadCsv(benchmark::State& state) {
  Db& d = Duckdb();
  if (!d.ok) return state.SkipWithError("libduckdb.so not found (set TABULO_DUCKDB_LIBRARY or NODE_PATH)");
  std::string quoted;
  for (char c : CsvPath()) {
    quoted += c;
    if (c == '\'') quoted += c;
  }
  std::string rows, error;
  for (auto _ : state) {
    if (!d.Run(Aggregate("read_csv('" + quoted + "', header = true)"), &rows, &error)) {
      return state.SkipWithError(("DuckDB read_csv: " + error).c_str());
    }
  }
  state.counters["rows"] = std::atof(rows.c_str());
  state.SetBytesProcessed(state.iterations() * FileBytes());
}

// Alternating, so drift on a shared machine falls on both sides.
BENCHMARK(BM_DuckDbScansOurArrowStream)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DuckDbReadCsv)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DuckDbScansOurArrowStream)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DuckDbReadCsv)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
