// XLSB writing, beside libxlsxwriter writing XLSX and the npm `xlsx`
// package writing XLSB, in one run. Every side writes a header row and then
// the value mix of bench/write_bench.h to a file under $TMPDIR.
//
//  - Write/1000000, Lxw/1000000: 1,000,000 x 10 rows to a file by our XLSB
//    writer (fastest compression, inline strings) and by libxlsxwriter
//    (constant_memory, linked in when found), alternating.
//  - PeakRss/25000, PeakRss/1000000: our write's peak resident set, each in a
//    fresh process (this program run again), so that it is flat in the row
//    count when the second is within 1.2x of the first.
//  - Write/25000, Npm/25000: the npm package cannot write a million XLSB rows
//    in reasonable time or memory, so it is set beside our write of 25,000
//    (bench/write_npm_xlsx.js, a child process timing itself; skipped when
//    node or the package is missing). TABULO_NPM_ROWS changes its row count.
//
// Run from the build directory, e.g.
//   NODE_PATH=/work/npm-peers/node_modules bench/xlsb_write_bench
// A table of the best iterations and the ratios follows the run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#if defined(TABULO_HAVE_LIBXLSXWRITER)
#include <xlsxwriter.h>
#endif

#include "bench/bench_common.h"
#include "bench/crypto_summary.h"
#include "bench/write_bench.h"
#include "core/io/file_stream.h"
#include "core/writer/xlsb/xlsb_workbook_writer.h"

namespace {

using namespace tabulo;
using bench::IterationTimer;

constexpr char kRssChildEnv[] = "TABULO_XLSB_WRITE_RSS_ROWS";

std::string OutPath(const char* name) { return bench::TmpDir() + "/" + name; }

void WriteXlsb(const std::string& path, int64_t rows) {
  XlsbWorkbookWriter wb(FileWriteStream::Create(path), false, XlsbWriterOptions{});
  auto& sheet = wb.AddSheet("data");
  bench::WriteMixSheet(sheet, rows);
  wb.Close();
}

std::string RowsLabel(int64_t rows) { return std::to_string(rows); }

void BM_Write(benchmark::State& state) {
  const int64_t rows = state.range(0);
  const std::string path = OutPath("tabulo_xlsb_write_bench.xlsb");
  for (auto _ : state) {
    IterationTimer t("Write/" + RowsLabel(rows));
    WriteXlsb(path, rows);
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file_MB"] = static_cast<double>(bench::SizeOf(path)) / 1e6;
  std::remove(path.c_str());
}

#if defined(TABULO_HAVE_LIBXLSXWRITER)
// write_lxw.c of the shared peers, in process.
bool WriteLxw(const std::string& path, int64_t rows) {
  lxw_workbook_options opt = {};
  opt.constant_memory = LXW_TRUE;
  lxw_workbook* wb = workbook_new_opt(path.c_str(), &opt);
  if (wb == nullptr) return false;
  lxw_worksheet* ws = workbook_add_worksheet(wb, "data");
  lxw_format* datefmt = workbook_add_format(wb);
  format_set_num_format(datefmt, "yyyy-mm-dd");
  static constexpr const char* kRegions[] = {"north", "south", "east", "west", "centre"};
  char cat[32], name[48];
  for (lxw_col_t c = 0; c < 10; c++) worksheet_write_string(ws, 0, c, bench::kMixHeader[c], nullptr);
  bench::MixRandom rnd;
  for (int64_t r = 1; r <= rows; r++) {
    const double x = rnd.Next();
    const auto row = static_cast<lxw_row_t>(r);
    worksheet_write_number(ws, row, 0, static_cast<double>(r), nullptr);
    worksheet_write_number(ws, row, 1, static_cast<double>(static_cast<int64_t>(x * 100000)) / 100.0, nullptr);
    std::snprintf(cat, sizeof cat, "category %lld", static_cast<long long>(r % 50));
    worksheet_write_string(ws, row, 2, cat, nullptr);
    std::snprintf(name, sizeof name, "item-%lld-%lld", static_cast<long long>(r), static_cast<long long>(x * 1e6));
    worksheet_write_string(ws, row, 3, name, nullptr);
    worksheet_write_number(ws, row, 4, 43831.0 + static_cast<double>(r % 3000), datefmt);
    worksheet_write_boolean(ws, row, 5, x < 0.5, nullptr);
    worksheet_write_number(ws, row, 6, static_cast<double>(static_cast<int64_t>((x - 0.5) * 2e9)), nullptr);
    worksheet_write_number(ws, row, 7, x, nullptr);
    worksheet_write_string(ws, row, 8, kRegions[r % 5], nullptr);
    worksheet_write_number(ws, row, 9, static_cast<double>(static_cast<int64_t>((0.5 - x) * 1e9)) / 1e4, nullptr);
  }
  return workbook_close(wb) == LXW_NO_ERROR;
}
#endif

void BM_Lxw(benchmark::State& state) {
#if defined(TABULO_HAVE_LIBXLSXWRITER)
  const int64_t rows = state.range(0);
  const std::string path = OutPath("tabulo_xlsb_write_bench_lxw.xlsx");
  for (auto _ : state) {
    IterationTimer t("Lxw/" + RowsLabel(rows));
    if (!WriteLxw(path, rows)) {
      state.SkipWithError("libxlsxwriter failed");
      break;
    }
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["file_MB"] = static_cast<double>(bench::SizeOf(path)) / 1e6;
  std::remove(path.c_str());
#else
  state.SkipWithError("libxlsxwriter not found at configure time");
#endif
}

int64_t NpmRows() {
  const char* env = std::getenv("TABULO_NPM_ROWS");
  return env != nullptr && *env != '\0' ? std::atoll(env) : 25000;
}

void BM_Npm(benchmark::State& state) {
  const int64_t rows = NpmRows();
  const std::string path = OutPath("tabulo_xlsb_write_bench_npm.xlsb");
  for (auto _ : state) {
    const double secs = bench::PeerSeconds("node " + bench::BenchDir() + "/write_npm_xlsx.js " + std::to_string(rows) +
                                           " xlsb '" + path + "' 1 2>&1");
    if (secs <= 0) {
      state.SkipWithError("node or the npm xlsx package is missing");
      break;
    }
    state.SetIterationTime(secs);
    bench::Record("Npm/" + RowsLabel(rows), secs);
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
  std::remove(path.c_str());
}

void BM_PeakRss(benchmark::State& state) {
  const int64_t rows = state.range(0);
  for (auto _ : state) {
    const double rss = bench::ChildPeakRss(kRssChildEnv, std::to_string(rows));
    if (rss < 0) {
      state.SkipWithError("child write failed");
      break;
    }
    state.counters["peak_rss_MB"] = rss / 1e6;
    // Recorded as "seconds" so that the summary can set the two sizes side by side.
    bench::Record("PeakRss/" + RowsLabel(rows), rss);
  }
}

}  // namespace

#define OURS(n) BENCHMARK(BM_Write)->Arg(n)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)
#define LXW(n) BENCHMARK(BM_Lxw)->Arg(n)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1)

BENCHMARK(BM_PeakRss)->Arg(25000)->Iterations(1);
BENCHMARK(BM_PeakRss)->Arg(1000000)->Iterations(1);
OURS(1000000);
LXW(1000000);
OURS(1000000);
LXW(1000000);
OURS(1000000);
LXW(1000000);
BENCHMARK(BM_Write)->Arg(25000)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Npm)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  if (const char* rows = std::getenv(kRssChildEnv); rows != nullptr) {
    // The child of BM_PeakRss: one write, nothing else.
    const std::string path = OutPath("tabulo_xlsb_write_bench_rss.xlsb");
    WriteXlsb(path, std::atoll(rows));
    std::remove(path.c_str());
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  auto& best = tabulo::bench::Best();
  const std::string npm = "Npm/" + RowsLabel(NpmRows());
  std::printf("\nrows/s (best iteration):\n");
  for (const auto& [name, rows] : {std::pair<std::string, double>{"Write/1000000", 1e6},
                                   {"Lxw/1000000", 1e6},
                                   {"Write/25000", 25000.0},
                                   {npm, static_cast<double>(NpmRows())}}) {
    const auto it = best.find(name);
    if (it != best.end()) std::printf("  %-16s %12.0f\n", name.c_str(), rows / it->second);
  }
  const auto small = best.find("PeakRss/25000"), large = best.find("PeakRss/1000000");
  if (small != best.end() && large != best.end()) {
    std::printf("peak RSS: %.1f MB at 25,000 rows, %.1f MB at 1,000,000 rows: %.3fx (target <= 1.2x) %s\n",
                small->second / 1e6, large->second / 1e6, large->second / small->second,
                large->second <= 1.2 * small->second ? "yes" : "NO");
  }
  // Peak RSS entries are bytes, not seconds: leave them out of the time table.
  best.erase("PeakRss/25000");
  best.erase("PeakRss/1000000");
  tabulo::bench::PrintSummary({
      {"1,000,000 rows vs libxlsxwriter (XLSX)", "Write/1000000", "Lxw/1000000", 1.0 / 5, ">= 5x"},
      {"25,000 rows vs npm xlsx (XLSB)", "Write/25000", npm.c_str(), 0, "-"},
  });
  return 0;
}
