// XLSX read throughput: every cell of a workbook's first sheet visited
// through the row enumerator, against libdeflate inflating the same parts in
// the same program.
//
// Inputs are real packages (bench/gen_xlsx.py writes them; they are far too
// large to commit): TABULO_XLSX_BENCH_FILES holds their paths separated by
// ':'. For each file:
//  - Read/<file>: open the package from its path, open the first sheet's rows
//    (which loads the shared strings), advance through every row and touch
//    each cell's text (its length and first byte). Single thread, prefetch
//    off (on with TABULO_BENCH_PREFETCH set). items/s = cells/s; bytes/s
//    over the sheet part's uncompressed size.
//    Counters: allocs_per_row (operator new calls per row after the first
//    1000 rows), shared_string_bytes (the store the workbook holds).
//  - LibdeflateInflate/<file>: libdeflate_deflate_decompress of the sheet and
//    shared-strings entries' raw deflate data (read into memory beforehand)
//    into buffers allocated once; bytes/s over the same sheet part size so
//    the two rates compare directly.
// The summary after the run gives, per file, our read time over libdeflate's
// (best repetition of each, which is the least disturbed by neighbours on a
// shared machine), in wall time and in thread CPU time.
//
// Peak RSS: run one Read benchmark alone under /usr/bin/time -v, e.g.
//   --benchmark_filter='Read/inline' (the peer's output buffers hold whole
//   parts and would dominate otherwise).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <time.h>

#include "bench/bench_common.h"
#include "core/io/byte_source.h"
#include "core/reader/options.h"
#include "core/reader/xlsx/xlsx_workbook.h"
#include "core/zip/zip_index.h"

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
};

std::vector<FileInfo>& Files() {
  static std::vector<FileInfo> files;
  return files;
}

// Prefetch is off unless TABULO_BENCH_PREFETCH is set (then on for every
// read through these options).
bool PrefetchOn() { return std::getenv("TABULO_BENCH_PREFETCH") != nullptr; }

TabuloOptions BenchOptions() { return TabuloOptions::Default().WithPrefetchDecompression(PrefetchOn()); }

std::shared_ptr<XlsxWorkbook> OpenWorkbook(const std::string& path) {
  return XlsxWorkbook::Open(ZipIndex::Open(FileByteSource::Open(path), BenchOptions()),
                            BenchOptions());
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
  FindPart(*index, "xl/sharedStrings.xml", f.shared);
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
  int64_t shared_bytes = 0;
  uint64_t checksum = 0;
  for (auto _ : state) {
    RepTimer timer(f->best_read, f->best_read_cpu);
    auto workbook = OpenWorkbook(f->path);
    auto rows_enum = workbook->OpenRows(0);
    shared_bytes = static_cast<int64_t>(workbook->SharedStringBytes().size());
    int64_t n = 0;
    int64_t news_at_warm = 0;
    while (rows_enum->Advance()) {
      const Row& row = rows_enum->Current();
      checksum += bench::TouchCells(row);
      cells += static_cast<int64_t>(row.Cells.size());
      if (++n == kWarmRows) news_at_warm = g_news.load(std::memory_order_relaxed);
    }
    if (n > kWarmRows) {
      warm_news += g_news.load(std::memory_order_relaxed) - news_at_warm;
      warm_rows += n - kWarmRows;
    }
    rows += n;
    rows_enum.reset();
    workbook->Dispose();
    workbook.reset();
  }
  benchmark::DoNotOptimize(checksum);
  state.SetItemsProcessed(cells);
  state.SetBytesProcessed(f->sheet_bytes * state.iterations());
  state.counters["rows"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
  state.counters["allocs_per_row"] =
      warm_rows > 0 ? static_cast<double>(warm_news) / static_cast<double>(warm_rows) : 0.0;
  state.counters["shared_string_bytes"] = static_cast<double>(shared_bytes);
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
  const char* list = std::getenv("TABULO_XLSX_BENCH_FILES");
  if (list == nullptr || *list == 0) {
    std::fprintf(stderr,
                 "Set TABULO_XLSX_BENCH_FILES to ':'-separated XLSX paths "
                 "(bench/gen_xlsx.py writes them).\n");
    return 2;
  }
  std::string all(list);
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
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const FileInfo& f : tabulo::Files()) {
    if (f.best_read > 0 && f.best_inflate > 0) {
      std::printf(
          "%s: best read %.3f s (cpu %.3f s), best libdeflate inflate %.3f s (cpu %.3f s), "
          "ratio %.2f (cpu %.2f)\n",
          f.label.c_str(), f.best_read, f.best_read_cpu, f.best_inflate, f.best_inflate_cpu,
          f.best_read / f.best_inflate, f.best_read_cpu / f.best_inflate_cpu);
    } else if (f.best_read > 0) {
      std::printf("%s: best read %.3f s (cpu %.3f s)\n", f.label.c_str(), f.best_read,
                  f.best_read_cpu);
    }
  }
  return 0;
}
