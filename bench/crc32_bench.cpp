// CRC-32 throughput over the generated ~200 MB worksheet part, single
// thread: whole-buffer calls and the 64 KiB pieces entry streams pass, for
// our dispatching path, its portable twin and the peers in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "bench/bench_common.h"
#include "bench/sheet_xml.h"
#include "core/zip/crc32.h"

#if defined(TABULO_HAVE_ZLIB)
#include <zlib.h>
#endif
#if defined(TABULO_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

namespace {

const std::vector<uint8_t>& Sheet() {
  static const std::vector<uint8_t> sheet = tabulo::bench::GenerateSheetXml(tabulo::bench::SheetTargetBytes());
  return sheet;
}

// range(0): bytes per call (0: the whole buffer); range(1): bytes covered
// per iteration (0: the whole sheet, streamed from memory; otherwise the
// first range(1) bytes, which stay in cache and show the compute rate).
template <typename Fn>
void Run(benchmark::State& state, Fn fn, const char* label = tabulo::Crc32::PathName()) {
  const std::span<const uint8_t> data =
      std::span<const uint8_t>(Sheet()).first(state.range(1) == 0 ? Sheet().size() : static_cast<size_t>(state.range(1)));
  const size_t piece = state.range(0) == 0 ? data.size() : static_cast<size_t>(state.range(0));
  uint32_t crc = 0;
  for (auto _ : state) {
    crc = 0;
    for (size_t pos = 0; pos < data.size(); pos += piece) {
      crc = fn(crc, data.data() + pos, std::min(piece, data.size() - pos));
    }
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
  state.SetLabel(label);
}

void BM_TabuloCrc32(benchmark::State& state) {
  Run(state, [](uint32_t c, const uint8_t* p, size_t n) { return tabulo::Crc32::Update(c, {p, n}); });
}
void BM_TabuloCrc32Scalar(benchmark::State& state) {
  Run(state, [](uint32_t c, const uint8_t* p, size_t n) { return tabulo::Crc32UpdateScalar(c, {p, n}); }, "slice8");
}
// The 512- and 4096-byte pieces in cache show where the wide path starts to pay.
#define TABULO_CRC_ARGS                                                                                          \
  ->Args({0, 0})->Args({65536, 0})->Args({65536, 262144})->Args({4096, 262144})->Args({512, 262144})             \
      ->Apply(tabulo::bench::WithExtremes)                                                                       \
      ->Unit(benchmark::kMicrosecond)
BENCHMARK(BM_TabuloCrc32) TABULO_CRC_ARGS;
BENCHMARK(BM_TabuloCrc32Scalar) TABULO_CRC_ARGS;

#if defined(TABULO_CRC32_HAVE_PCLMUL)
// Each carry-less path by name, so that the 128- and 512-bit folding compare
// in one run whichever the dispatcher picks.
template <typename Fn>
void RunIf(benchmark::State& state, bool supported, Fn fn, const char* label) {
  if (!supported) {
    state.SkipWithError("this CPU lacks the path's instructions");
    return;
  }
  Run(state, fn, label);
}
void BM_TabuloCrc32PclmulAvx(benchmark::State& state) {
  RunIf(
      state, tabulo::Crc32PclmulAvxSupported(),
      [](uint32_t c, const uint8_t* p, size_t n) { return tabulo::Crc32UpdatePclmulAvx(c, {p, n}); }, "pclmul-avx");
}
void BM_TabuloCrc32VpclmulAvx512(benchmark::State& state) {
  RunIf(
      state, tabulo::Crc32VpclmulAvx512Supported(),
      [](uint32_t c, const uint8_t* p, size_t n) { return tabulo::Crc32UpdateVpclmulAvx512(c, {p, n}); },
      "vpclmul-avx512");
}
BENCHMARK(BM_TabuloCrc32PclmulAvx) TABULO_CRC_ARGS;
BENCHMARK(BM_TabuloCrc32VpclmulAvx512) TABULO_CRC_ARGS;
#endif

#if defined(TABULO_HAVE_LIBDEFLATE)
void BM_LibdeflateCrc32(benchmark::State& state) {
  Run(state, [](uint32_t c, const uint8_t* p, size_t n) { return libdeflate_crc32(c, p, n); }, "libdeflate");
}
BENCHMARK(BM_LibdeflateCrc32) TABULO_CRC_ARGS;
#endif

#if defined(TABULO_HAVE_ZLIB)
void BM_ZlibCrc32(benchmark::State& state) {
  Run(state, [](uint32_t c, const uint8_t* p, size_t n) {
    // zlib takes 32-bit lengths; whole-buffer calls go in 1 GiB steps.
    while (n > 0) {
      const size_t step = std::min<size_t>(n, size_t{1} << 30);
      c = static_cast<uint32_t>(crc32(c, p, static_cast<uInt>(step)));
      p += step;
      n -= step;
    }
    return c;
  }, "zlib");
}
BENCHMARK(BM_ZlibCrc32) TABULO_CRC_ARGS;
#endif

}  // namespace

BENCHMARK_MAIN();
