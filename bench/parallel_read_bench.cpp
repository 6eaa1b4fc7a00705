// Parallel reads of one large worksheet and one large CSV file, beside the
// bounds that cap them, in one run.
//
// XLSX: TABULO_XLSX_BENCH_FILE (default $TMPDIR/tabulo_inline.xlsx, made by
// bench/gen_xlsx.py inline; skipped when missing). One DEFLATE stream caps
// the speed-up, so the ceiling is our decoder inflating the sheet part
// alone; the sequential figure is the reader on one thread, prefetch off.
//
// CSV: TABULO_CSV_BENCH_FILE (default $TMPDIR/tabulo_csv_bench_1g.csv,
// written by gen_csv.h with TABULO_CSV_BENCH_MB megabytes, 1000 by default)
// summed over qty, beside DuckDB's SELECT count(*), sum(qty) with 8 threads
// (TABULO_PEERS_DIR, node and NODE_PATH as for csv_read_bench) and beside
// eight plain threads parsing the file with no merge: each an eighth of it,
// or 32 equal ranges taken in turn (the processor's own default split).
//
// Every figure is wall-clock time over bytes of the file (XLSX: bytes of the
// decompressed sheet part).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "bench/gen_csv.h"
#include "core/csv/parallel_csv_processor.h"
#include "core/io/byte_source.h"
#include "core/io/file_stream.h"
#include "core/io/ranged_file_stream.h"
#include "core/reader/pipeline/sheet_pipeline_runner.h"
#include "core/reader/xlsx/xlsx_workbook.h"
#include "core/zip/zip_index.h"

namespace {

using tabulo::bench::TmpDir;
using tabulo::bench::Exists;
using tabulo::bench::SizeOf;
using tabulo::bench::CsvPath;

// ---------------------------------------------------------------------------
// XLSX

const std::string& XlsxPath() {
  static const std::string path = [] {
    const char* env = std::getenv("TABULO_XLSX_BENCH_FILE");
    return env != nullptr && *env != '\0' ? std::string(env) : TmpDir() + "/tabulo_inline.xlsx";
  }();
  return path;
}

std::shared_ptr<tabulo::XlsxWorkbook> OpenXlsx() {
  const tabulo::TabuloOptions options =
      tabulo::TabuloOptions::Default().WithPrefetchDecompression(false);
  return tabulo::XlsxWorkbook::Open(
      tabulo::ZipIndex::Open(tabulo::FileByteSource::Open(XlsxPath()), options), options);
}

struct Tally {
  int64_t cells = 0;
  double sum = 0;
};

tabulo::RowAggregation<Tally> TallyFold() {
  tabulo::RowAggregation<Tally> a;
  a.Seed = [] { return Tally{}; };
  a.Accumulate = [](Tally& t, const tabulo::Row& row) {
    t.cells += static_cast<int64_t>(row.Cells.size());
    for (const tabulo::CellDesc& c : row.Cells) t.sum += c.HasNumber ? c.Number : c.TextLength;
  };
  a.Combine = [](Tally x, Tally y) {
    x.cells += y.cells;
    x.sum += y.sum;
    return x;
  };
  return a;
}

bool SkipWithoutXlsx(benchmark::State& state) {
  if (Exists(XlsxPath())) return false;
  state.SkipWithError("no XLSX input (bench/gen_xlsx.py inline FILE; TABULO_XLSX_BENCH_FILE)");
  return true;
}

int64_t PartSize() {
  static const int64_t size = OpenXlsx()->GetSheetPartSize(0);
  return size;
}

void BM_XlsxInflatePart(benchmark::State& state) {
  if (SkipWithoutXlsx(state)) return;
  auto wb = OpenXlsx();
  std::vector<uint8_t> buf(1 << 20);
  for (auto _ : state) {
    tabulo::StreamPtr s = wb->OpenSheetStream(0);
    benchmark::DoNotOptimize(tabulo::bench::DrainStream(*s, buf));
    s->Dispose();
  }
  state.SetBytesProcessed(state.iterations() * PartSize());
}

// The producer alone: inflating and cutting into chunks, no parsing.
void BM_XlsxProduceOnly(benchmark::State& state) {
  if (SkipWithoutXlsx(state)) return;
  auto wb = OpenXlsx();
  for (auto _ : state) {
    tabulo::XlsxPipelineSource source(wb, 0);
    std::optional<tabulo::PipelineStart> start = source.Start(1);
    tabulo::ChunkProducer producer(std::move(start->Stream), std::move(start->Cutter),
                                   tabulo::SheetPipelineRunner::kDefaultChunkSize, 0);
    tabulo::SheetChunk chunk;
    int64_t bytes = 0;
    while (producer.Next(chunk)) {
      bytes += chunk.Length;
      chunk.Buffer.Return();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * PartSize());
}

void BM_XlsxSequential(benchmark::State& state) {
  if (SkipWithoutXlsx(state)) return;
  auto wb = OpenXlsx();
  const auto fold = TallyFold();
  for (auto _ : state) {
    auto rows = wb->OpenRowsNoPrefetch(0);
    Tally t;
    rows->Advance();  // the header row
    while (rows->Advance()) fold.Accumulate(t, rows->Current());
    benchmark::DoNotOptimize(t.sum);
  }
  state.SetBytesProcessed(state.iterations() * PartSize());
}

void BM_XlsxParallel(benchmark::State& state) {
  if (SkipWithoutXlsx(state)) return;
  auto wb = OpenXlsx();
  const int32_t degree = static_cast<int32_t>(state.range(0));
  const auto fold = TallyFold();
  for (auto _ : state) {
    auto source = tabulo::SheetPipelineSource::TryCreate(wb->GetSheet(0), degree);
    Tally t = tabulo::SheetPipelineRunner::Aggregate(*source, fold, 1, degree);
    benchmark::DoNotOptimize(t.sum);
  }
  state.SetBytesProcessed(state.iterations() * PartSize());
}

// ---------------------------------------------------------------------------
// CSV

struct QtySum {
  int64_t count = 0;
  int64_t sum = 0;
};

inline int64_t ParseInt(std::span<const uint8_t> t) {
  int64_t v = 0;
  size_t i = 0;
  const bool neg = !t.empty() && t[0] == '-';
  if (neg) i = 1;
  for (; i < t.size(); ++i) v = v * 10 + (t[i] - '0');
  return neg ? -v : v;
}

inline void AddQty(QtySum& s, const tabulo::Row& row) {
  ++s.count;
  if (row.Cells.size() < 2) return;
  const tabulo::CellDesc& c = row.Cells[1];
  const auto span = c.TextSource == 0 ? row.Text0 : row.Text1;
  s.sum += ParseInt(span.subspan(static_cast<size_t>(c.TextOffset), static_cast<size_t>(c.TextLength)));
}

tabulo::RowAggregation<QtySum> QtyFold() {
  tabulo::RowAggregation<QtySum> a;
  a.Seed = [] { return QtySum{}; };
  a.Accumulate = AddQty;
  a.Combine = [](QtySum x, QtySum y) {
    x.count += y.count;
    x.sum += y.sum;
    return x;
  };
  return a;
}

void BM_CsvSumQty(benchmark::State& state) {
  const std::string& path = CsvPath();
  const int32_t degree = static_cast<int32_t>(state.range(0));
  const auto fold = QtyFold();
  QtySum last;
  for (auto _ : state) {
    tabulo::CsvReader reader(tabulo::FileStream::Open(path), false);
    tabulo::SheetParallelOptions options;
    options.DegreeOfParallelism = degree;
    options.HeaderRow = 1;
    last = tabulo::ParallelCsvProcessor::Run(reader, options, fold);
    benchmark::DoNotOptimize(last.sum);
  }
  state.counters["records"] = static_cast<double>(last.count);
  state.SetBytesProcessed(state.iterations() * SizeOf(path));
}

// One range of the bounds below: from its first record start to the first
// record at or after its end.
void SumRange(const tabulo::CsvParallelSource& source, const tabulo::CsvChunkRange& range,
              QtySum& sum) {
  const int64_t start =
      range.Start == 0 ? 0 : tabulo::ParallelCsvProcessor::FindRecordStart(source, range, '"');
  if (start == tabulo::ParallelCsvProcessor::kNone) return;
  auto rows =
      tabulo::ParallelCsvProcessor::OpenRange(source, start, tabulo::CsvReaderOptions::Default());
  while (rows->Advance() && start + rows->RecordOffset() < range.End) AddQty(sum, rows->Current());
  rows->Dispose();
}

const std::vector<uint8_t>& FileBytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> b(static_cast<size_t>(SizeOf(CsvPath())));
    FILE* f = std::fopen(CsvPath().c_str(), "rb");
    if (f == nullptr || std::fread(b.data(), 1, b.size(), f) != b.size()) std::exit(1);
    std::fclose(f);
    return b;
  }();
  return bytes;
}

// The bounds: n plain threads and no merge, over the file by pread or over a
// copy in memory. Arg 2 is the ranges per thread: 1 gives each thread an
// n-th of the file; more give n x that many equal ranges that the threads
// take in turn from a counter, as a careful user would, so one thread slowed
// by the host does not hold up the run.
void BM_CsvPlainThreads(benchmark::State& state) {
  const std::string& path = CsvPath();
  const int32_t n = static_cast<int32_t>(state.range(0));
  const bool in_memory = state.range(1) != 0;
  const int64_t ranges = n * state.range(2);
  state.SetLabel(in_memory ? "memory" : "file");
  std::span<const uint8_t> bytes;
  if (in_memory) bytes = FileBytes();
  for (auto _ : state) {
    auto file = tabulo::FileStream::Open(path);
    const tabulo::CsvParallelSource source =
        in_memory ? tabulo::CsvParallelSource{nullptr, 0, static_cast<int64_t>(bytes.size()), bytes}
                  : tabulo::CsvParallelSource{file->Handle(), 0, SizeOf(path), {}};
    std::vector<QtySum> sums(static_cast<size_t>(n));
    std::vector<std::thread> threads;
    std::atomic<int64_t> next{0};
    const int64_t share = source.Length / ranges + 1;
    for (int32_t i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        for (int64_t k; (k = next.fetch_add(1)) < ranges;) {
          const tabulo::CsvChunkRange range{k * share, std::min(source.Length, (k + 1) * share),
                                            static_cast<int32_t>(k)};
          SumRange(source, range, sums[static_cast<size_t>(i)]);
        }
      });
    }
    for (auto& t : threads) t.join();
    benchmark::DoNotOptimize(sums.data());
  }
  state.SetBytesProcessed(state.iterations() * SizeOf(path));
}

void BM_PeerDuckDb(benchmark::State& state) {
  const char* peers = std::getenv("TABULO_PEERS_DIR");
  if (peers == nullptr || *peers == '\0') {
    state.SkipWithError("TABULO_PEERS_DIR unset");
    return;
  }
  const std::string command = "node " + std::string(peers) + "/read_csv_duckdb.js " + CsvPath() +
                              " " + std::to_string(state.range(0)) + " 2>&1";
  for (auto _ : state) {
    const double secs = tabulo::bench::PeerSeconds(command);
    if (secs <= 0) {
      state.SkipWithError("peer failed or is missing");
      return;
    }
    state.SetIterationTime(secs);
  }
  state.SetBytesProcessed(state.iterations() * SizeOf(CsvPath()));
}

}  // namespace

BENCHMARK(BM_XlsxInflatePart)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_XlsxProduceOnly)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_XlsxSequential)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_XlsxParallel)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CsvSumQty)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CsvPlainThreads)
    ->Args({1, 0, 1})->Args({8, 0, 1})->Args({8, 0, 4})
    ->Args({1, 1, 1})->Args({8, 1, 1})->Args({8, 1, 4})
    ->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PeerDuckDb)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_MAIN();
