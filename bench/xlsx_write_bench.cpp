// Writing: the fast DEFLATE encoder on sheet XML against libdeflate level 1
// (and zlib level 1), and 1,000,000 rows x 10 typed columns through the XLSX
// writer at Fastest and at Optimal with write-behind. The row mix is that of
// the libxlsxwriter peer (../shared/peers/write_lxw.c), which 05-write.sh
// runs; output goes to a sink that counts bytes. TABULO_BENCH_ROWS overrides
// the row count.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "bench/bench_common.h"
#include "bench/sheet_xml.h"
#include "core/io/date_serial.h"
#include "core/writer/biff_buffer.h"
#include "core/writer/xlsx/xlsx_workbook_writer.h"
#include "core/writer/zip/deflate_encoder.h"

#if defined(TABULO_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif

namespace {

using namespace tabulo;

const std::vector<uint8_t>& Sheet() {
  static const std::vector<uint8_t> xml = bench::GenerateSheetXml(bench::SheetTargetBytes());
  return xml;
}

void BM_DeflateEncoderSheetXml(benchmark::State& state) {
  const auto& in = Sheet();
  size_t out_bytes = 0;
  for (auto _ : state) {
    DeflateEncoder enc;
    BiffBuffer out(1 << 20);
    for (size_t at = 0; at < in.size(); at += 1 << 20) {
      const size_t n = std::min<size_t>(1 << 20, in.size() - at);
      enc.Write({in.data() + at, n}, out);
      out_bytes += static_cast<size_t>(out.Length());
      out.SetLength(0);
    }
    enc.Finish(out);
    out_bytes += static_cast<size_t>(out.Length());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(in.size()) * state.iterations() / out_bytes;
}
BENCHMARK(BM_DeflateEncoderSheetXml)->Unit(benchmark::kMillisecond)->Apply(bench::WithExtremes);

#if defined(TABULO_HAVE_LIBDEFLATE)
void BM_LibdeflateLevel1SheetXml(benchmark::State& state) {
  const auto& in = Sheet();
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  std::vector<uint8_t> out(libdeflate_deflate_compress_bound(c, in.size()));
  size_t out_bytes = 0;
  for (auto _ : state) out_bytes += libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size());
  libdeflate_free_compressor(c);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(in.size()) * state.iterations() / out_bytes;
}
BENCHMARK(BM_LibdeflateLevel1SheetXml)->Unit(benchmark::kMillisecond)->Apply(bench::WithExtremes);
#endif

#if defined(TABULO_HAVE_ZLIB)
void BM_ZlibLevel1SheetXml(benchmark::State& state) {
  const auto& in = Sheet();
  std::vector<uint8_t> out(compressBound(static_cast<uLong>(in.size())));
  size_t out_bytes = 0;
  for (auto _ : state) {
    z_stream z{};
    deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out_bytes += z.total_out;
    deflateEnd(&z);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(in.size()) * state.iterations() / out_bytes;
}
BENCHMARK(BM_ZlibLevel1SheetXml)->Unit(benchmark::kMillisecond)->Apply(bench::WithExtremes);
#endif

class CountingSink final : public Stream {
 public:
  bool CanRead() const override { return false; }
  bool CanSeek() const override { return true; }
  bool CanWrite() const override { return true; }
  size_t Read(std::span<uint8_t>) override { return 0; }
  int64_t Position() override { return pos_; }
  int64_t Seek(int64_t offset, SeekOrigin) override { return pos_ = offset; }
  void Write(std::span<const uint8_t> src) override {
    pos_ += static_cast<int64_t>(src.size());
    end_ = std::max(end_, pos_);
  }
  int64_t end_ = 0;

 private:
  int64_t pos_ = 0;
};

long Rows() {
  const char* env = std::getenv("TABULO_BENCH_ROWS");
  return env != nullptr ? std::atol(env) : 1000000;
}

void WriteRows(benchmark::State& state, XlsxWriterOptions options) {
  const long rows = Rows();
  int64_t bytes = 0;
  for (auto _ : state) {
    auto sink = std::make_shared<CountingSink>();
    XlsxWorkbookWriter wb(sink, true, options, [] { return ZipLocalTime{2024, 1, 1, 0, 0, 0}; });
    const int32_t date_style = wb.RegisterStyle({std::string("yyyy-mm-dd"), false, false});
    auto& ws = wb.AddSheet("data");
    ws.SetColumnStyle(4, date_style);
    const char* hdr[] = {"id", "price", "cat", "name", "date", "flag", "big", "ratio", "region", "delta"};
    const char* regions[] = {"north", "south", "east", "west", "centre"};
    auto& h = ws.StartRow();
    for (const char* t : hdr) h.Write(t);
    h.Close();
    uint64_t s = 88172645463325252ull;
    char cat[32], name[48];
    for (long r = 1; r <= rows; ++r) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      const double x = static_cast<double>(s >> 11) * (1.0 / 9007199254740992.0);
      auto& row = ws.StartRow();
      row.Write(static_cast<int64_t>(r));
      row.Write(static_cast<double>(static_cast<long>(x * 100000)) / 100.0);
      const int nc = std::snprintf(cat, sizeof cat, "category %ld", r % 50);
      row.Write(std::string_view(cat, static_cast<size_t>(nc)));
      const int nn = std::snprintf(name, sizeof name, "item-%ld-%ld", r, static_cast<long>(x * 1e6));
      row.Write(std::string_view(name, static_cast<size_t>(nn)));
      row.Write(DateValue{static_cast<int32_t>(DateSerial::kEpochTicks / DateSerial::kTicksPerDay) + 43831 +
                          static_cast<int32_t>(r % 3000)});
      row.Write(x < 0.5);
      row.Write(static_cast<int64_t>((x - 0.5) * 2e9));
      row.Write(x);
      row.Write(regions[r % 5]);
      row.Write(static_cast<double>(static_cast<long>((0.5 - x) * 1e9)) / 1e4);
      row.Close();
    }
    wb.Close();
    bytes = sink->end_;
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
  state.counters["output_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_XlsxWriteFastest(benchmark::State& state) { WriteRows(state, {}); }
BENCHMARK(BM_XlsxWriteFastest)->Unit(benchmark::kMillisecond)->Apply(bench::WithExtremes);

void BM_XlsxWriteOptimalPrefetch(benchmark::State& state) {
  XlsxWriterOptions o;
  o.Compression = CompressionLevel::kOptimal;
  o.PrefetchWrite = true;
  WriteRows(state, o);
}
BENCHMARK(BM_XlsxWriteOptimalPrefetch)->Unit(benchmark::kMillisecond)->Apply(bench::WithExtremes);

}  // namespace

BENCHMARK_MAIN();
