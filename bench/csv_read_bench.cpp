// Reading a CSV file with every cell visited, beside Python's csv module and
// DuckDB's single-thread read_csv on the same file, in one run.
//
// The file is TABULO_CSV_BENCH_FILE; when that is unset or the file is
// missing, it is generated (gen_csv.h, TABULO_CSV_BENCH_MB megabytes, 256 by
// default) under TMPDIR. Figures are bytes of the file per second.
//
// Every figure is wall-clock time, as the peers report theirs.
//
// Peers run as child processes and report their own timing (excluding their
// start-up): TABULO_PEERS_DIR names the directory holding read_csv_py.py and
// read_csv_duckdb.js; DuckDB's node modules are found through NODE_PATH. A
// peer that is not there is skipped.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bench/gen_csv.h"
#include "core/csv/csv_row_parser.h"
#include "core/csv/csv_scanner.h"
#include "tabulo/tabulo.h"

namespace {

const std::string& FilePath() {
  static const std::string path = [] {
    const char* env = std::getenv("TABULO_CSV_BENCH_FILE");
    std::string p;
    if (env != nullptr && *env != '\0') {
      p = env;
    } else {
      const char* tmp = std::getenv("TMPDIR");
      p = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tabulo_csv_bench.csv";
    }
    struct stat st {};
    if (stat(p.c_str(), &st) != 0) {
      const char* mb = std::getenv("TABULO_CSV_BENCH_MB");
      const int64_t target = (mb != nullptr ? std::atoll(mb) : 256) * 1000000;
      if (!tabulo_bench::WriteCsvFile(p, target)) {
        std::fprintf(stderr, "cannot write %s\n", p.c_str());
        std::exit(1);
      }
    }
    return p;
  }();
  return path;
}

int64_t FileSize() {
  struct stat st {};
  if (stat(FilePath().c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

const std::vector<uint8_t>& FileBytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::ifstream in(FilePath(), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }();
  return bytes;
}

// Every cell through the C exports, as a caller sees them.
void BM_TbRowsNextView(benchmark::State& state) {
  const std::string& path = FilePath();
  int64_t rows = 0;
  for (auto _ : state) {
    uint64_t wb = 0, cur = 0;
    if (tb_open_file(path.data(), static_cast<int32_t>(path.size()), TB_FORMAT_CSV, nullptr, &wb) !=
            TB_OK ||
        tb_rows_open(wb, 0, &cur) != TB_OK) {
      state.SkipWithError("open failed");
      return;
    }
    NativeRow row{};
    int64_t bytes = 0, sum = 0;
    rows = 0;
    while (tb_rows_next_view(cur, &row) == TB_OK) {
      ++rows;
      for (int32_t i = 0; i < row.cell_count; ++i) {
        const tb_cell_view& c = row.cells[i];
        bytes += c.text_len;
        sum += c.text_len > 0 ? static_cast<uint8_t>(c.text[0]) : 0;
      }
    }
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(sum);
    tb_rows_close(cur);
    tb_close(wb);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetBytesProcessed(state.iterations() * FileSize());
}

// The engine's enumerator over the file's bytes in memory: the parser alone.
void BM_Enumerator(benchmark::State& state) {
  const auto& data = FileBytes();
  tabulo::CsvParserTuning tuning;
  tuning.allow_batch = state.range(0) != 0;
  state.SetLabel(tuning.allow_batch ? "batch" : "scalar");
  for (auto _ : state) {
    tabulo::CsvRowEnumerator e(std::span<const uint8_t>(data), tabulo::CsvReaderOptions::Default(),
                               {}, tuning);
    int64_t bytes = 0;
    while (e.Advance()) {
      for (const auto& c : e.Current().Cells) bytes += c.TextLength;
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

void BM_Memchr(benchmark::State& state) {
  const auto& data = FileBytes();
  for (auto _ : state) {
    const void* p = std::memchr(data.data(), 0x01, data.size());
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

void BM_StructuralScan(benchmark::State& state) {
  const auto& data = FileBytes();
  tabulo::CsvStructuralScanner scanner(',', '"', tabulo::BestCsvKernel());
  state.SetLabel(tabulo::CsvKernelName(tabulo::BestCsvKernel()));
  for (auto _ : state) {
    scanner.Reset(data, 0);
    uint64_t sum = 0;
    tabulo::CsvStructuralScanner::BlockBits bits[32];
    for (size_t n; (n = scanner.NextBlocks(bits, 32)) > 0;) {
      for (size_t i = 0; i < n; ++i) sum ^= bits[i].structural + bits[i].escaped;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(data.size()));
}

// Runs a peer command and takes the seconds it reports ("FIGURE secs=...").
void RunPeer(benchmark::State& state, const std::string& command) {
  double total = 0;
  for (auto _ : state) {
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
      state.SkipWithError("popen failed");
      return;
    }
    char line[512];
    double secs = -1;
    while (std::fgets(line, sizeof line, p) != nullptr) {
      std::string s(line);
      const size_t at = s.find("FIGURE secs=");
      if (at != std::string::npos) secs = std::atof(s.c_str() + at + 12);
    }
    if (pclose(p) != 0 || secs <= 0) {
      state.SkipWithError("peer failed or is missing");
      return;
    }
    state.SetIterationTime(secs);
    total += secs;
  }
  state.SetBytesProcessed(state.iterations() * FileSize());
}

std::string PeersDir() {
  const char* env = std::getenv("TABULO_PEERS_DIR");
  return env != nullptr ? env : "";
}

void BM_PeerPythonCsv(benchmark::State& state) {
  if (PeersDir().empty()) {
    state.SkipWithError("TABULO_PEERS_DIR unset");
    return;
  }
  RunPeer(state, "/usr/bin/python3 " + PeersDir() + "/read_csv_py.py " + FilePath() + " 2>&1");
}

void BM_PeerDuckDbOneThread(benchmark::State& state) {
  if (PeersDir().empty()) {
    state.SkipWithError("TABULO_PEERS_DIR unset");
    return;
  }
  RunPeer(state, "node " + PeersDir() + "/read_csv_duckdb.js " + FilePath() + " 1 2>&1");
}

}  // namespace

BENCHMARK(BM_Memchr)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StructuralScan)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Enumerator)->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TbRowsNextView)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_PeerDuckDbOneThread)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PeerPythonCsv)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
