// Background decompression: throughput of a reader whose per-byte work
// costs about as much as producing the bytes, with and without the prefetch
// stream between them. With the two halves overlapping on two cores the
// ideal is 2x.
//
// Two producers, each measured both ways in the same run:
//  - Burn: an inner stream that spends a fixed amount of CPU per byte (a
//    serial hash chain), and a reader that spends the same amount;
//  - Inflate (with zlib as the compressor): our InflateStream over a raw
//    deflated sheet-like XML part, and a reader whose per-byte work is
//    calibrated once to cost what inflating does.
// Counters are bytes delivered to the reader per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_common.h"
#include "core/io/stream.h"
#include "core/zip/inflate_stream.h"
#include "core/zip/prefetch_stream.h"

#if defined(TABULO_HAVE_ZLIB)
#include <zlib.h>
#endif

namespace {

using tabulo::PrefetchStream;
using tabulo::Stream;
using tabulo::StreamPtr;

constexpr int64_t kBurnBytes = 32 << 20;
constexpr int kBurnRounds = 3;

// A serial dependency chain per byte: no vectorising, no eliding.
inline uint64_t Burn(uint64_t h, const uint8_t* p, size_t n, int rounds) {
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    for (int r = 0; r < rounds; ++r) h = (h * 0x100000001B3ull) ^ (h >> 29);
  }
  return h;
}

class BurnStream final : public Stream {
 public:
  BurnStream(int64_t size, int rounds) : size_(size), rounds_(rounds) {}
  bool CanRead() const override { return true; }
  bool CanSeek() const override { return false; }
  size_t Read(std::span<uint8_t> dest) override {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(dest.size()), size_ - position_));
    for (size_t i = 0; i < n; ++i) dest[i] = static_cast<uint8_t>((position_ + i) * 131);
    state_ = Burn(state_, dest.data(), n, rounds_);
    position_ += static_cast<int64_t>(n);
    return n;
  }
  // Read by the benchmark so the producer's work cannot be optimised away.
  uint64_t State() const { return state_; }

 private:
  int64_t size_;
  int rounds_;
  int64_t position_ = 0;
  uint64_t state_ = 0;
};

// The reader's work per chunk: `rounds` of the chain over the first
// `share` of the chunk's bytes, so that its cost can be tuned finer than
// whole rounds.
struct ReaderWork {
  int rounds = 0;
  double share = 1.0;
};

uint64_t Consume(Stream& s, ReaderWork work, int64_t& total) {
  std::vector<uint8_t> buf(65536);
  uint64_t h = 0;
  total = 0;
  for (;;) {
    size_t n = s.Read(buf);
    if (n == 0) break;
    h = Burn(h, buf.data(), static_cast<size_t>(static_cast<double>(n) * work.share), work.rounds);
    total += static_cast<int64_t>(n);
  }
  return h;
}

void BM_Burn(benchmark::State& state) {
  const bool prefetch = state.range(0) != 0;
  int64_t total = 0;
  for (auto _ : state) {
    auto burn = std::make_shared<BurnStream>(kBurnBytes, kBurnRounds);
    StreamPtr inner = burn;
    if (prefetch) {
      PrefetchStream s(inner, kBurnBytes, std::nullopt);
      benchmark::DoNotOptimize(Consume(s, {kBurnRounds, 1.0}, total));
    } else {
      benchmark::DoNotOptimize(Consume(*inner, {kBurnRounds, 1.0}, total));
    }
    benchmark::DoNotOptimize(burn->State());
  }
  if (total != kBurnBytes) state.SkipWithError("short read");
  state.SetBytesProcessed(state.iterations() * kBurnBytes);
  state.SetLabel(prefetch ? "prefetch" : "direct");
}
BENCHMARK(BM_Burn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bound for BM_Burn/1 on this machine at this moment: the producer's and
// the reader's work on two plain threads with no hand-over at all. On a
// loaded machine two threads scale less than 2x, and prefetch can do no
// better than this.
void BM_BurnTwoThreadBound(benchmark::State& state) {
  std::vector<uint8_t> plain(65536, 7);
  for (auto _ : state) {
    std::thread producer([&] {
      BurnStream s(kBurnBytes, kBurnRounds);
      std::vector<uint8_t> buf(65536);
      while (s.Read(buf) != 0) {
      }
      benchmark::DoNotOptimize(s.State());
    });
    uint64_t h = 0;
    for (int64_t done = 0; done < kBurnBytes; done += 65536) {
      h = Burn(h, plain.data(), plain.size(), kBurnRounds);
    }
    benchmark::DoNotOptimize(h);
    producer.join();
  }
  state.SetBytesProcessed(state.iterations() * kBurnBytes);
  state.SetLabel("ideal overlap");
}
BENCHMARK(BM_BurnTwoThreadBound)->Unit(benchmark::kMillisecond)->UseRealTime();

#if defined(TABULO_HAVE_ZLIB)

// Sheet-like XML: rows of numeric and shared-string cells, about 5:1 under
// zlib level 6, like real worksheet parts.
std::vector<uint8_t> SheetXml(size_t target) {
  std::string out = "<worksheet><sheetData>";
  uint64_t x = 88172645463325252ull;
  for (int row = 1; out.size() < target; ++row) {
    std::string row_text = std::to_string(row);
    out.append("<row r=\"").append(row_text).append("\">");
    for (int col = 0; col < 8; ++col) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      out.append("<c r=\"");
      out.push_back(static_cast<char>('A' + col));
      out.append(row_text);
      if (col % 3 == 0) {
        out.append("\" t=\"s\"><v>").append(std::to_string(x % 5000));
      } else {
        out.append("\"><v>").append(std::to_string(x % 1000000));
        out.push_back('.');
        out.append(std::to_string(x % 97));
      }
      out.append("</v></c>");
    }
    out.append("</row>");
  }
  out.append("</sheetData></worksheet>");
  return std::vector<uint8_t>(out.begin(), out.end());
}

struct Deflated {
  std::vector<uint8_t> compressed;
  int64_t plain_size = 0;
  ReaderWork work;  // calibrated to cost what inflating does
};

double Seconds(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

const Deflated& Input() {
  static const Deflated d = [] {
    Deflated out;
    auto plain = SheetXml(64 << 20);
    out.plain_size = static_cast<int64_t>(plain.size());
    out.compressed = tabulo::bench::RawDeflate(plain, 6);
    // The three timings alternate and each keeps its fastest run, so a
    // neighbour's burst cannot skew one against the others.
    double inflate = 1e30, one = 1e30, zero = 1e30;
    for (int i = 0; i < 5; ++i) {
      inflate = std::min(inflate, Seconds([&] {
        tabulo::InflateStream s(std::make_shared<tabulo::MemoryStream>(out.compressed, false));
        int64_t total = 0;
        benchmark::DoNotOptimize(Consume(s, {0, 1.0}, total));
      }));
      // Reader cost per round over the same bytes (0 rounds is the copy
      // loop alone, already inside the inflate timing).
      one = std::min(one, Seconds([&] { benchmark::DoNotOptimize(Burn(0, plain.data(), plain.size(), 1)); }));
      zero = std::min(zero, Seconds([&] { benchmark::DoNotOptimize(Burn(0, plain.data(), plain.size(), 0)); }));
    }
    const double per_round = std::max(one - zero, 1e-9);
    // Whole rounds overshoot: one round already costs about twice what
    // inflating does, which would cap the ideal overlap near 1.5x.
    const double rounds = inflate / per_round;
    out.work.rounds = std::max(1, static_cast<int>(std::ceil(rounds)));
    out.work.share = std::min(1.0, rounds / out.work.rounds);
    return out;
  }();
  return d;
}

std::string WorkLabel(const ReaderWork& work) {
  std::string label = "reader rounds ";
  label.append(std::to_string(work.rounds)).append(" over ");
  label.append(std::to_string(static_cast<int>(work.share * 100 + 0.5))).append("%");
  return label;
}

void BM_Inflate(benchmark::State& state) {
  const bool prefetch = state.range(0) != 0;
  const Deflated& in = Input();
  int64_t total = 0;
  for (auto _ : state) {
    StreamPtr inner = std::make_shared<tabulo::InflateStream>(
        std::make_shared<tabulo::MemoryStream>(std::span<const uint8_t>(in.compressed), nullptr));
    if (prefetch) {
      PrefetchStream s(inner, in.plain_size, std::nullopt);
      benchmark::DoNotOptimize(Consume(s, in.work, total));
    } else {
      benchmark::DoNotOptimize(Consume(*inner, in.work, total));
    }
  }
  if (total != in.plain_size) state.SkipWithError("short read");
  state.SetBytesProcessed(state.iterations() * in.plain_size);
  state.SetLabel(std::string(prefetch ? "prefetch, " : "direct, ") + WorkLabel(in.work));
}
BENCHMARK(BM_Inflate)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bound for BM_Inflate/1, as BM_BurnTwoThreadBound is for BM_Burn/1:
// inflating on one plain thread and the reader's work on another, with no
// hand-over.
void BM_InflateTwoThreadBound(benchmark::State& state) {
  const Deflated& in = Input();
  std::vector<uint8_t> plain(65536, 7);
  for (auto _ : state) {
    std::thread producer([&] {
      tabulo::InflateStream s(
          std::make_shared<tabulo::MemoryStream>(std::span<const uint8_t>(in.compressed), nullptr));
      int64_t total = 0;
      benchmark::DoNotOptimize(Consume(s, {0, 1.0}, total));
    });
    uint64_t h = 0;
    const auto share = static_cast<size_t>(static_cast<double>(plain.size()) * in.work.share);
    for (int64_t done = 0; done < in.plain_size; done += 65536) {
      h = Burn(h, plain.data(), share, in.work.rounds);
    }
    benchmark::DoNotOptimize(h);
    producer.join();
  }
  state.SetBytesProcessed(state.iterations() * in.plain_size);
  state.SetLabel("ideal overlap, " + WorkLabel(in.work));
}
BENCHMARK(BM_InflateTwoThreadBound)->Unit(benchmark::kMillisecond)->UseRealTime();

#endif  // TABULO_HAVE_ZLIB

}  // namespace

BENCHMARK_MAIN();
