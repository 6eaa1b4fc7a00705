// Reading a large XLSX sheet through the C row view export against the
// engine's own enumerator over the same package in memory, in one run. Both
// consumers touch every cell the same way (its length and first byte), so
// the difference is what the C boundary costs per row: the handle lookup,
// the export frame and the copy into the view buffer.
//
// The workbook (e.g. 1,000,000 rows from /work/shared/peers/gen_xlsx.py or
// bench/ tooling) is named by TABULO_BENCH_XLSX; without it the benchmarks
// are skipped. A counting operator new shows the warm C path allocates
// nothing per row ("news_per_row"; the view buffers use the C allocator and
// only grow while the first rows come in).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/reader/xlsx/xlsx_workbook.h"
#include "tabulo/tabulo.h"

#include "bench/counting_new.h"

namespace {

const std::shared_ptr<std::vector<uint8_t>>& Package() {
  static const std::shared_ptr<std::vector<uint8_t>> bytes = [] {
    auto v = std::make_shared<std::vector<uint8_t>>();
    if (const char* path = std::getenv("TABULO_BENCH_XLSX")) {
      std::ifstream in(path, std::ios::binary);
      v->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return v;
  }();
  return bytes;
}

bool HavePackage(benchmark::State& state) {
  if (!Package()->empty()) return true;
  state.SkipWithError("set TABULO_BENCH_XLSX to a large .xlsx file");
  return false;
}

void Engine(benchmark::State& state) {
  if (!HavePackage(state)) return;
  auto wb = tabulo::XlsxWorkbook::OpenMemory(*Package(), Package(), tabulo::TabuloOptions::Default());
  int64_t rows = 0, cells = 0;
  for (auto _ : state) {
    auto e = wb->OpenRows(0);
    uint64_t sum = 0;
    while (e->Advance()) {
      const tabulo::Row& row = e->Current();
      for (const tabulo::CellDesc& c : row.Cells) {
        std::span<const uint8_t> span = c.TextSource == 1 ? row.Text1 : c.TextSource == 2 ? row.Text2 : row.Text0;
        sum += static_cast<uint32_t>(c.TextLength);
        if (c.TextLength > 0) sum += span[static_cast<size_t>(c.TextOffset)];
        ++cells;
      }
      ++rows;
    }
    benchmark::DoNotOptimize(sum);
    e->Dispose();
  }
  wb->Dispose();
  state.SetItemsProcessed(rows);
  state.counters["cells"] = benchmark::Counter(static_cast<double>(cells), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Package()->size()));
}

void CRowsNextView(benchmark::State& state) {
  if (!HavePackage(state)) return;
  uint64_t wb = 0;
  if (tb_open_memory(Package()->data(), static_cast<int32_t>(Package()->size()), TB_FORMAT_XLSX, nullptr, &wb) != TB_OK) {
    state.SkipWithError("tb_open_memory failed");
    return;
  }
  int64_t rows = 0, cells = 0, warm_news = 0, warm_rows = 0;
  for (auto _ : state) {
    uint64_t cur = 0;
    tb_rows_open(wb, 0, &cur);
    uint64_t sum = 0;
    NativeRow row;
    int64_t n = 0, news_at_warm = 0;
    while (tb_rows_next_view(cur, &row) == TB_OK) {
      for (int32_t i = 0; i < row.cell_count; ++i) {
        const tb_cell_view& c = row.cells[i];
        sum += static_cast<uint32_t>(c.text_len);
        if (c.text_len > 0) sum += static_cast<uint8_t>(c.text[0]);
        ++cells;
      }
      if (++n == 1000) news_at_warm = g_news.load(std::memory_order_relaxed);
    }
    if (n > 1000) {
      warm_news += g_news.load(std::memory_order_relaxed) - news_at_warm;
      warm_rows += n - 1000;
    }
    rows += n;
    benchmark::DoNotOptimize(sum);
    tb_rows_close(cur);
  }
  tb_close(wb);
  state.SetItemsProcessed(rows);
  state.counters["cells"] = benchmark::Counter(static_cast<double>(cells), benchmark::Counter::kIsRate);
  state.counters["news_per_row"] = warm_rows > 0 ? static_cast<double>(warm_news) / static_cast<double>(warm_rows) : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Package()->size()));
}

// Open and read every row: by path, and through tb_open_source over a
// memory-backed read_at with the default block cache. The difference is
// what the callback and the cache cost over positional file reads.
int64_t ReadAllRows(uint64_t wb) {
  uint64_t cur = 0;
  tb_rows_open(wb, 0, &cur);
  NativeRow row;
  int64_t n = 0;
  uint64_t sum = 0;
  while (tb_rows_next_view(cur, &row) == TB_OK) {
    for (int32_t i = 0; i < row.cell_count; ++i) sum += static_cast<uint32_t>(row.cells[i].text_len);
    ++n;
  }
  benchmark::DoNotOptimize(sum);
  tb_rows_close(cur);
  return n;
}

void OpenFileAndRead(benchmark::State& state) {
  if (!HavePackage(state)) return;
  const char* path = std::getenv("TABULO_BENCH_XLSX");
  int64_t rows = 0;
  for (auto _ : state) {
    uint64_t wb = 0;
    if (tb_open_file(path, static_cast<int32_t>(std::char_traits<char>::length(path)), TB_FORMAT_AUTO,
                     nullptr, &wb) != TB_OK) {
      state.SkipWithError("tb_open_file failed");
      return;
    }
    rows += ReadAllRows(wb);
    tb_close(wb);
  }
  state.SetItemsProcessed(rows);
}

void OpenSourceAndRead(benchmark::State& state) {
  if (!HavePackage(state)) return;
  struct Memory {
    const std::vector<uint8_t>* bytes;
    std::atomic<int64_t> calls{0};
  } memory{Package().get()};
  tb_source source{};
  source.struct_size = sizeof(source);
  source.user = &memory;
  source.length = static_cast<int64_t>(Package()->size());
  source.read_at = [](void* user, int64_t offset, uint8_t* buf, int64_t count) -> int64_t {
    auto* m = static_cast<Memory*>(user);
    m->calls.fetch_add(1, std::memory_order_relaxed);
    std::memcpy(buf, m->bytes->data() + offset, static_cast<size_t>(count));
    return count;
  };
  int64_t rows = 0;
  for (auto _ : state) {
    uint64_t wb = 0;
    if (tb_open_source(&source, TB_FORMAT_AUTO, nullptr, &wb) != TB_OK) {
      state.SkipWithError("tb_open_source failed");
      return;
    }
    rows += ReadAllRows(wb);
    tb_close(wb);
  }
  state.SetItemsProcessed(rows);
  state.counters["read_at_per_open"] =
      static_cast<double>(memory.calls.load()) / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(OpenFileAndRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OpenSourceAndRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(Engine)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CRowsNextView)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
