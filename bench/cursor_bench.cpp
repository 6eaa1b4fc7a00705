// The buffered cursor against memcpy over the same bytes, and row building
// once warm. The cursor's consumer takes tokens of 1 to 64 bytes (a fixed
// pseudo-random pattern) and folds one byte of each into a checksum, as a
// tokenizer touches what it consumes; memcpy moves the same buffer once.
//
// A counting operator new (this program only) shows that a warm accumulator
// builds rows without allocating; pool rentals are tracked by the pool's own
// figures (its arrays come from aligned_alloc, not operator new).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "core/io/buffered_cursor.h"
#include "core/io/cell_accumulator.h"
#include "core/io/stream.h"

#include "bench/counting_new.h"

namespace tabulo {
namespace {

std::vector<uint8_t> Input(size_t n) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(1);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

const std::vector<int32_t>& TokenSizes() {
  static const std::vector<int32_t> sizes = [] {
    std::vector<int32_t> s(4096);
    std::mt19937 rng(2);
    for (auto& x : s) x = 1 + static_cast<int32_t>(rng() % 64);
    return s;
  }();
  return sizes;
}

// Stream may be null (memory mode). Like the parsers, the loop scans with a
// local position and writes it back only when it needs more bytes.
uint64_t ConsumeTokens(BufferedStreamCursor& cur, Stream* stream) {
  const int32_t* sizes = TokenSizes().data();
  const uint8_t* data = cur.Data();
  int32_t pos = cur.Start();
  int32_t end = cur.End();
  uint64_t sum = 0;
  size_t k = 0;
  for (;;) {
    int32_t want = sizes[k++ & 4095];
    if (end - pos < want) [[unlikely]] {
      cur.SetStart(pos);
      if (stream != nullptr) cur.Ensure(*stream, want);
      data = cur.Data();
      pos = cur.Start();
      end = cur.End();
      if (pos == end) break;
      want = std::min(want, end - pos);
    }
    sum += data[pos];
    pos += want;
  }
  cur.SetStart(pos);
  return sum;
}

void BM_Memcpy(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src = Input(n), dst(n);
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), n);
    benchmark::DoNotOptimize(dst.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_CursorOverMemoryStream(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src = Input(n);
  for (auto _ : state) {
    MemoryStream stream(std::span<const uint8_t>(src), nullptr);
    BufferedStreamCursor cur(BufferedStreamCursor::kDefaultInitialSize, 0, "MaxCellBytes");
    benchmark::DoNotOptimize(ConsumeTokens(cur, &stream));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void BM_CursorOverMemory(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> src = Input(n);
  for (auto _ : state) {
    BufferedStreamCursor cur = BufferedStreamCursor::OverMemory(src, 0, "MaxCellBytes");
    benchmark::DoNotOptimize(ConsumeTokens(cur, nullptr));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Rows of state.range(0) cells, each with a short text; every fourth row
// arrives out of order and is sorted.
void BM_WarmRows(benchmark::State& state) {
  const int32_t cells = static_cast<int32_t>(state.range(0));
  static const uint8_t kText[] = "some cell text";
  CellAccumulator acc(33554432, "MaxCellBytes");
  auto build = [&](int64_t row) {
    acc.Clear();
    bool reversed = (row & 3) == 0;
    for (int32_t i = 0; i < cells; ++i) {
      int32_t column = reversed ? cells - 1 - i : i;
      int32_t offset = acc.TextLength();
      acc.AppendText({kText, 14});
      acc.AddCell(column) = CellDesc{0.0, column, offset, 14, 0, -1, 1, 0, false};
    }
    acc.SortByColumn();
  };
  for (int64_t i = 0; i < 8; ++i) build(i);  // warm
  int64_t news = g_news.load();
  int64_t pool_before = RawArrayPool::Shared().OutstandingBytes();
  int64_t rows = 0;
  for (auto _ : state) build(rows++);
  state.counters["news_per_row"] =
      static_cast<double>(g_news.load() - news) / static_cast<double>(rows);
  state.counters["pool_bytes_delta"] =
      static_cast<double>(RawArrayPool::Shared().OutstandingBytes() - pool_before);
  state.SetItemsProcessed(rows * cells);
}

BENCHMARK(BM_Memcpy)->Arg(64 << 10)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK(BM_CursorOverMemoryStream)->Arg(64 << 10)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK(BM_CursorOverMemory)->Arg(64 << 10)->Arg(1 << 20)->Arg(64 << 20);
BENCHMARK(BM_WarmRows)->Arg(16)->Arg(100)->Arg(1000);

}  // namespace
}  // namespace tabulo

BENCHMARK_MAIN();
