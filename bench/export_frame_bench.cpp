// What the C boundary adds to one row call: the export frame (clearing the
// last error, the try) plus the handle lookup, against the same body called
// directly. The row exports pay this once per row.
#include <benchmark/benchmark.h>

#include <memory>

#include "native/export_frame.h"
#include "native/handle_registry.h"

namespace {

using namespace tabulo::native;

struct Cursor {
  int64_t rows = 0;
};

__attribute__((noinline)) int32_t NextRow(Cursor& c) {
  ++c.rows;
  return TB_OK;
}

void BM_DirectCall(benchmark::State& state) {
  Cursor c;
  for (auto _ : state) benchmark::DoNotOptimize(NextRow(c));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DirectCall);

void BM_FrameAndLookup(benchmark::State& state) {
  // Other live handles, as in a host with several open workbooks.
  for (int i = 0; i < 1000; ++i) (void)HandleRegistry::Register(std::make_shared<Cursor>());
  const uint64_t id = HandleRegistry::Register(std::make_shared<Cursor>());
  for (auto _ : state) {
    benchmark::DoNotOptimize(ExportFrame("tb_rows_next", [&]() -> int32_t {
      auto cursor = HandleRegistry::TryGet<Cursor>(id);
      if (!cursor) return TB_UNKNOWN_HANDLE;
      return NextRow(*cursor);
    }));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameAndLookup);

void BM_FrameOnly(benchmark::State& state) {
  Cursor c;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ExportFrame("tb_rows_next", [&] { return NextRow(c); }));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameOnly);

void BM_LookupOnly(benchmark::State& state) {
  const uint64_t id = HandleRegistry::Register(std::make_shared<Cursor>());
  for (auto _ : state) benchmark::DoNotOptimize(HandleRegistry::TryGet<Cursor>(id));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupOnly);

void BM_FrameAndLookupConcurrent(benchmark::State& state) {
  static uint64_t ids[64];
  if (state.thread_index() == 0) {
    for (auto& id : ids) id = HandleRegistry::Register(std::make_shared<Cursor>());
  }
  const uint64_t id = ids[state.thread_index() % 64];
  for (auto _ : state) {
    benchmark::DoNotOptimize(ExportFrame("tb_rows_next", [&]() -> int32_t {
      auto cursor = HandleRegistry::TryGet<Cursor>(id);
      if (!cursor) return TB_UNKNOWN_HANDLE;
      return TB_OK;
    }));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FrameAndLookupConcurrent)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
