// Reading every cell of a large XLS sheet through tb_rows_next_view, with
// the workbook opened from its file (chunked positional reads of the sector
// chain) and from memory (views into the compound file). The file is named
// by TABULO_BENCH_XLS (bench/gen_xls.py writes one); without it the
// benchmarks are skipped. xlrd is timed on the same file by
// /work/shared/peers/read_xlrd.py.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tabulo/tabulo.h"

namespace {

const char* Path() { return std::getenv("TABULO_BENCH_XLS"); }

const std::vector<uint8_t>& Bytes() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> v;
    if (Path() != nullptr) {
      std::ifstream in(Path(), std::ios::binary);
      v.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return v;
  }();
  return bytes;
}

void ReadAll(benchmark::State& state, bool from_file) {
  if (Bytes().empty()) {
    state.SkipWithError("set TABULO_BENCH_XLS to a large .xls file");
    return;
  }
  int64_t cells = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    uint64_t wb = 0;
    int32_t rc = from_file ? tb_open_file(Path(), static_cast<int32_t>(std::strlen(Path())), TB_FORMAT_XLS, nullptr, &wb)
                           : tb_open_memory(Bytes().data(), static_cast<int32_t>(Bytes().size()), TB_FORMAT_XLS, nullptr, &wb);
    if (rc != TB_OK) {
      state.SkipWithError("open failed");
      return;
    }
    uint64_t cursor = 0;
    tb_rows_open(wb, 0, &cursor);
    NativeRow row{};
    uint64_t sum = 0;
    rows = cells = 0;
    while (tb_rows_next_view(cursor, &row) == TB_OK) {
      ++rows;
      for (int32_t i = 0; i < row.cell_count; ++i) {
        sum += static_cast<uint64_t>(row.cells[i].text_len) + static_cast<uint8_t>(row.cells[i].text[0]);
        ++cells;
      }
    }
    benchmark::DoNotOptimize(sum);
    tb_rows_close(cursor);
    tb_close(wb);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["cells"] = static_cast<double>(cells);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
}

void XlsFile(benchmark::State& state) { ReadAll(state, true); }
void XlsMemory(benchmark::State& state) { ReadAll(state, false); }

}  // namespace

BENCHMARK(XlsFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(XlsMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
