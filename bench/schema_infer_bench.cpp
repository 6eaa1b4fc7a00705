// Schema inference over the first 10,000 data rows of a sheet, beside
// reading the same rows, so the cost inference adds to a read shows
// directly. Both open the workbook, skip the header row and walk 10,000 rows;
// Read touches each cell's text (length and first byte), Infer observes each
// cell with text classification on. Twice: through the engine's enumerator
// (Read, Infer), and as a C caller does it (TbRowsNextView: tb_rows_open and
// tb_rows_next_view; TbInferSchema: tb_infer_schema). InferReplay runs
// inference alone over the same rows held in memory.
//
// Inputs, never committed:
//  - XLSX: TABULO_XLSX_BENCH_FILE, the 1,000,000-row inline workbook of
//    `bench/gen_xlsx.py inline OUT.xlsx`; skipped when unset or missing.
//  - CSV: TABULO_CSV_BENCH_FILE, else written under TMPDIR by gen_csv.h
//    (TABULO_CSV_BENCH_MB megabytes, 1000 by default).
// Compare the fastest repetitions:
//   --benchmark_repetitions=9 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "bench/bench_common.h"
#include "bench/gen_csv.h"
#include "core/reader/excel.h"
#include "core/reader/schema_inference.h"
#include "tabulo/tabulo.h"

namespace {

constexpr int32_t kSampleRows = 10000;

bool Exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

std::string XlsxPath() {
  const char* env = std::getenv("TABULO_XLSX_BENCH_FILE");
  return env != nullptr ? env : "";
}

const std::string& CsvPath() {
  static const std::string path = [] {
    const char* env = std::getenv("TABULO_CSV_BENCH_FILE");
    std::string p;
    if (env != nullptr && *env != '\0') {
      p = env;
    } else {
      const char* tmp = std::getenv("TMPDIR");
      p = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tabulo_infer_bench.csv";
    }
    if (!Exists(p)) {
      const char* mb = std::getenv("TABULO_CSV_BENCH_MB");
      const int64_t target = (mb != nullptr ? std::atoll(mb) : 1000) * 1000000;
      if (!tabulo_bench::WriteCsvFile(p, target)) {
        std::fprintf(stderr, "cannot write %s\n", p.c_str());
        std::exit(1);
      }
    }
    return p;
  }();
  return path;
}

struct Input {
  std::string path;
  tabulo::ExcelFileFormat format;
};

Input InputFor(int64_t which) {
  if (which == 0) return {XlsxPath(), tabulo::ExcelFileFormat::kUnknown};
  return {CsvPath(), tabulo::ExcelFileFormat::kCsv};
}

void Label(benchmark::State& state, const Input& input) {
  state.SetLabel(input.format == tabulo::ExcelFileFormat::kCsv ? "csv" : "xlsx");
}

void BM_Read(benchmark::State& state) {
  const Input input = InputFor(state.range(0));
  Label(state, input);
  if (input.path.empty() || !Exists(input.path)) {
    state.SkipWithError("input missing (TABULO_XLSX_BENCH_FILE)");
    return;
  }
  for (auto _ : state) {
    auto workbook = tabulo::Excel::Open(input.path, input.format);
    auto rows = workbook->GetSheet(0).OpenRowEnumerator();
    int64_t sum = 0;
    for (int32_t r = 0; r <= kSampleRows && rows->Advance(); ++r) {
      const tabulo::Row& row = rows->Current();
      for (const tabulo::CellDesc& cell : row.Cells) {
        const tabulo::CellView view(row, cell);
        sum += static_cast<int64_t>(view.Text.size()) + (view.Text.empty() ? 0 : view.Text[0]);
      }
    }
    benchmark::DoNotOptimize(sum);
    rows->Dispose();
    workbook->Dispose();
  }
}

void BM_Infer(benchmark::State& state) {
  const Input input = InputFor(state.range(0));
  Label(state, input);
  if (input.path.empty() || !Exists(input.path)) {
    state.SkipWithError("input missing (TABULO_XLSX_BENCH_FILE)");
    return;
  }
  size_t columns = 0;
  for (auto _ : state) {
    auto workbook = tabulo::Excel::Open(input.path, input.format);
    auto rows = workbook->GetSheet(0).OpenRowEnumerator();
    auto schema = tabulo::SchemaInference::Infer(*rows, workbook->IsDate1904(), 1, kSampleRows,
                                                 /*classify_text=*/true, 0);
    columns = schema.size();
    benchmark::DoNotOptimize(schema.data());
    rows->Dispose();
    workbook->Dispose();
  }
  state.counters["columns"] = static_cast<double>(columns);
}

uint64_t OpenC(const Input& input) {
  uint64_t wb = 0;
  const int32_t format = input.format == tabulo::ExcelFileFormat::kCsv ? TB_FORMAT_CSV : TB_FORMAT_AUTO;
  if (tb_open_file(input.path.data(), static_cast<int32_t>(input.path.size()), format, nullptr, &wb) !=
      TB_OK) {
    return 0;
  }
  return wb;
}

void BM_TbRowsNextView(benchmark::State& state) {
  const Input input = InputFor(state.range(0));
  Label(state, input);
  if (input.path.empty() || !Exists(input.path)) {
    state.SkipWithError("input missing (TABULO_XLSX_BENCH_FILE)");
    return;
  }
  for (auto _ : state) {
    const uint64_t wb = OpenC(input);
    uint64_t cursor = 0;
    if (wb == 0 || tb_rows_open(wb, 0, &cursor) != TB_OK) {
      state.SkipWithError("open failed");
      return;
    }
    NativeRow row{};
    int64_t sum = 0;
    for (int32_t r = 0; r <= kSampleRows && tb_rows_next_view(cursor, &row) == TB_OK; ++r) {
      for (int32_t i = 0; i < row.cell_count; ++i) {
        sum += row.cells[i].text_len + (row.cells[i].text_len > 0 ? row.cells[i].text[0] : 0);
      }
    }
    benchmark::DoNotOptimize(sum);
    tb_rows_close(cursor);
    tb_close(wb);
  }
}

void BM_TbInferSchema(benchmark::State& state) {
  const Input input = InputFor(state.range(0));
  Label(state, input);
  if (input.path.empty() || !Exists(input.path)) {
    state.SkipWithError("input missing (TABULO_XLSX_BENCH_FILE)");
    return;
  }
  for (auto _ : state) {
    const uint64_t wb = OpenC(input);
    tb_schema schema{};
    if (wb == 0 || tb_infer_schema(wb, 0, 1, kSampleRows, TB_INFER_CLASSIFY_TEXT, &schema) != TB_OK) {
      state.SkipWithError("inference failed");
      return;
    }
    benchmark::DoNotOptimize(schema.columns);
    tb_free_schema(&schema);
    tb_close(wb);
  }
}

// The sampled rows captured once and served again from memory, so that
// inference's own per-cell cost shows without the reader's: each row's
// spans run on to the end of the captured text, as a reader's parse buffer
// runs on past a cell.
class ReplayRows : public tabulo::IExcelRowEnumerator {
 public:
  explicit ReplayRows(tabulo::IExcelRowEnumerator& source) {
    for (int32_t r = 0; r <= kSampleRows && source.Advance(); ++r) {
      const tabulo::Row& row = source.Current();
      Captured c;
      c.first_cell = cells_.size();
      c.cell_count = row.Cells.size();
      // Only the bytes the cells name, and 32 after them where the reader
      // had them, each cell's offset moved to match.
      const std::span<const uint8_t> spans[3] = {row.Text0, row.Text1, row.Text2};
      size_t low[3] = {SIZE_MAX, SIZE_MAX, SIZE_MAX}, high[3] = {0, 0, 0};
      for (const tabulo::CellDesc& cell : row.Cells) {
        if (cell.TextSource > 2 || cell.TextLength == 0) continue;
        const auto offset = static_cast<size_t>(cell.TextOffset);
        low[cell.TextSource] = std::min(low[cell.TextSource], offset);
        high[cell.TextSource] = std::max(high[cell.TextSource], offset + static_cast<size_t>(cell.TextLength));
      }
      for (size_t k = 0; k < 3; ++k) {
        if (low[k] == SIZE_MAX) low[k] = high[k] = 0;
        high[k] = std::min(spans[k].size(), high[k] + 32);
        c.text_start[k] = text_[k].size();
        text_[k].insert(text_[k].end(), spans[k].begin() + static_cast<ptrdiff_t>(low[k]),
                        spans[k].begin() + static_cast<ptrdiff_t>(high[k]));
      }
      for (tabulo::CellDesc cell : row.Cells) {
        if (cell.TextSource <= 2 && cell.TextLength != 0) cell.TextOffset -= static_cast<int32_t>(low[cell.TextSource]);
        else if (cell.TextSource <= 2) cell.TextOffset = 0;
        cells_.push_back(cell);
      }
      rows_.push_back(c);
    }
    for (auto& t : text_) t.resize(t.size() + 64, 0);
  }
  void Rewind() { next_ = 0; }
  const tabulo::Row& Current() const override { return row_; }
  bool Advance() override {
    if (next_ >= rows_.size()) return false;
    const Captured& c = rows_[next_++];
    row_.Cells = std::span<const tabulo::CellDesc>(cells_.data() + c.first_cell, c.cell_count);
    row_.Text0 = std::span<const uint8_t>(text_[0]).subspan(c.text_start[0]);
    row_.Text1 = std::span<const uint8_t>(text_[1]).subspan(c.text_start[1]);
    row_.Text2 = std::span<const uint8_t>(text_[2]).subspan(c.text_start[2]);
    return true;
  }
  void Dispose() override {}

 private:
  struct Captured {
    size_t first_cell = 0, cell_count = 0;
    size_t text_start[3] = {};
  };
  std::vector<Captured> rows_;
  std::vector<tabulo::CellDesc> cells_;
  std::vector<uint8_t> text_[3];
  tabulo::Row row_;
  size_t next_ = 0;
};

void BM_InferReplay(benchmark::State& state) {
  const Input input = InputFor(state.range(0));
  Label(state, input);
  if (input.path.empty() || !Exists(input.path)) {
    state.SkipWithError("input missing (TABULO_XLSX_BENCH_FILE)");
    return;
  }
  auto workbook = tabulo::Excel::Open(input.path, input.format);
  auto source = workbook->GetSheet(0).OpenRowEnumerator();
  ReplayRows rows(*source);
  source->Dispose();
  for (auto _ : state) {
    rows.Rewind();
    auto schema = tabulo::SchemaInference::Infer(rows, false, 1, kSampleRows, /*classify_text=*/true, 0);
    benchmark::DoNotOptimize(schema.data());
  }
  workbook->Dispose();
}

// Alternating, so that neighbours on a shared machine disturb both alike.
BENCHMARK(BM_Read)->Arg(0)->Unit(benchmark::kMillisecond)->Apply(tabulo::bench::WithExtremes);
BENCHMARK(BM_Infer)->Arg(0)->Unit(benchmark::kMillisecond)->Apply(tabulo::bench::WithExtremes);
BENCHMARK(BM_Read)->Arg(1)->Unit(benchmark::kMillisecond)->Apply(tabulo::bench::WithExtremes);
BENCHMARK(BM_Infer)->Arg(1)->Unit(benchmark::kMillisecond)->Apply(tabulo::bench::WithExtremes);
BENCHMARK(BM_InferReplay)->Arg(0)->Unit(benchmark::kMillisecond)->Apply(tabulo::bench::WithExtremes);
BENCHMARK(BM_InferReplay)->Arg(1)->Unit(benchmark::kMillisecond)->Apply(tabulo::bench::WithExtremes);
BENCHMARK(BM_TbRowsNextView)->Arg(0)->Unit(benchmark::kMillisecond)->Apply(tabulo::bench::WithExtremes);
BENCHMARK(BM_TbInferSchema)->Arg(0)->Unit(benchmark::kMillisecond)->Apply(tabulo::bench::WithExtremes);
BENCHMARK(BM_TbRowsNextView)->Arg(1)->Unit(benchmark::kMillisecond)->Apply(tabulo::bench::WithExtremes);
BENCHMARK(BM_TbInferSchema)->Arg(1)->Unit(benchmark::kMillisecond)->Apply(tabulo::bench::WithExtremes);

}  // namespace

BENCHMARK_MAIN();
