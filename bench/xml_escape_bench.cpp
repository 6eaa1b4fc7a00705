// The XML escape scan over clean text against glibc memchr (one byte) on a
// large buffer, and against the 8-byte FindAny on a cache-resident one.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "bench/bench_common.h"
#include "core/io/byte_scan.h"

namespace {

using namespace tabulo;

// Measures how fast three byte searches cross text that contains none of the bytes they look for.
// With no match to stop at, a search has to cover the whole buffer, so bytes per second is its
// full scan rate. The text is one short phrase repeated to the size given as the benchmark
// argument, and it is built before timing starts. Results pass through DoNotOptimize, since the
// compiler could otherwise drop a search whose answer is unused.
std::vector<uint8_t> CleanText(size_t n) {
  // Letters, digits, spaces and UTF-8 that needs no escape.
  static const char kPattern[] = "Sales 2024 north region caf\xC3\xA9 item-12345 total ";
  std::vector<uint8_t> v(n);
  // The minus one leaves out the literal's terminating zero, which would otherwise appear in every
  // repeat.
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(kPattern[i % (sizeof kPattern - 1)]);
  return v;
}

constexpr size_t kLarge = size_t{256} << 20;
constexpr size_t kSmall = size_t{64} << 10;

void BM_XmlEscapeScan(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto text = CleanText(n);
  for (auto _ : state) benchmark::DoNotOptimize(FindXmlEscape(text.data(), text.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_XmlEscapeScan)->Arg(kLarge)->Arg(kSmall)->Repetitions(5)->Apply(bench::WithExtremes);

void BM_Memchr(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto text = CleanText(n);
  for (auto _ : state) benchmark::DoNotOptimize(std::memchr(text.data(), '<', text.size()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_Memchr)->Arg(kLarge)->Arg(kSmall)->Repetitions(5)->Apply(bench::WithExtremes);

void BM_FindAny8(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  const auto text = CleanText(n);
  const ByteSet set{'&', '<', '>', '"', '\'', '_', 0xEF, 0x0D};
  for (auto _ : state) benchmark::DoNotOptimize(FindAny(text.data(), text.size(), set));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK(BM_FindAny8)->Arg(kSmall)->Repetitions(5)->Apply(bench::WithExtremes);

}  // namespace

BENCHMARK_MAIN();
