// Structural scan throughput against glibc memchr over the same bytes.
//
// The data is a generated 10-column CSV of about 256 MB (never committed):
// numbers, plain words, quoted fields with embedded commas and doubled
// quotes, CRLF line ends. memchr looks for a byte the data never holds, so it
// streams the whole buffer once: the ceiling for any single pass.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/csv/csv_row_parser.h"
#include "core/csv/csv_scanner.h"

namespace {

const std::vector<uint8_t>& Data() {
  static const std::vector<uint8_t> data = [] {
    constexpr size_t kTarget = size_t{256} << 20;
    std::vector<uint8_t> out;
    out.reserve(kTarget + 1024);
    std::mt19937_64 rng(42);
    const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};
    std::string row;
    while (out.size() < kTarget) {
      row.clear();
      for (int col = 0; col < 10; ++col) {
        if (col) row += ',';
        switch ((rng() >> 8) % 5) {
          case 0: row += std::to_string(rng() % 1000000); break;
          case 1: row += words[rng() % 8]; break;
          case 2:
            row += '"';
            row += words[rng() % 8];
            row += ", ";
            row += words[rng() % 8];
            row += '"';
            break;
          case 3:
            row += "\"say \"\"";
            row += words[rng() % 8];
            row += "\"\" now\"";
            break;
          default: row += std::to_string(rng() % 100000) + "." + std::to_string(rng() % 100); break;
        }
      }
      row += "\r\n";
      out.insert(out.end(), row.begin(), row.end());
    }
    return out;
  }();
  return data;
}

void BM_Memchr(benchmark::State& state) {
  const auto& data = Data();
  for (auto _ : state) {
    const void* p = std::memchr(data.data(), 0x01, data.size());
    benchmark::DoNotOptimize(p);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_StructuralScan(benchmark::State& state) {
  const auto& data = Data();
  const auto kernel = static_cast<tabulo::CsvKernel>(state.range(0));
  bool available = false;
  for (auto k : tabulo::AvailableCsvKernels()) available |= k == kernel;
  if (!available) {
    state.SkipWithError("kernel not available");
    return;
  }
  state.SetLabel(tabulo::CsvKernelName(kernel));
  tabulo::CsvStructuralScanner scanner(',', '"', kernel);
  for (auto _ : state) {
    scanner.Reset(data, 0);
    // A checksum of the masks keeps them live; a popcount would cost a libgcc
    // call per block in the x86-64 baseline and measure that instead.
    uint64_t count = 0;
    tabulo::CsvStructuralScanner::BlockBits bits[32];
    for (size_t n; (n = scanner.NextBlocks(bits, 32)) > 0;) {
      for (size_t i = 0; i < n; ++i) count ^= bits[i].structural + bits[i].escaped;
    }
    if (scanner.Stopped()) state.SkipWithError("scan stopped on generated data");
    benchmark::DoNotOptimize(count);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// Every cell of every row, through the row parser over memory: the batch path
// and, for comparison, the scalar path alone.
void BM_ParseRows(benchmark::State& state) {
  const auto& data = Data();
  tabulo::CsvParserTuning tuning;
  tuning.allow_batch = state.range(0) != 0;
  state.SetLabel(tuning.allow_batch ? "batch" : "scalar");
  for (auto _ : state) {
    tabulo::CsvRowEnumerator e(std::span<const uint8_t>(data), tabulo::CsvReaderOptions::Default(),
                               {}, tuning);
    int64_t bytes = 0, rows = 0;
    while (e.Advance()) {
      ++rows;
      for (const auto& c : e.Current().Cells) bytes += c.TextLength;
    }
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

}  // namespace

BENCHMARK(BM_ParseRows)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Memchr)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StructuralScan)
    ->Arg(static_cast<int>(tabulo::CsvKernel::kScalar))
    ->Arg(static_cast<int>(tabulo::CsvKernel::kSse2))
    ->Arg(static_cast<int>(tabulo::CsvKernel::kAvx2))
    ->Arg(static_cast<int>(tabulo::CsvKernel::kNeon))
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
