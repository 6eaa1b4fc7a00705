// Typed parsing through the C ABI, every column typed, beside DuckDB
// converting every column of the same CSV, and the same parse handed out
// as Arrow arrays.
//
// CSV: TABULO_CSV_BENCH_FILE (default $TMPDIR/tabulo_csv_bench_1g.csv,
// written by gen_csv.h with TABULO_CSV_BENCH_MB megabytes, 1000 by default).
// The ten columns are matched by header name: id, qty INT64; price, ratio
// FLOAT64; code, name, note STRING; date DATE; ts TIMESTAMP; flag BOOL.
// tb_parse_typed and tb_parse_arrow are timed from opening the file to
// releasing the table, at degrees 1 and 8.
//
// Peer (skipped with an error when node or the package is missing): DuckDB
// from the npm package @duckdb/node-bindings through bench/duckdb_csv.js
// (NODE_PATH must reach it; TABULO_BENCH_DIR overrides where the script is
// looked for, by default bench/ of the source tree built from), at 1 and 8
// threads, in two forms: "all" aggregates each of the ten columns, "table"
// keeps them all in an in-memory table as we do. DuckDB's own figure for its query is taken, without process start.
//
// XLSX: TABULO_XLSX_BENCH_FILE (default $TMPDIR/tabulo_inline.xlsx, made by
// bench/gen_xlsx.py inline; skipped when missing), typed at degree 8 beside
// libdeflate inflating the sheet part from memory, the bound for one
// DEFLATE stream.
//
// BM_TypedCsvPeakRss runs one parse at degree 8 in a child process and
// reports its peak resident set beside the size of the table it built.
//
// Every figure is wall-clock time over bytes of the file (XLSX: bytes of the
// decompressed sheet part).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/gen_csv.h"
#include "tabulo/tabulo.h"

#include "core/io/byte_source.h"
#include "core/reader/options.h"
#include "core/zip/zip_index.h"

#if defined(TABULO_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

namespace {

using tabulo::bench::TmpDir;
using tabulo::bench::Exists;
using tabulo::bench::SizeOf;
using tabulo::bench::CsvPath;

const std::string& XlsxPath() {
  static const std::string path = [] {
    const char* env = std::getenv("TABULO_XLSX_BENCH_FILE");
    return env != nullptr && *env != '\0' ? std::string(env) : TmpDir() + "/tabulo_inline.xlsx";
  }();
  return path;
}

// Column specs matched by header name; the names live as long as the program.
class Specs {
 public:
  struct Column {
    const char* name;
    int32_t type;
  };
  explicit Specs(std::vector<Column> columns) : columns_(std::move(columns)) {
    lens_.reserve(columns_.size());
    for (const Column& c : columns_) lens_.push_back(static_cast<int32_t>(std::strlen(c.name)));
    for (size_t i = 0; i < columns_.size(); ++i) {
      tb_column_spec s{};
      s.names = &columns_[i].name;
      s.name_lens = &lens_[i];
      s.name_count = 1;
      s.index = static_cast<int32_t>(i);
      s.type = columns_[i].type;
      s.nullable = 1;
      specs_.push_back(s);
    }
  }
  const tb_column_spec* data() const { return specs_.data(); }
  int32_t size() const { return static_cast<int32_t>(specs_.size()); }

 private:
  std::vector<Column> columns_;
  std::vector<int32_t> lens_;
  std::vector<tb_column_spec> specs_;
};

const Specs& CsvSpecs() {
  static const Specs specs({{"id", TB_COLUMN_INT64},
                            {"qty", TB_COLUMN_INT64},
                            {"price", TB_COLUMN_FLOAT64},
                            {"ratio", TB_COLUMN_FLOAT64},
                            {"code", TB_COLUMN_STRING},
                            {"name", TB_COLUMN_STRING},
                            {"note", TB_COLUMN_STRING},
                            {"date", TB_COLUMN_DATE},
                            {"ts", TB_COLUMN_TIMESTAMP},
                            {"flag", TB_COLUMN_BOOL}});
  return specs;
}

const Specs& XlsxSpecs() {
  static const Specs specs({{"id", TB_COLUMN_INT64},
                            {"price", TB_COLUMN_FLOAT64},
                            {"cat", TB_COLUMN_STRING},
                            {"name", TB_COLUMN_STRING},
                            {"date", TB_COLUMN_DATE},
                            {"flag", TB_COLUMN_BOOL},
                            {"big", TB_COLUMN_INT64},
                            {"ratio", TB_COLUMN_FLOAT64},
                            {"region", TB_COLUMN_STRING},
                            {"delta", TB_COLUMN_FLOAT64}});
  return specs;
}

std::string LastError() {
  char buf[512];
  int32_t n = 0;
  if (tb_last_error(buf, sizeof buf, &n) != TB_OK) return "?";
  return std::string(buf, static_cast<size_t>(n));
}

uint64_t Open(const std::string& path, int32_t format) {
  uint64_t wb = 0;
  if (tb_open_file(path.data(), static_cast<int32_t>(path.size()), format, nullptr, &wb) != TB_OK) {
    return 0;
  }
  return wb;
}

int64_t TableBytes(const tb_table& t) {
  int64_t bytes = 0;
  for (int32_t i = 0; i < t.column_count; ++i) {
    const NativeColumn& c = t.columns[i];
    switch (c.type) {
      case TB_COLUMN_STRING: bytes += (c.length + 1) * 4 + c.data_len; break;
      case TB_COLUMN_BOOL: bytes += c.length; break;
      case TB_COLUMN_DATE: bytes += c.length * 4; break;
      default: bytes += c.length * 8; break;
    }
    if (c.validity != nullptr) bytes += (c.length + 7) / 8;
  }
  return bytes;
}

// One typed parse; false (with the state's error set) on failure.
bool ParseTyped(benchmark::State& state, const std::string& path, int32_t format, const Specs& specs,
                int32_t degree, int64_t* rows, int64_t* table_bytes) {
  const uint64_t wb = Open(path, format);
  if (wb == 0) {
    state.SkipWithError(("open: " + LastError()).c_str());
    return false;
  }
  tb_table table{};
  const int32_t rc = tb_parse_typed(wb, 0, specs.data(), specs.size(), 1, degree, &table);
  tb_close(wb);
  if (rc != TB_OK) {
    state.SkipWithError(("tb_parse_typed: " + LastError()).c_str());
    return false;
  }
  *rows = table.row_count;
  if (table_bytes != nullptr) *table_bytes = TableBytes(table);
  tb_free_table(&table);
  return true;
}

void BM_TypedCsv(benchmark::State& state) {
  const std::string& path = CsvPath();
  const int32_t degree = static_cast<int32_t>(state.range(0));
  int64_t rows = 0;
  int64_t table_bytes = 0;
  for (auto _ : state) {
    if (!ParseTyped(state, path, TB_FORMAT_CSV, CsvSpecs(), degree, &rows, &table_bytes)) return;
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["table_MB"] = static_cast<double>(table_bytes) / 1e6;
  state.SetBytesProcessed(state.iterations() * SizeOf(path));
}

void BM_ArrowCsv(benchmark::State& state) {
  const std::string& path = CsvPath();
  const int32_t degree = static_cast<int32_t>(state.range(0));
  const Specs& specs = CsvSpecs();
  int64_t rows = 0;
  for (auto _ : state) {
    const uint64_t wb = Open(path, TB_FORMAT_CSV);
    if (wb == 0) {
      state.SkipWithError(("open: " + LastError()).c_str());
      return;
    }
    ArrowArray array{};
    ArrowSchema schema{};
    const int32_t rc =
        tb_parse_arrow(wb, 0, specs.data(), specs.size(), 1, degree, &array, &schema);
    tb_close(wb);
    if (rc != TB_OK) {
      state.SkipWithError(("tb_parse_arrow: " + LastError()).c_str());
      return;
    }
    rows = array.length;
    array.release(&array);
    schema.release(&schema);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetBytesProcessed(state.iterations() * SizeOf(path));
}

// One degree-8 parse in a child process, so that its peak resident set is
// the parse's own and not that of earlier benchmarks in this process.
void BM_TypedCsvPeakRss(benchmark::State& state) {
  const std::string& path = CsvPath();
  for (auto _ : state) {
    int64_t got[2];
    struct rusage usage {};
    const bool ok = tabulo::bench::RunInChild(
        [&path](int64_t(&out)[2]) {
          const uint64_t wb = Open(path, TB_FORMAT_CSV);
          tb_table table{};
          if (wb != 0 && tb_parse_typed(wb, 0, CsvSpecs().data(), CsvSpecs().size(), 1, 8, &table) == TB_OK) {
            out[0] = TableBytes(table);
            out[1] = table.row_count;
            tb_free_table(&table);
          }
          if (wb != 0) tb_close(wb);
        },
        got, usage);
    if (!ok || got[0] < 0) {
      state.SkipWithError("child parse failed");
      return;
    }
    const double rss = static_cast<double>(usage.ru_maxrss) * 1024.0;
    state.counters["peak_rss_MB"] = rss / 1e6;
    state.counters["table_MB"] = static_cast<double>(got[0]) / 1e6;
    state.counters["rss_over_table"] = rss / static_cast<double>(got[0]);
  }
}

bool SkipWithoutXlsx(benchmark::State& state) {
  if (Exists(XlsxPath())) return false;
  state.SkipWithError("no XLSX input (bench/gen_xlsx.py inline FILE; TABULO_XLSX_BENCH_FILE)");
  return true;
}

// The sheet part's raw DEFLATE bytes and its decompressed size (empty when
// the entry is missing or not deflated).
struct SheetEntry {
  std::vector<uint8_t> Raw;
  int64_t Size = 0;
};

const SheetEntry& Sheet() {
  static const SheetEntry sheet = [] {
    SheetEntry e;
    auto index = tabulo::ZipIndex::Open(tabulo::FileByteSource::Open(XlsxPath()),
                                        tabulo::TabuloOptions::Default());
    tabulo::ZipEntryRef entry;
    if (!index->TryGetEntry("xl/worksheets/sheet1.xml", entry) || entry.CompressionMethod != 8) {
      return e;
    }
    const int64_t at = index->ResolveDataOffset(entry);
    e.Raw.resize(static_cast<size_t>(entry.CompressedSize));
    FILE* f = std::fopen(XlsxPath().c_str(), "rb");
    const bool ok = f != nullptr && std::fseek(f, static_cast<long>(at), SEEK_SET) == 0 &&
                    std::fread(e.Raw.data(), 1, e.Raw.size(), f) == e.Raw.size();
    if (f != nullptr) std::fclose(f);
    if (!ok) return SheetEntry{};
    e.Size = entry.UncompressedSize;
    return e;
  }();
  return sheet;
}

void BM_TypedXlsx(benchmark::State& state) {
  if (SkipWithoutXlsx(state)) return;
  const int32_t degree = static_cast<int32_t>(state.range(0));
  int64_t rows = 0;
  for (auto _ : state) {
    if (!ParseTyped(state, XlsxPath(), TB_FORMAT_XLSX, XlsxSpecs(), degree, &rows, nullptr)) return;
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetBytesProcessed(state.iterations() * Sheet().Size);
}

#if defined(TABULO_HAVE_LIBDEFLATE)
// The bound: libdeflate inflating the sheet part's raw DEFLATE bytes, read
// into memory beforehand, in one call.
void BM_XlsxLibdeflatePart(benchmark::State& state) {
  if (SkipWithoutXlsx(state)) return;
  const SheetEntry& sheet = Sheet();
  if (sheet.Size == 0) {
    state.SkipWithError("no deflated xl/worksheets/sheet1.xml");
    return;
  }
  const std::vector<uint8_t>& raw = sheet.Raw;
  const size_t out_size = static_cast<size_t>(sheet.Size);
  std::vector<uint8_t> out(out_size);
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    size_t n = 0;
    if (libdeflate_deflate_decompress(d, raw.data(), raw.size(), out.data(), out.size(), &n) !=
        LIBDEFLATE_SUCCESS) {
      state.SkipWithError("libdeflate failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_decompressor(d);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out_size));
}
#endif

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

using tabulo::bench::BenchDir;

// range(0): threads; range(1): 0 = aggregate every column, 1 = keep a table.
void BM_PeerDuckDbAllColumns(benchmark::State& state) {
  const bool table = state.range(1) != 0;
  state.SetLabel(table ? "table" : "all");
  RunPeer(state, "node " + BenchDir() + "/duckdb_csv.js " + CsvPath() + " " +
                     std::to_string(state.range(0)) + (table ? " table" : " all") + " 2>&1");
}

}  // namespace

BENCHMARK(BM_TypedCsvPeakRss)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TypedCsv)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ArrowCsv)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PeerDuckDbAllColumns)
    ->Args({1, 0})
    ->Args({8, 0})
    ->Args({1, 1})
    ->Args({8, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_TypedXlsx)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
#if defined(TABULO_HAVE_LIBDEFLATE)
BENCHMARK(BM_XlsxLibdeflatePart)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);
#endif
BENCHMARK_MAIN();
