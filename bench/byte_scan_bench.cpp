// Byte searches against glibc's memchr (and, for sets, strcspn-free peers:
// memchr run once per set byte is not the same job, so the set search is
// reported against the single-byte memchr rate). The target byte sits at the
// end of a 1 MiB buffer, so every kernel scans the whole buffer.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "core/io/byte_scan.h"

namespace {

constexpr size_t kSize = size_t{1} << 20;

std::vector<uint8_t> Buffer() {
  std::vector<uint8_t> buf(kSize);
  std::mt19937 rng(1);
  for (auto& b : buf) b = static_cast<uint8_t>('a' + rng() % 26);
  buf.back() = '<';
  return buf;
}

void BM_Memchr(benchmark::State& state) {
  auto buf = Buffer();
  for (auto _ : state) {
    const void* r = std::memchr(buf.data(), '<', buf.size());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Memchr);

void BM_FindByte(benchmark::State& state) {
  auto buf = Buffer();
  const auto& k = tabulo::AvailableByteScanKernels()[state.range(0)];
  state.SetLabel(k.name);
  for (auto _ : state) {
    size_t r = k.find_byte(buf.data(), buf.size(), '<');
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_FindAny(benchmark::State& state) {
  auto buf = Buffer();
  const auto& k = tabulo::AvailableByteScanKernels()[state.range(0)];
  const int count = static_cast<int>(state.range(1));
  const tabulo::ByteSet sets[] = {{'<', '&'}, {'<', '&', '\r'}, {'<', '&', '_', '\r'},
                                  {'<', '&', '_', '\r', '"', '\n', ',', '0'}};
  const tabulo::ByteSet& set = sets[count == 2 ? 0 : count == 3 ? 1 : count == 4 ? 2 : 3];
  state.SetLabel(std::string(k.name) + " set of " + std::to_string(set.count));
  for (auto _ : state) {
    size_t r = k.find_any(buf.data(), buf.size(), set);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_Memmem(benchmark::State& state) {
  auto buf = Buffer();
  static const char kNeedle[] = "<sheet ";
  std::memcpy(buf.data() + kSize - 7, kNeedle, 7);
  for (auto _ : state) {
    const void* r = memmem(buf.data(), buf.size(), kNeedle, 7);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}
BENCHMARK(BM_Memmem);

void BM_FindSequence(benchmark::State& state) {
  auto buf = Buffer();
  static const char kNeedle[] = "<sheet ";
  std::memcpy(buf.data() + kSize - 7, kNeedle, 7);
  const auto& k = tabulo::AvailableByteScanKernels()[state.range(0)];
  state.SetLabel(k.name);
  for (auto _ : state) {
    size_t r = k.find_sequence(buf.data(), buf.size(), reinterpret_cast<const uint8_t*>(kNeedle), 7);
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

// The machine may be shared: alternating the peer and the kernel inside one
// iteration cancels slow drifts of the clock rate and of cache contention,
// so the ratio counter is steadier than two separate rates.
void BM_FindByteVsMemchr(benchmark::State& state) {
  auto buf = Buffer();
  using Clock = std::chrono::steady_clock;
  Clock::duration ours{}, peer{};
  for (auto _ : state) {
    for (int rep = 0; rep < 8; ++rep) {
      auto t0 = Clock::now();
      const void* r1 = std::memchr(buf.data(), '<', buf.size());
      benchmark::DoNotOptimize(r1);
      auto t1 = Clock::now();
      size_t r2 = tabulo::FindByte(buf.data(), buf.size(), '<');
      benchmark::DoNotOptimize(r2);
      auto t2 = Clock::now();
      peer += t1 - t0;
      ours += t2 - t1;
    }
  }
  state.counters["ratio_vs_memchr"] = static_cast<double>(peer.count()) / static_cast<double>(ours.count());
  state.SetLabel(tabulo::ActiveByteScanKernels().name);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize * 16));
}
BENCHMARK(BM_FindByteVsMemchr);

void RegisterAll() {
  const int64_t n = static_cast<int64_t>(tabulo::AvailableByteScanKernels().size());
  for (int64_t i = 0; i < n; ++i) {
    benchmark::RegisterBenchmark("BM_FindByte", BM_FindByte)->Arg(i);
    for (int c : {2, 3, 4, 8}) benchmark::RegisterBenchmark("BM_FindAny", BM_FindAny)->Args({i, c});
    benchmark::RegisterBenchmark("BM_FindSequence", BM_FindSequence)->Arg(i);
  }
}

const int kRegistered = (RegisterAll(), 0);

}  // namespace

BENCHMARK_MAIN();
