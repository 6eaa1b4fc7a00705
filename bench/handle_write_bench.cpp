// Cell-by-cell writing through the writer-handle exports, the way a C
// program meets them: tb_open_write_handle on a file, then one tb_write_*
// call per cell, the caller formatting its strings with snprintf as it
// goes. A header row and ROWS (default 1,000,000) rows of the value mix of
// bench/write_bench.h.
//
//  - Csv: to a CSV file in $TMPDIR, alternating with Python/... :
//    bench/write_csv_py.py (/usr/bin/python3, a child process timing itself
//    without the interpreter's start) writing the same mix with csv.writer.
//  - Xlsx, Xlsb, Xls: the same calls to the three workbook formats (XLS
//    continues past 65,536 rows on further sheets), which share the handle
//    lookup with CSV.
//  - Caller: the program's own work alone (the fractions and the two
//    snprintf calls per row), no export called: the part of every figure
//    above that is not the library's.
//
// The program uses nothing but the C interface, so the same source built
// against another libtabulo.so (c++ -O2 -std=c++20 -I include -I . ...
// -ltabulo) times that library. TABULO_BENCH_ROWS changes the row count.
// A table of the best iterations and the ratios follows the run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_common.h"
#include "bench/crypto_summary.h"
#include "tabulo/tabulo.h"

namespace {

using tabulo::bench::IterationTimer;

int64_t Rows() {
  const char* env = std::getenv("TABULO_BENCH_ROWS");
  return env != nullptr && *env != '\0' ? std::atoll(env) : 1000000;
}

// xorshift64 with the seed of bench/write_bench.h's MixRandom.
struct Fractions {
  uint64_t s = 88172645463325252ull;
  double Next() noexcept {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<double>(s >> 11) * (1.0 / 9007199254740992.0);
  }
};

const char* const kHeader[10] = {"id", "price", "cat", "name", "date", "flag", "big", "ratio", "region", "delta"};
const char* const kRegions[5] = {"north", "south", "east", "west", "centre"};
const int32_t kRegionLens[5] = {5, 5, 4, 4, 6};
constexpr int32_t kBaseDay = 18262;  // 2020-01-01 in days since 1970-01-01

// One workbook of the mix through a writer handle; TB_OK or the first
// failing status.
int32_t WriteThroughHandle(const std::string& path, int32_t format, int64_t rows) {
  uint64_t h = 0;
  int32_t rc = tb_open_write_handle(path.data(), static_cast<int32_t>(path.size()), format, nullptr, &h);
  if (rc != TB_OK) return rc;
  rc |= tb_start_sheet(h, "data", 4);
  rc |= tb_start_row(h);
  for (const char* name : kHeader) rc |= tb_write_string(h, name, static_cast<int32_t>(std::strlen(name)));
  rc |= tb_end_row(h);
  Fractions rnd;
  char cat[32];
  char name[64];
  for (int64_t r = 1; r <= rows && rc == TB_OK; ++r) {
    const double x = rnd.Next();
    rc |= tb_start_row(h);
    rc |= tb_write_int64(h, r);
    rc |= tb_write_float64(h, static_cast<double>(static_cast<int64_t>(x * 100000)) / 100.0);
    int n = std::snprintf(cat, sizeof cat, "category %d", static_cast<int>(r % 50));
    rc |= tb_write_string(h, cat, n);
    n = std::snprintf(name, sizeof name, "item-%lld-%lld", static_cast<long long>(r),
                      static_cast<long long>(x * 1e6));
    rc |= tb_write_string(h, name, n);
    rc |= tb_write_date(h, kBaseDay + static_cast<int32_t>(r % 3000));
    rc |= tb_write_bool(h, x < 0.5);
    rc |= tb_write_int64(h, static_cast<int64_t>((x - 0.5) * 2e9));
    rc |= tb_write_float64(h, x);
    rc |= tb_write_string(h, kRegions[r % 5], kRegionLens[r % 5]);
    rc |= tb_write_float64(h, static_cast<double>(static_cast<int64_t>((0.5 - x) * 1e9)) / 1e4);
    rc |= tb_end_row(h);
  }
  rc |= tb_end_sheet(h);
  const int32_t closed = tb_close_write_handle(h);
  return rc != TB_OK ? rc : closed;
}

std::string OutPath(const char* extension) {
  return tabulo::bench::TmpDir() + "/tabulo_handle_write_bench." + extension;
}

void Fail(benchmark::State& state, int32_t rc) {
  int32_t len = 0;
  const char* message = tb_last_error_ptr(&len);
  const std::string text = "status " + std::to_string(rc) + ": " + (message != nullptr ? std::string(message, static_cast<size_t>(len)) : "");
  state.SkipWithError(text.c_str());
}

void BM_Handle(benchmark::State& state, int32_t format, const char* label, const char* extension) {
  const int64_t rows = Rows();
  const std::string path = OutPath(extension);
  for (auto _ : state) {
    int32_t rc;
    {
      IterationTimer t(std::string(label) + "/" + std::to_string(rows));
      rc = WriteThroughHandle(path, format, rows);
    }
    if (rc != TB_OK) {
      Fail(state, rc);
      break;
    }
    state.counters["file_MB"] = static_cast<double>(tabulo::bench::SizeOf(path)) / 1e6;
    unlink(path.c_str());
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Csv(benchmark::State& state) { BM_Handle(state, TB_FORMAT_CSV, "Csv", "csv"); }
void BM_Xlsx(benchmark::State& state) { BM_Handle(state, TB_FORMAT_XLSX, "Xlsx", "xlsx"); }
void BM_Xlsb(benchmark::State& state) { BM_Handle(state, TB_FORMAT_XLSB, "Xlsb", "xlsb"); }
void BM_Xls(benchmark::State& state) { BM_Handle(state, TB_FORMAT_XLS, "Xls", "xls"); }

void BM_Python(benchmark::State& state) {
  const int64_t rows = Rows();
  const std::string path = OutPath("py.csv");
  for (auto _ : state) {
    const double secs = tabulo::bench::PeerSeconds("/usr/bin/python3 " + tabulo::bench::BenchDir() + "/write_csv_py.py " +
                                                   path + " " + std::to_string(rows) + " 2>&1");
    unlink(path.c_str());
    if (secs <= 0) {
      state.SkipWithError("python3 csv peer failed or is missing");
      break;
    }
    state.SetIterationTime(secs);
    tabulo::bench::Record("Python/" + std::to_string(rows), secs);
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Caller(benchmark::State& state) {
  const int64_t rows = Rows();
  for (auto _ : state) {
    IterationTimer t("Caller/" + std::to_string(rows));
    Fractions rnd;
    char cat[32];
    char name[64];
    int64_t sink = 0;
    for (int64_t r = 1; r <= rows; ++r) {
      const double x = rnd.Next();
      sink += std::snprintf(cat, sizeof cat, "category %d", static_cast<int>(r % 50));
      sink += std::snprintf(name, sizeof name, "item-%lld-%lld", static_cast<long long>(r),
                            static_cast<long long>(x * 1e6));
      benchmark::DoNotOptimize(cat);
      benchmark::DoNotOptimize(name);
    }
    benchmark::DoNotOptimize(sink);
  }
}

}  // namespace

#define ONE(fn, it) BENCHMARK(fn)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(it)
#define PYTHON() BENCHMARK(BM_Python)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)

ONE(BM_Caller, 3);
ONE(BM_Csv, 3);
PYTHON();
ONE(BM_Xlsx, 1);
ONE(BM_Xlsb, 1);
ONE(BM_Xls, 1);
ONE(BM_Csv, 3);
PYTHON();
ONE(BM_Xlsx, 1);
ONE(BM_Xlsb, 1);
ONE(BM_Xls, 1);
ONE(BM_Csv, 3);
PYTHON();
ONE(BM_Xlsx, 1);
ONE(BM_Xlsb, 1);
ONE(BM_Xls, 1);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::string rows = std::to_string(Rows());
  const std::string csv = "Csv/" + rows, python = "Python/" + rows, caller = "Caller/" + rows;
  tabulo::bench::PrintSummary({
      {"CSV via handles vs Python csv.writer", csv.c_str(), python.c_str(), 1.0 / 10, ">= 10x"},
      {"caller's own formatting vs Python", caller.c_str(), python.c_str(), 0, "-"},
  });
  return 0;
}
