// Inflate throughput on a ~200 MB worksheet part raw-deflated by zlib at
// levels 6 and 1, single thread: our decoder over the whole buffer (the
// like-for-like comparison with libdeflate's one-shot decompress), our
// InflateStream as readers use it (64 KiB reads), and the peers in the same
// run. Counters are uncompressed bytes per second; output buffers are reused
// across iterations so no run pays for first-touching pages.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bench/bench_common.h"
#include "bench/sheet_xml.h"
#include "core/io/stream.h"
#include "core/zip/deflate_decoder.h"
#include "core/zip/inflate_stream.h"

#if defined(TABULO_HAVE_ZLIB)
#include <zlib.h>
#endif
#if defined(TABULO_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif
#if defined(TABULO_HAVE_ISAL)
#include <isa-l/igzip_lib.h>
#endif

namespace {

using Bytes = std::vector<uint8_t>;

// The sheet is generated once, on the first call, and lives until the program ends, so every
// benchmark decodes the same bytes. Each benchmark reaches it through Compressed() before its
// loop, which keeps generation out of the timings.
const Bytes& Sheet() {
  static const Bytes sheet = tabulo::bench::GenerateSheetXml(tabulo::bench::SheetTargetBytes());
  return sheet;
}

#if defined(TABULO_HAVE_ZLIB)
Bytes Compress(int level) { return tabulo::bench::RawDeflate(Sheet(), level); }

// The compressed sheet, with the zero margin our decoder wants after an
// ended input (outside the counted bytes).
const Bytes& Compressed(int level) {
  // Both statics are initialised on the first call, whichever level is asked for, so that call
  // pays for both compressions. The references handed out stay valid for the whole run.
  static const Bytes l1 = [] {
    Bytes b = Compress(1);
    b.resize(b.size() + tabulo::InflateDecoder::kEndedInputMargin, 0);
    return b;
  }();
  static const Bytes l6 = [] {
    Bytes b = Compress(6);
    b.resize(b.size() + tabulo::InflateDecoder::kEndedInputMargin, 0);
    return b;
  }();
  // Every level other than 1 gets the level 6 buffer, so a new Arg value needs its own static
  // here.
  return level == 1 ? l1 : l6;
}

// Takes the zero margin off again, so input lengths and the ratio count only the deflate bytes.
size_t CompressedSize(int level) { return Compressed(level).size() - tabulo::InflateDecoder::kEndedInputMargin; }

Bytes& Output() {
  // One byte more than the sheet, matching the limit BM_TabuloDecoder passes to Decode, plus the
  // decoder's margin past that limit. The vector zero-fills itself here, which touches the pages
  // before any timed loop.
  static Bytes out(Sheet().size() + 1 + tabulo::InflateDecoder::kOutputMargin);
  return out;
}

// Called after the loop, once the iteration count is final. The ratio is uncompressed over
// compressed size: 200 MB packed into 25 MB reports 8.
void Finish(benchmark::State& state, int level) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Sheet().size()));
  state.counters["ratio"] = static_cast<double>(Sheet().size()) / static_cast<double>(CompressedSize(level));
}

void BM_TabuloDecoder(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const Bytes& z = Compressed(level);
  Bytes& out = Output();
  for (auto _ : state) {
    tabulo::InflateDecoder d;
    size_t in_pos = 0, out_pos = 0;
    auto r = d.Decode(z, in_pos, CompressedSize(level), true, out, out_pos, Sheet().size() + 1);
    // A finished status alone would not show a wrong length, so the output position must also
    // equal the sheet size.
    if (r != tabulo::InflateResult::kFinished || out_pos != Sheet().size()) state.SkipWithError("decode");
    benchmark::DoNotOptimize(out.data());
  }
  // The byte comparison stays outside the loop so it is not timed; it sees the output of the last
  // iteration.
  if (std::memcmp(out.data(), Sheet().data(), Sheet().size()) != 0) state.SkipWithError("mismatch");
  Finish(state, level);
}

void BM_TabuloInflateStream(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const Bytes& z = Compressed(level);
  static std::vector<uint8_t> buf(65536);
  for (auto _ : state) {
    // The span stops before the zero margin, so the stream sees only the deflate bytes. Reading
    // uses the stream up, hence a new one for each iteration.
    auto inner = std::make_shared<tabulo::MemoryStream>(std::span<const uint8_t>(z.data(), CompressedSize(level)),
                                                        nullptr);
    tabulo::InflateStream s(inner);
    const size_t total = tabulo::bench::DrainStream(s, buf);
    if (total != Sheet().size()) state.SkipWithError("size");
  }
  Finish(state, level);
}

void BM_ZlibInflate(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const Bytes& z = Compressed(level);
  Bytes& out = Output();
  for (auto _ : state) {
    // Zeroing the struct leaves the allocator hooks null, which makes zlib use its default ones.
    z_stream s{};
    // Negative window bits select raw deflate with no zlib header or checksum; 15 means a 32 KiB
    // window (2^15).
    inflateInit2(&s, -15);
    s.next_in = const_cast<uint8_t*>(z.data());
    // zlib's counters are uInt, so both sizes must fit in 32 bits.
    s.avail_in = static_cast<uInt>(CompressedSize(level));
    s.next_out = out.data();
    s.avail_out = static_cast<uInt>(out.size());
    // The whole output fits in one call, so anything but Z_STREAM_END means the final block was
    // not completed.
    if (inflate(&s, Z_FINISH) != Z_STREAM_END) state.SkipWithError("zlib");
    inflateEnd(&s);
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, level);
}

#if defined(TABULO_HAVE_LIBDEFLATE)
void BM_LibdeflateDecompress(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const Bytes& z = Compressed(level);
  Bytes& out = Output();
  // Allocated once and reused by all iterations, whereas the zlib loop sets up and frees its state
  // each time.
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    size_t n = 0;
    // The capacity passed is exactly the sheet size, so a longer result fails instead of spilling
    // over.
    if (libdeflate_deflate_decompress(d, z.data(), CompressedSize(level), out.data(), Sheet().size(), &n) !=
        LIBDEFLATE_SUCCESS) {
      state.SkipWithError("libdeflate");
    }
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_decompressor(d);
  Finish(state, level);
}
BENCHMARK(BM_LibdeflateDecompress)->Arg(6)->Arg(1)->Unit(benchmark::kMillisecond)->Apply(tabulo::bench::WithExtremes);
#endif

#if defined(TABULO_HAVE_ISAL)
void BM_IsalInflate(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const Bytes& z = Compressed(level);
  Bytes& out = Output();
  for (auto _ : state) {
    inflate_state s;
    isal_inflate_init(&s);
    s.next_in = const_cast<uint8_t*>(z.data());
    s.avail_in = static_cast<uint32_t>(CompressedSize(level));
    s.next_out = out.data();
    s.avail_out = static_cast<uint32_t>(out.size());
    // ISA-L also returns ISAL_DECOMP_OK when input runs out early, so the block state is what
    // proves the end was reached.
    if (isal_inflate(&s) != ISAL_DECOMP_OK || s.block_state != ISAL_BLOCK_FINISH) state.SkipWithError("isal");
    benchmark::DoNotOptimize(out.data());
  }
  Finish(state, level);
}
BENCHMARK(BM_IsalInflate)->Arg(6)->Arg(1)->Unit(benchmark::kMillisecond)->Apply(tabulo::bench::WithExtremes);
#endif

// Each Arg is a separate run that reads its level through state.range(0).
BENCHMARK(BM_TabuloDecoder)->Arg(6)->Arg(1)->Unit(benchmark::kMillisecond)->Apply(tabulo::bench::WithExtremes);
BENCHMARK(BM_TabuloInflateStream)->Arg(6)->Arg(1)->Unit(benchmark::kMillisecond)->Apply(tabulo::bench::WithExtremes);
BENCHMARK(BM_ZlibInflate)->Arg(6)->Arg(1)->Unit(benchmark::kMillisecond)->Apply(tabulo::bench::WithExtremes);
#endif  // TABULO_HAVE_ZLIB

}  // namespace

BENCHMARK_MAIN();
