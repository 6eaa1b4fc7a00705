// CSV aggregation through the C ABI's callbacks: count the records and sum
// the integer column qty (std::from_chars), at degrees 1 and 8, beside
// DuckDB's SELECT count(*), sum(qty) and Python's csv module doing the same.
//
// Input: TABULO_CSV_BENCH_FILE (default $TMPDIR/tabulo_csv_bench_1g.csv,
// written by gen_csv.h with TABULO_CSV_BENCH_MB megabytes, 1000 by default),
// by path (tb_csv_aggregate_file) and, read into memory beforehand, from a
// buffer (tb_csv_aggregate_memory; files of 2 GiB and more skip that one).
//
// Peers, run as child processes that report the time of their own work:
// bench/duckdb_csv.js (node; NODE_PATH must reach @duckdb/node-bindings) and
// bench/csv_sum_qty.py (/usr/bin/python3). TABULO_BENCH_DIR overrides where
// they are looked for (default: bench/ of the source tree built from).
//
// Every figure is wall-clock time over bytes of the file.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/gen_csv.h"
#include "tabulo/tabulo.h"

namespace {

using tabulo::bench::TmpDir;
using tabulo::bench::Exists;
using tabulo::bench::SizeOf;
using tabulo::bench::CsvPath;

struct QtySum {
  int64_t records = 0;
  int64_t sum = 0;
};

// The callbacks a user of the export would write. A qty that is not an
// integer fails the run with 1.
int Seed(void** out, void*) {
  *out = new (std::nothrow) QtySum();
  return *out == nullptr ? 1 : 0;
}

int Accumulate(void* state, const NativeRow* row, void*) {
  QtySum& s = *static_cast<QtySum*>(state);
  ++s.records;
  if (row->cell_count < 2) return 0;
  const tb_cell_view& c = row->cells[1];
  int64_t v = 0;
  const auto r = std::from_chars(c.text, c.text + c.text_len, v);
  if (r.ec != std::errc() || r.ptr != c.text + c.text_len) return c.text_len == 0 ? 0 : 1;
  s.sum += v;
  return 0;
}

int Combine(void* into, void* from, void*) {
  QtySum& a = *static_cast<QtySum*>(into);
  const QtySum& b = *static_cast<const QtySum*>(from);
  a.records += b.records;
  a.sum += b.sum;
  return 0;
}

void FreeState(void* state, void*) { delete static_cast<QtySum*>(state); }

csv_aggregation Callbacks() {
  csv_aggregation a{};
  a.struct_size = sizeof(csv_aggregation);
  a.seed = Seed;
  a.accumulate = Accumulate;
  a.combine = Combine;
  a.free_state = FreeState;
  return a;
}

csv_parallel_options Options(int32_t degree) {
  csv_parallel_options o{};
  o.struct_size = sizeof(csv_parallel_options);
  o.degree_of_parallelism = degree;
  o.header_row = 1;
  o.detect_bom = 1;
  return o;
}

std::string LastError() {
  char buf[512];
  int32_t n = 0;
  if (tb_last_error(buf, sizeof buf, &n) != TB_OK) return "?";
  return std::string(buf, static_cast<size_t>(n));
}

// Reports the result of one run; false (the state's error set) on failure.
bool Finish(benchmark::State& state, int32_t rc, void* result, QtySum& last) {
  if (rc != TB_OK || result == nullptr) {
    state.SkipWithError(("aggregation failed (" + std::to_string(rc) + "): " + LastError()).c_str());
    FreeState(result, nullptr);
    return false;
  }
  last = *static_cast<QtySum*>(result);
  FreeState(result, nullptr);
  return true;
}

void SetCounters(benchmark::State& state, const QtySum& last) {
  state.counters["records"] = static_cast<double>(last.records);
  state.counters["sum_qty"] = static_cast<double>(last.sum);
  state.SetBytesProcessed(state.iterations() * SizeOf(CsvPath()));
}

void BM_AggregateFile(benchmark::State& state) {
  const std::string& path = CsvPath();
  const csv_aggregation callbacks = Callbacks();
  const csv_parallel_options options = Options(static_cast<int32_t>(state.range(0)));
  QtySum last;
  for (auto _ : state) {
    void* result = nullptr;
    const int32_t rc = tb_csv_aggregate_file(path.data(), static_cast<int32_t>(path.size()),
                                             &callbacks, &options, &result);
    if (!Finish(state, rc, result, last)) return;
  }
  SetCounters(state, last);
}

void BM_AggregateMemory(benchmark::State& state) {
  static std::vector<uint8_t> bytes;
  const std::string& path = CsvPath();
  if (SizeOf(path) > std::numeric_limits<int32_t>::max()) {
    state.SkipWithError("the file does not fit an int32 length");
    return;
  }
  if (bytes.empty()) {
    FILE* f = std::fopen(path.c_str(), "rb");
    bytes.resize(static_cast<size_t>(SizeOf(path)));
    const bool ok = f != nullptr && std::fread(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (f != nullptr) std::fclose(f);
    if (!ok) {
      state.SkipWithError("cannot read the file");
      return;
    }
  }
  const csv_aggregation callbacks = Callbacks();
  const csv_parallel_options options = Options(static_cast<int32_t>(state.range(0)));
  QtySum last;
  for (auto _ : state) {
    void* result = nullptr;
    const int32_t rc = tb_csv_aggregate_memory(bytes.data(), static_cast<int32_t>(bytes.size()),
                                               &callbacks, &options, &result);
    if (!Finish(state, rc, result, last)) return;
  }
  SetCounters(state, last);
}

using tabulo::bench::BenchDir;

// Runs a peer command and takes the seconds it reports ("FIGURE secs=...").
void RunPeer(benchmark::State& state, const std::string& command) {
  for (auto _ : state) {
    const double secs = tabulo::bench::PeerSeconds(command);
    if (secs <= 0) {
      state.SkipWithError(("peer failed or is missing: " + command).c_str());
      return;
    }
    state.SetIterationTime(secs);
  }
  state.SetBytesProcessed(state.iterations() * SizeOf(CsvPath()));
}

void BM_PeerDuckDbSumQty(benchmark::State& state) {
  RunPeer(state, "node " + BenchDir() + "/duckdb_csv.js " + CsvPath() + " " +
                     std::to_string(state.range(0)) + " qty 2>&1");
}

void BM_PeerPythonCsvSumQty(benchmark::State& state) {
  RunPeer(state, "/usr/bin/python3 " + BenchDir() + "/csv_sum_qty.py " + CsvPath() + " 2>&1");
}

}  // namespace

BENCHMARK(BM_AggregateFile)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AggregateMemory)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PeerDuckDbSumQty)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PeerPythonCsvSumQty)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
