// The whole entry-stream chain a sheet reader pulls bytes through, single
// thread: a ~200 MB worksheet part raw-deflated by zlib at levels 6 and 1,
// stored as "xl/worksheets/sheet1.xml" in a ZIP package built here in memory,
// opened through our ZipIndex over a memory source and read in 64 KiB reads
// from the entry stream the XLSX reader gets (workbook budget forked per
// sheet, CRC-32 verified, prefetch off). The peer is what a reader built on
// libdeflate would pay for the same bytes: one-shot decompress of the raw
// entry data plus libdeflate_crc32 over the result. Our bare decoder, our
// InflateStream and both CRC-32s alone are measured too, so the cost of each
// layer of the chain can be read off the same run.
//
// Counters are uncompressed bytes per second; output buffers are reused, so
// no run pays for first-touching pages. On a shared machine compare the
// fastest repetitions (see bench_common.h), ideally with
// --benchmark_enable_random_interleaving=true so a neighbour's burst of work
// does not land on one benchmark only.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "bench/bench_common.h"
#include "bench/sheet_xml.h"
#include "core/io/byte_source.h"
#include "core/io/stream.h"
#include "core/reader/options.h"
#include "core/zip/crc32.h"
#include "core/zip/deflate_decoder.h"
#include "core/zip/entry_streams.h"
#include "core/zip/inflate_stream.h"
#include "core/zip/zip_index.h"

#if defined(TABULO_HAVE_ZLIB)
#include <zlib.h>
#endif
#if defined(TABULO_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

namespace {

// The package is deflated by zlib: without it there is nothing to measure.
#if defined(TABULO_HAVE_ZLIB)

void Levels(benchmark::internal::Benchmark* b) {
  b->Arg(6)->Arg(1)->Unit(benchmark::kMillisecond);
  tabulo::bench::WithExtremes(b);
}
// The CRC rows need one pass over the sheet only: the argument just names the
// package whose ratio they print.
void OneLevel(benchmark::internal::Benchmark* b) {
  b->Arg(6)->Unit(benchmark::kMillisecond);
  tabulo::bench::WithExtremes(b);
}

using Bytes = std::vector<uint8_t>;

constexpr std::string_view kEntryName = "xl/worksheets/sheet1.xml";
// The read size of a reader that drains the stream in fixed chunks.
constexpr size_t kReadSize = 65536;

const Bytes& Sheet() {
  static const Bytes sheet = tabulo::bench::GenerateSheetXml(tabulo::bench::SheetTargetBytes());
  return sheet;
}

Bytes Compress(int level) { return tabulo::bench::RawDeflate(Sheet(), level); }

void Put16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

// A one-entry package: local header, data, central directory, end record.
// Sizes and the CRC sit in the local header (no data descriptor). Every
// field fits 32 bits at the default size, so no ZIP64 record is written; a
// larger TABULO_BENCH_SHEET_MB is refused rather than written wrongly.
struct Package {
  Bytes zip;
  size_t data_offset = 0;
  size_t data_size = 0;
};

Package BuildPackage(int level) {
  const Bytes& sheet = Sheet();
  const Bytes deflated = Compress(level);
  if (sheet.size() >= 0xFFFFFFFFu || deflated.size() >= 0xFFFF0000u) {
    throw std::runtime_error("sheet too large for a ZIP without ZIP64");
  }
  const uint32_t crc = static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), sheet.data(), static_cast<uInt>(sheet.size())));
  const uint32_t dos_time = 0, dos_date = (46u << 9) | (1u << 5) | 1u;  // 2026-01-01
  Package p;
  Bytes& z = p.zip;
  z.reserve(deflated.size() + 256);
  // The fields from the flags to the extra length, alike in both headers.
  auto common = [&] {
    Put16(z, 0);  // flags
    Put16(z, 8);  // method: deflated
    Put16(z, dos_time);
    Put16(z, dos_date);
    Put32(z, crc);
    Put32(z, static_cast<uint32_t>(deflated.size()));
    Put32(z, static_cast<uint32_t>(sheet.size()));
    Put16(z, static_cast<uint32_t>(kEntryName.size()));
    Put16(z, 0);  // extra length
  };
  Put32(z, 0x04034b50);
  Put16(z, 20);  // version needed: deflate
  common();
  z.insert(z.end(), kEntryName.begin(), kEntryName.end());
  p.data_offset = z.size();
  p.data_size = deflated.size();
  z.insert(z.end(), deflated.begin(), deflated.end());

  const size_t central_offset = z.size();
  Put32(z, 0x02014b50);
  Put16(z, 20);  // made by
  Put16(z, 20);  // needed
  common();
  Put16(z, 0);  // comment
  Put16(z, 0);  // disk
  Put16(z, 0);  // internal attributes
  Put32(z, 0);  // external attributes
  Put32(z, 0);  // local header offset
  z.insert(z.end(), kEntryName.begin(), kEntryName.end());
  const size_t central_size = z.size() - central_offset;

  Put32(z, 0x06054b50);
  Put16(z, 0);
  Put16(z, 0);
  Put16(z, 1);
  Put16(z, 1);
  Put32(z, static_cast<uint32_t>(central_size));
  Put32(z, static_cast<uint32_t>(central_offset));
  Put16(z, 0);  // comment
  return p;
}

const Package& PackageFor(int level) {
  static const Package l6 = BuildPackage(6);
  static const Package l1 = BuildPackage(1);
  return level == 1 ? l1 : l6;
}

std::span<const uint8_t> RawEntry(int level) {
  const Package& p = PackageFor(level);
  return std::span<const uint8_t>(p.zip).subspan(p.data_offset, p.data_size);
}

// The raw entry with the zero margin our bare decoder wants after an ended
// input (the package has its central directory there instead).
const Bytes& PaddedEntry(int level) {
  auto make = [](int l) {
    auto raw = RawEntry(l);
    Bytes b(raw.begin(), raw.end());
    b.resize(b.size() + tabulo::InflateDecoder::kEndedInputMargin, 0);
    return b;
  };
  static const Bytes l6 = make(6);
  static const Bytes l1 = make(1);
  return level == 1 ? l1 : l6;
}

Bytes& Output() {
  static Bytes out(Sheet().size() + 1 + tabulo::InflateDecoder::kOutputMargin);
  return out;
}

Bytes& ReadBuffer() {
  static Bytes buf(kReadSize);
  return buf;
}

void Finish(benchmark::State& state, int level) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Sheet().size()));
  state.counters["ratio"] = static_cast<double>(Sheet().size()) / static_cast<double>(RawEntry(level).size());
}

// The reader's chain: index opened once (as a workbook does), then per pass
// the sheet's entry stream with a fork of the workbook budget, as
// XlsxWorkbook::OpenRows takes it.
void BM_TabuloEntryChain(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const Package& p = PackageFor(level);
  const tabulo::TabuloOptions options = tabulo::TabuloOptions().WithPrefetchDecompression(false);
  if (options.MaxTotalDecompressedBytes() <= 0 || !options.VerifyZipChecksums() ||
      options.MaxTotalDecompressedBytes() < static_cast<int64_t>(Sheet().size())) {
    state.SkipWithError("options: budget and CRC must be on and the budget must fit the sheet");
    return;
  }
  auto source = std::make_shared<tabulo::MemoryByteSource>(std::span<const uint8_t>(p.zip), nullptr);
  auto index = tabulo::ZipIndex::Open(source, options);
  auto budget = std::make_shared<tabulo::DecompressedByteCounter>("MaxTotalDecompressedBytes",
                                                                  options.MaxTotalDecompressedBytes());
  Bytes& buf = ReadBuffer();
  for (auto _ : state) {
    tabulo::ZipEntryRef entry = tabulo::PackageParts::FindWorksheetEntry(*index, kEntryName);
    auto stream = index->OpenEntryStream(entry, budget->Fork(), options, "", 0);
    const size_t total = tabulo::bench::DrainStream(*stream, buf);
    stream->Dispose();
    if (total != Sheet().size()) state.SkipWithError("size");
  }
  index->Dispose();
  Finish(state, level);
}

void BM_TabuloInflateStream(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  auto raw = RawEntry(level);
  Bytes& buf = ReadBuffer();
  for (auto _ : state) {
    auto inner = std::make_shared<tabulo::MemoryStream>(raw, nullptr);
    tabulo::InflateStream s(inner);
    const size_t total = tabulo::bench::DrainStream(s, buf);
    if (total != Sheet().size()) state.SkipWithError("size");
  }
  Finish(state, level);
}

void BM_TabuloDecoder(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const Bytes& z = PaddedEntry(level);
  const size_t z_size = RawEntry(level).size();
  Bytes& out = Output();
  for (auto _ : state) {
    tabulo::InflateDecoder d;
    size_t in_pos = 0, out_pos = 0;
    auto r = d.Decode(z, in_pos, z_size, true, out, out_pos, Sheet().size() + 1);
    if (r != tabulo::InflateResult::kFinished || out_pos != Sheet().size()) state.SkipWithError("decode");
    benchmark::DoNotOptimize(out.data());
  }
  if (std::memcmp(out.data(), Sheet().data(), Sheet().size()) != 0) state.SkipWithError("mismatch");
  Finish(state, level);
}

// Our CRC-32 over the whole sheet in the chain's 64 KiB pieces.
void BM_TabuloCrc32(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const Bytes& sheet = Sheet();
  for (auto _ : state) {
    uint32_t crc = 0;
    for (size_t i = 0; i < sheet.size(); i += kReadSize) {
      const size_t n = std::min(kReadSize, sheet.size() - i);
      crc = tabulo::Crc32::Update(crc, std::span<const uint8_t>(sheet).subspan(i, n));
    }
    benchmark::DoNotOptimize(crc);
  }
  state.SetLabel(tabulo::Crc32::PathName());
  Finish(state, level);
}

#if defined(TABULO_HAVE_LIBDEFLATE)
const uint32_t& ExpectedCrc() {
  static const uint32_t crc = static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), Sheet().data(), static_cast<uInt>(Sheet().size())));
  return crc;
}

// The whole raw entry into `out`; returns the bytes produced.
size_t LibdeflateInflate(benchmark::State& state, libdeflate_decompressor* d, std::span<const uint8_t> raw,
                         Bytes& out) {
  size_t n = 0;
  if (libdeflate_deflate_decompress(d, raw.data(), raw.size(), out.data(), Sheet().size(), &n) !=
          LIBDEFLATE_SUCCESS ||
      n != Sheet().size()) {
    state.SkipWithError("libdeflate");
  }
  return n;
}

// The peer: what a reader built on libdeflate pays for a verified entry.
void BM_LibdeflateDecompressCrc(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  auto raw = RawEntry(level);
  Bytes& out = Output();
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    const size_t n = LibdeflateInflate(state, d, raw, out);
    uint32_t crc = libdeflate_crc32(0, out.data(), n);
    if (crc != ExpectedCrc()) state.SkipWithError("crc");
    benchmark::DoNotOptimize(crc);
  }
  libdeflate_free_decompressor(d);
  Finish(state, level);
}

void BM_LibdeflateDecompress(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  auto raw = RawEntry(level);
  Bytes& out = Output();
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    LibdeflateInflate(state, d, raw, out);
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_decompressor(d);
  Finish(state, level);
}

void BM_LibdeflateCrc32(benchmark::State& state) {
  const int level = static_cast<int>(state.range(0));
  const Bytes& sheet = Sheet();
  for (auto _ : state) {
    uint32_t crc = libdeflate_crc32(0, sheet.data(), sheet.size());
    benchmark::DoNotOptimize(crc);
  }
  Finish(state, level);
}

BENCHMARK(BM_LibdeflateDecompressCrc)->Apply(Levels);
#endif

BENCHMARK(BM_TabuloEntryChain)->Apply(Levels);
BENCHMARK(BM_TabuloInflateStream)->Apply(Levels);
BENCHMARK(BM_TabuloDecoder)->Apply(Levels);
#if defined(TABULO_HAVE_LIBDEFLATE)
BENCHMARK(BM_LibdeflateDecompress)->Apply(Levels);
#endif
BENCHMARK(BM_TabuloCrc32)->Apply(OneLevel);
#if defined(TABULO_HAVE_LIBDEFLATE)
BENCHMARK(BM_LibdeflateCrc32)->Apply(OneLevel);
#endif
#endif  // TABULO_HAVE_ZLIB

}  // namespace

BENCHMARK_MAIN();
