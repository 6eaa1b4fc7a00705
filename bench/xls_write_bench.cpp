// XLS writing to memory, beside python3-xlwt and the npm `xlsx` package
// (bookType "biff8") in one run. Every side writes a header row and then the
// value mix of bench/write_bench.h.
//
//  - Write/65000, Xlwt/65000: 65,000 x 10 rows by our XLS writer and by
//    bench/write_xlwt.py (/usr/bin/python3, a child process timing itself),
//    alternating.
//  - Npm/65000: bench/write_npm_xlsx.js (node, NODE_PATH); skipped when node
//    or the package is missing. TABULO_NPM_ROWS changes its row count.
//  - Write/1000000: a million rows, so 16 continuation sheets past the base
//    sheet's 65,536 rows, timed here; PeakRss/1000000 is the same write's
//    peak resident set in a fresh process (this program run again). The
//    whole workbook is held until the end (the layout needs every sheet's
//    size), so this grows with the row count.
//  - Cold/65000, Cold/1000000: the PeakRss runs' wall time, process start
//    included: a write whose every page is touched for the first time. The
//    in-process figures reuse the memory of earlier iterations.
//
// Run from the build directory, e.g.
//   NODE_PATH=/work/npm-peers/node_modules bench/xls_write_bench
// A table of the best iterations and the ratios follows the run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/bench_common.h"
#include "bench/crypto_summary.h"
#include "bench/write_bench.h"
#include "core/io/stream.h"
#include "core/writer/xls/xls_workbook_writer.h"

namespace {

using namespace tabulo;
using bench::IterationTimer;

constexpr char kRssChildEnv[] = "TABULO_XLS_WRITE_RSS_ROWS";

// The workbook's size in bytes.
size_t WriteXls(int64_t rows) {
  auto out = std::make_shared<MemoryStream>();
  XlsWorkbookWriter wb(out, true);
  auto& sheet = wb.AddSheet("data");
  bench::WriteMixSheet(sheet, rows);
  wb.Close();
  return out->Bytes().size();
}

void BM_Write(benchmark::State& state) {
  const int64_t rows = state.range(0);
  size_t bytes = 0;
  for (auto _ : state) {
    IterationTimer t("Write/" + std::to_string(rows));
    bytes = WriteXls(rows);
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

void RunPeer(benchmark::State& state, const std::string& command, const std::string& name, int64_t rows) {
  for (auto _ : state) {
    const double secs = bench::PeerSeconds(command);
    if (secs <= 0) {
      state.SkipWithError("peer failed or is missing");
      break;
    }
    state.SetIterationTime(secs);
    bench::Record(name, secs);
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Xlwt(benchmark::State& state) {
  const int64_t rows = state.range(0);
  RunPeer(state, "/usr/bin/python3 " + bench::BenchDir() + "/write_xlwt.py " + std::to_string(rows) + " 1 2>&1",
          "Xlwt/" + std::to_string(rows), rows);
}

int64_t NpmRows() {
  const char* env = std::getenv("TABULO_NPM_ROWS");
  return env != nullptr && *env != '\0' ? std::atoll(env) : 65000;
}

void BM_Npm(benchmark::State& state) {
  const int64_t rows = NpmRows();
  RunPeer(state, "node " + bench::BenchDir() + "/write_npm_xlsx.js " + std::to_string(rows) + " biff8 - 1 2>&1",
          "Npm/" + std::to_string(rows), rows);
}

void BM_PeakRss(benchmark::State& state) {
  const int64_t rows = state.range(0);
  for (auto _ : state) {
    double rss = 0;
    {
      // A fresh process touches every page for the first time; this time
      // includes its start, so it is an upper bound on a cold write.
      IterationTimer t("Cold/" + std::to_string(rows));
      rss = bench::ChildPeakRss(kRssChildEnv, std::to_string(rows));
    }
    if (rss < 0) {
      state.SkipWithError("child write failed");
      break;
    }
    state.counters["peak_rss_MB"] = rss / 1e6;
  }
}

}  // namespace

#define OURS(n, it) BENCHMARK(BM_Write)->Arg(n)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(it)
#define XLWT(n) BENCHMARK(BM_Xlwt)->Arg(n)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)

#define COLD(n) BENCHMARK(BM_PeakRss)->Arg(n)->Iterations(1)

COLD(1000000);
OURS(65000, 5);
COLD(65000);
XLWT(65000);
OURS(65000, 5);
COLD(65000);
XLWT(65000);
OURS(65000, 5);
COLD(65000);
XLWT(65000);
BENCHMARK(BM_Npm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
OURS(1000000, 2);

int main(int argc, char** argv) {
  if (const char* rows = std::getenv(kRssChildEnv); rows != nullptr) {
    // The child of BM_PeakRss: one write, nothing else.
    return WriteXls(std::atoll(rows)) > 0 ? 0 : 1;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const std::string npm = "Npm/" + std::to_string(NpmRows());
  std::printf("\nrows/s (best iteration):\n");
  for (const auto& [name, rows] : {std::pair<std::string, double>{"Write/65000", 65000.0},
                                   {"Xlwt/65000", 65000.0},
                                   {"Cold/65000", 65000.0},
                                   {npm, static_cast<double>(NpmRows())},
                                   {"Write/1000000", 1e6},
                                   {"Cold/1000000", 1e6}}) {
    const auto it = tabulo::bench::Best().find(name);
    if (it != tabulo::bench::Best().end()) std::printf("  %-16s %12.0f\n", name.c_str(), rows / it->second);
  }
  tabulo::bench::PrintSummary({
      {"65,000 rows vs python3-xlwt", "Write/65000", "Xlwt/65000", 1.0 / 10, ">= 10x"},
      {"65,000 rows, fresh process, vs xlwt", "Cold/65000", "Xlwt/65000", 1.0 / 10, ">= 10x"},
      {"65,000 rows vs npm xlsx (biff8)", "Write/65000", npm.c_str(), 0, "-"},
  });
  return 0;
}
