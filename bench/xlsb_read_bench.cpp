// XLSB read throughput through the C interface: every cell of a workbook's
// first sheet visited with tb_rows_next_view, against libdeflate inflating
// the same parts in the same program.
//
// Inputs are real packages (bench/gen_xlsb.js writes them with the npm
// `xlsx` package; they are far too large to commit): TABULO_XLSB_BENCH_FILES
// holds their paths separated by ':'. For each file:
//  - Read/<file>: tb_open_file, tb_rows_open on sheet 0 (single thread,
//    prefetch off; on with TABULO_BENCH_PREFETCH set), tb_rows_next_view
//    to the end, touching each cell's text
//    (its length and first byte). items/s = cells/s; bytes/s over the sheet
//    part's uncompressed size. Counter allocs_per_row: operator new calls per
//    row after the first 1000 rows.
//  - LibdeflateInflate/<file>: libdeflate_deflate_decompress of the sheet and
//    shared-strings entries' raw deflate data (read into memory beforehand)
//    into buffers allocated once; bytes/s over the same sheet part size.
//  - NpmRead/<file>: the npm `xlsx` package reading the same file
//    (bench/read_xlsb_npm.js: the fastest of three reads in one node
//    process, its own timing without node's start-up), when node finds the
//    package through NODE_PATH. Run the program unpinned: node's collector
//    works on threads of its own.
// The summary after the run gives, per file, our read time over libdeflate's
// (best repetition of each), in wall time and in thread CPU time, and the
// npm package's best over ours. On a
// shared host run --benchmark_repetitions=9
// --benchmark_enable_random_interleaving=true, so that a slow spell falls on
// both sides instead of on one. The npm package's own reading of the same
// file is bench/read_xlsb_npm.js.
//
// Whether XLSB gains from the parallel road, per file (bytes/s over the
// sheet part):
//  - OurInflate/<file>: our decoder inflating the sheet part alone, the
//    ceiling of any parallel read (one DEFLATE stream);
//  - ProduceOnly/<file>: the pipeline's producer alone (inflating and
//    cutting into chunks, no parsing), which bounds every degree;
//  - Sequential/<file>: the enumerator on this thread, prefetch off, folding
//    every cell (count and sum) after one header row;
//  - ViewFill/<file>: the enumerator writing every row into a row view, as
//    tb_rows_next_view does but without the C boundary;
//  - Parallel/<file>/<degree>/<chunk KiB>: the sheet pipeline's fold at that
//    degree and chunk size (the default, 1 MiB, 4 MiB).
//
// TABULO_XLSB_BENCH_MAKE="PATH:ROWS" first writes PATH, when it does not
// exist, with our own XLSB writer (shared strings on, the columns of
// bench/gen_xlsb.js) and adds it to the files: the npm package takes hours
// for the sizes where parallel reading matters. Delete it after the run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <new>
#include <string>
#include <vector>

#include <time.h>

#include "bench/bench_common.h"
#include "core/io/byte_source.h"
#include "core/reader/options.h"
#include "core/reader/pipeline/chunk_producer.h"
#include "core/reader/pipeline/sheet_pipeline_runner.h"
#include "core/reader/pipeline/sheet_pipeline_source.h"
#include "core/reader/xlsb/xlsb_workbook.h"
#include "tabulo/tabulo.h"
#include "core/zip/zip_index.h"
#include "native/row_formats.h"

#if defined(TABULO_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

#include "bench/counting_new.h"

namespace tabulo {
namespace {

constexpr int64_t kWarmRows = 1000;

struct PartInfo {
  ZipEntryRef entry;
  int64_t data_offset = 0;
  std::vector<uint8_t> raw;  // the entry's raw deflate data, while the peer runs
  bool present = false;
};

struct FileInfo {
  std::string path;
  std::string label;
  int64_t sheet_bytes = 0;
  PartInfo sheet;
  PartInfo shared;
  // Best repetitions, in seconds of wall time and of this thread's CPU
  // time (on a busy machine the CPU figures are the steadier ones).
  double best_read = 0;
  double best_inflate = 0;
  double best_read_cpu = 0;
  double best_inflate_cpu = 0;
  double best_npm = 0;
};

std::vector<FileInfo>& Files() {
  static std::vector<FileInfo> files;
  return files;
}

// Prefetch is off unless TABULO_BENCH_PREFETCH is set (then on for every
// read through these options).
bool PrefetchOn() { return std::getenv("TABULO_BENCH_PREFETCH") != nullptr; }

TabuloOptions BenchOptions() { return TabuloOptions::Default().WithPrefetchDecompression(PrefetchOn()); }

std::shared_ptr<XlsbWorkbook> OpenWorkbook(const std::string& path) {
  return XlsbWorkbook::Open(ZipIndex::Open(FileByteSource::Open(path), BenchOptions()),
                            BenchOptions());
}

tb_open_options CapiOptions() {
  tb_open_options o{};
  o.struct_size = TB_OPEN_OPTIONS_SIZE;
  o.prefetch_decompression = PrefetchOn() ? TB_OPT_TRUE : TB_OPT_FALSE;
  o.max_total_decompressed_bytes = int64_t{1} << 40;
  o.max_shared_string_bytes = int64_t{1} << 31;
  return o;
}

void FindPart(ZipIndex& index, std::string_view name, PartInfo& part) {
  if (!index.TryGetEntry(name, part.entry)) return;
  part.present = true;
  part.data_offset = index.ResolveDataOffset(part.entry);
}

// Sizes and places of the parts the read inflates, taken once per file (the
// raw data is read only by the peer's benchmark, so that a Read benchmark
// run alone shows the reader's own peak RSS).
void Describe(FileInfo& f) {
  auto workbook = OpenWorkbook(f.path);
  f.sheet_bytes = workbook->GetSheetPartSize(0);
  std::string sheet_part = workbook->Entries()[0].PartName;
  workbook->Dispose();
  auto index = ZipIndex::Open(FileByteSource::Open(f.path), BenchOptions());
  FindPart(*index, sheet_part, f.sheet);
  FindPart(*index, "xl/sharedStrings.bin", f.shared);
  index->Dispose();
}

double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Times one repetition into the best figures.
class RepTimer {
 public:
  RepTimer(double& best_wall, double& best_cpu)
      : best_wall_(best_wall), best_cpu_(best_cpu), wall0_(std::chrono::steady_clock::now()),
        cpu0_(ThreadSeconds()) {}
  ~RepTimer() {
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0_).count();
    const double cpu = ThreadSeconds() - cpu0_;
    if (best_wall_ == 0 || wall < best_wall_) best_wall_ = wall;
    if (best_cpu_ == 0 || cpu < best_cpu_) best_cpu_ = cpu;
  }

 private:
  double& best_wall_;
  double& best_cpu_;
  std::chrono::steady_clock::time_point wall0_;
  double cpu0_;
};

void Read(benchmark::State& state, FileInfo* f) {
  int64_t cells = 0;
  int64_t rows = 0;
  int64_t warm_news = 0;
  int64_t warm_rows = 0;
  uint64_t checksum = 0;
  const tb_open_options options = CapiOptions();
  for (auto _ : state) {
    RepTimer timer(f->best_read, f->best_read_cpu);
    uint64_t wb = 0;
    uint64_t cursor = 0;
    if (tb_open_file(f->path.data(), static_cast<int32_t>(f->path.size()), TB_FORMAT_XLSB, &options,
                     &wb) != TB_OK ||
        tb_rows_open(wb, 0, &cursor) != TB_OK) {
      state.SkipWithError("opening failed");
      break;
    }
    NativeRow row;
    int64_t n = 0;
    int64_t news_at_warm = 0;
    int32_t status;
    while ((status = tb_rows_next_view(cursor, &row)) == TB_OK) {
      for (int32_t i = 0; i < row.cell_count; ++i) {
        const tb_cell_view& c = row.cells[i];
        checksum += static_cast<uint32_t>(c.text_len);
        if (c.text_len > 0) checksum += static_cast<uint8_t>(c.text[0]);
      }
      cells += row.cell_count;
      if (++n == kWarmRows) news_at_warm = g_news.load(std::memory_order_relaxed);
    }
    if (status != TB_END) state.SkipWithError("tb_rows_next_view failed");
    if (n > kWarmRows) {
      warm_news += g_news.load(std::memory_order_relaxed) - news_at_warm;
      warm_rows += n - kWarmRows;
    }
    rows += n;
    tb_rows_close(cursor);
    tb_close(wb);
  }
  benchmark::DoNotOptimize(checksum);
  state.SetItemsProcessed(cells);
  state.SetBytesProcessed(f->sheet_bytes * state.iterations());
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
  state.counters["allocs_per_row"] =
      warm_rows > 0 ? static_cast<double>(warm_news) / static_cast<double>(warm_rows) : 0.0;
}

#if defined(TABULO_HAVE_LIBDEFLATE)
void Inflate(benchmark::State& state, FileInfo* f) {
  {
    auto source = FileByteSource::Open(f->path);
    for (PartInfo* part : {&f->sheet, &f->shared}) {
      if (!part->present) continue;
      part->raw.resize(static_cast<size_t>(part->entry.CompressedSize));
      source->ReadExactly(part->data_offset, part->raw);
    }
    source->Dispose();
  }
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  std::vector<uint8_t> sheet_out(static_cast<size_t>(f->sheet.entry.UncompressedSize));
  std::vector<uint8_t> shared_out(
      f->shared.present ? static_cast<size_t>(f->shared.entry.UncompressedSize) : 0);
  // First touch outside the timing: the reader's window is reused memory too.
  std::memset(sheet_out.data(), 0, sheet_out.size());
  std::memset(shared_out.data(), 0, shared_out.size());
  auto inflate = [&](const PartInfo& part, std::vector<uint8_t>& out) {
    size_t actual = 0;
    if (libdeflate_deflate_decompress(d, part.raw.data(), part.raw.size(), out.data(), out.size(),
                                      &actual) != LIBDEFLATE_SUCCESS ||
        actual != out.size()) {
      state.SkipWithError("libdeflate failed");
    }
  };
  for (auto _ : state) {
    RepTimer timer(f->best_inflate, f->best_inflate_cpu);
    if (f->sheet.entry.CompressionMethod == 8) inflate(f->sheet, sheet_out);
    if (f->shared.present && f->shared.entry.CompressionMethod == 8) inflate(f->shared, shared_out);
    benchmark::DoNotOptimize(sheet_out.data());
    benchmark::ClobberMemory();
  }
  libdeflate_free_decompressor(d);
  f->sheet.raw = {};
  f->shared.raw = {};
  state.SetBytesProcessed(f->sheet_bytes * state.iterations());
  state.counters["shared_part_bytes"] =
      f->shared.present ? static_cast<double>(f->shared.entry.UncompressedSize) : 0.0;
}
#endif

// One run of the npm package's reading a repetition; the time it reports.
void NpmRead(benchmark::State& state, FileInfo* f) {
  for (auto _ : state) {
    const double secs = bench::PeerSeconds("node --max-old-space-size=12000 " + bench::BenchDir() +
                                           "/read_xlsb_npm.js " + f->path + " 3 2>&1");
    if (secs <= 0) {
      state.SkipWithError("the npm xlsx package did not run (is NODE_PATH set?)");
      return;
    }
    state.SetIterationTime(secs);
    if (f->best_npm == 0 || secs < f->best_npm) f->best_npm = secs;
  }
  state.SetBytesProcessed(f->sheet_bytes * state.iterations());
}

struct Tally {
  int64_t cells = 0;
  double sum = 0;
};

RowAggregation<Tally> TallyFold() {
  RowAggregation<Tally> a;
  a.Seed = [] { return Tally{}; };
  a.Accumulate = [](Tally& t, const Row& row) {
    t.cells += static_cast<int64_t>(row.Cells.size());
    for (const CellDesc& c : row.Cells) t.sum += c.HasNumber ? c.Number : c.TextLength;
  };
  a.Combine = [](Tally x, Tally y) {
    x.cells += y.cells;
    x.sum += y.sum;
    return x;
  };
  return a;
}

void OurInflate(benchmark::State& state, FileInfo* f) {
  auto workbook = OpenWorkbook(f->path);
  std::vector<uint8_t> buf(1 << 20);
  for (auto _ : state) {
    StreamPtr s = workbook->OpenSheetStream(0);
    benchmark::DoNotOptimize(bench::DrainStream(*s, buf));
    s->Dispose();
  }
  state.SetBytesProcessed(state.iterations() * f->sheet_bytes);
}

// The pipeline's producer alone: inflating the part and cutting it into
// chunks on this thread, no parsing. Its time bounds every degree's.
void ProduceOnly(benchmark::State& state, FileInfo* f) {
  auto workbook = OpenWorkbook(f->path);
  for (auto _ : state) {
    XlsbPipelineSource source(workbook, 0);
    std::optional<PipelineStart> start = source.Start(1);
    ChunkProducer producer(std::move(start->Stream), std::move(start->Cutter),
                           SheetPipelineRunner::kDefaultChunkSize, 0);
    SheetChunk chunk;
    int64_t bytes = 0;
    while (producer.Next(chunk)) {
      bytes += chunk.Length;
      chunk.Buffer.Return();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * f->sheet_bytes);
}

void Sequential(benchmark::State& state, FileInfo* f) {
  auto workbook = OpenWorkbook(f->path);
  const auto fold = TallyFold();
  Tally t;
  for (auto _ : state) {
    auto rows = workbook->OpenRowsNoPrefetch(0);
    t = Tally{};
    rows->Advance();  // the header row, as the parallel runs skip it
    while (rows->Advance()) fold.Accumulate(t, rows->Current());
    benchmark::DoNotOptimize(t.sum);
  }
  state.counters["cells"] = static_cast<double>(t.cells);
  state.SetBytesProcessed(state.iterations() * f->sheet_bytes);
}

// Sequential's walk with every row written into a row view as
// tb_rows_next_view does, without the C boundary (export frame, handle
// lookup): Read less this and the open is what the boundary costs.
void ViewFill(benchmark::State& state, FileInfo* f) {
  auto workbook = OpenWorkbook(f->path);
  uint64_t checksum = 0;
  for (auto _ : state) {
    auto rows = workbook->OpenRowsNoPrefetch(0);
    native::RowViewBuffer views;
    while (rows->Advance()) {
      const int32_t count = views.FillFromRow(rows->Current());
      for (int32_t i = 0; i < count; ++i) {
        const tb_cell_view& c = views.Cells()[i];
        checksum += static_cast<uint32_t>(c.text_len);
        if (c.text_len > 0) checksum += static_cast<uint8_t>(c.text[0]);
      }
    }
  }
  benchmark::DoNotOptimize(checksum);
  state.SetBytesProcessed(state.iterations() * f->sheet_bytes);
}

void Parallel(benchmark::State& state, FileInfo* f) {
  auto workbook = OpenWorkbook(f->path);
  const int32_t degree = static_cast<int32_t>(state.range(0));
  const auto fold = TallyFold();
  Tally t;
  for (auto _ : state) {
    auto source = SheetPipelineSource::TryCreate(workbook->GetSheet(0), degree);
    if (!source) {
      state.SkipWithError("the sheet does not qualify for the pipeline");
      break;
    }
    t = SheetPipelineRunner::Aggregate(*source, fold, 1, degree,
                                       static_cast<int32_t>(state.range(1)) * 1024);
    benchmark::DoNotOptimize(t.sum);
  }
  state.counters["cells"] = static_cast<double>(t.cells);
  state.SetBytesProcessed(state.iterations() * f->sheet_bytes);
}

// Writes `rows` rows of the gen_xlsb.js columns with our XLSB writer.
bool MakeWorkbook(const std::string& path, int64_t rows) {
  static const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
  tb_write_options o{};
  o.struct_size = TB_WRITE_OPTIONS_SIZE;
  o.use_shared_strings = TB_OPT_TRUE;
  uint64_t w = 0;
  if (tb_open_write_handle(path.data(), static_cast<int32_t>(path.size()), TB_FORMAT_XLSB, &o, &w) != TB_OK) {
    return false;
  }
  bool ok = tb_start_sheet(w, "Data", 4) == TB_OK;
  char text[64];
  for (int64_t r = 0; ok && r < rows; ++r) {
    ok = tb_start_row(w) == TB_OK;
    ok = ok && tb_write_int64(w, r) == TB_OK;
    ok = ok && tb_write_float64(w, static_cast<double>((r * 37) % 1000) + 0.25) == TB_OK;
    const char* word = kWords[r % 8];
    ok = ok && tb_write_string(w, word, static_cast<int32_t>(std::strlen(word))) == TB_OK;
    int n = std::snprintf(text, sizeof text, "item-%lld", static_cast<long long>(r));
    ok = ok && tb_write_string(w, text, n) == TB_OK;
    // 40000 + (r % 3650) as a date serial: days since 1970 are 25569 less.
    ok = ok && tb_write_date(w, static_cast<int32_t>(40000 + r % 3650 - 25569)) == TB_OK;
    ok = ok && tb_write_bool(w, r % 3 == 0) == TB_OK;
    ok = ok && tb_write_float64(w, static_cast<double>(r) * 1.5e-3) == TB_OK;
    ok = ok && tb_write_int64(w, -r) == TB_OK;
    n = std::snprintf(text, sizeof text, "%s %lld", kWords[(r * 7) % 8], static_cast<long long>(r % 100));
    ok = ok && tb_write_string(w, text, n) == TB_OK;
    ok = ok && tb_write_int64(w, 123456789 + r) == TB_OK;
    ok = ok && tb_end_row(w) == TB_OK;
  }
  ok = ok && tb_end_sheet(w) == TB_OK;
  return tb_close_write_handle(w) == TB_OK && ok;
}

std::string LabelOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

}  // namespace
}  // namespace tabulo

int main(int argc, char** argv) {
  using tabulo::FileInfo;
  const char* list = std::getenv("TABULO_XLSB_BENCH_FILES");
  std::string all = list != nullptr ? list : "";
  if (const char* make = std::getenv("TABULO_XLSB_BENCH_MAKE"); make != nullptr && *make != 0) {
    const std::string spec(make);
    const size_t colon = spec.rfind(':');
    const std::string path = spec.substr(0, colon);
    const int64_t rows = colon == std::string::npos ? 1000000 : std::atoll(spec.c_str() + colon + 1);
    if (!tabulo::bench::Exists(path) && !tabulo::MakeWorkbook(path, rows)) {
      std::fprintf(stderr, "Writing %s failed.\n", path.c_str());
      return 2;
    }
    all += (all.empty() ? "" : ":") + path;
  }
  if (all.empty()) {
    std::fprintf(stderr,
                 "Set TABULO_XLSB_BENCH_FILES to ':'-separated XLSB paths "
                 "(bench/gen_xlsb.js writes them).\n");
    return 2;
  }
  for (size_t at = 0; at <= all.size();) {
    size_t colon = all.find(':', at);
    if (colon == std::string::npos) colon = all.size();
    if (colon > at) {
      FileInfo f;
      f.path = all.substr(at, colon - at);
      f.label = tabulo::LabelOf(f.path);
      tabulo::Files().push_back(std::move(f));
    }
    at = colon + 1;
  }
  for (FileInfo& f : tabulo::Files()) tabulo::Describe(f);
  for (FileInfo& f : tabulo::Files()) {
    benchmark::RegisterBenchmark(("Read/" + f.label).c_str(), tabulo::Read, &f)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
#if defined(TABULO_HAVE_LIBDEFLATE)
    benchmark::RegisterBenchmark(("LibdeflateInflate/" + f.label).c_str(), tabulo::Inflate, &f)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
#endif
    benchmark::RegisterBenchmark(("NpmRead/" + f.label).c_str(), tabulo::NpmRead, &f)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(1);
  }
  for (FileInfo& f : tabulo::Files()) {
    benchmark::RegisterBenchmark(("OurInflate/" + f.label).c_str(), tabulo::OurInflate, &f)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("ProduceOnly/" + f.label).c_str(), tabulo::ProduceOnly, &f)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("Sequential/" + f.label).c_str(), tabulo::Sequential, &f)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("ViewFill/" + f.label).c_str(), tabulo::ViewFill, &f)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("Parallel/" + f.label).c_str(), tabulo::Parallel, &f)
        ->ArgsProduct({{2, 4, 8}, {tabulo::SheetPipelineRunner::kDefaultChunkSize / 1024, 1024, 4096}})
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const FileInfo& f : tabulo::Files()) {
    if (f.best_read > 0 && f.best_inflate > 0) {
      std::printf(
          "%s: best read %.2f ms (cpu %.2f ms), best libdeflate inflate %.2f ms (cpu %.2f ms), "
          "ratio %.3f (cpu %.3f)\n",
          f.label.c_str(), f.best_read * 1e3, f.best_read_cpu * 1e3, f.best_inflate * 1e3,
          f.best_inflate_cpu * 1e3,
          f.best_read / f.best_inflate, f.best_read_cpu / f.best_inflate_cpu);
    } else if (f.best_read > 0) {
      std::printf("%s: best read %.2f ms (cpu %.2f ms)\n", f.label.c_str(), f.best_read * 1e3,
                  f.best_read_cpu * 1e3);
    }
    if (f.best_read > 0 && f.best_npm > 0) {
      std::printf("%s: best npm xlsx read %.1f ms, %.1fx our best read\n", f.label.c_str(),
                  f.best_npm * 1e3, f.best_npm / f.best_read);
    }
  }
  return 0;
}
