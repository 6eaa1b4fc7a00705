// Writing: the fast DEFLATE encoder on sheet XML against libdeflate level 1
// (and zlib level 1), and 1,000,000 rows x 10 typed columns through the XLSX
// writer at Fastest and at Optimal with write-behind. The row mix is that of
// the libxlsxwriter peer (../shared/peers/write_lxw.c), which 05-write.sh
// runs; output goes to a sink that counts bytes. TABULO_BENCH_ROWS overrides
// the row count.
//
// In the same run: libxlsxwriter in constant_memory mode writing the same
// rows to a file (when its library is found), the peak RSS of a child
// process writing 25,000 and 1,000,000 rows (flat in the row count with
// shared strings off), and allocs_per_cell: operator new calls per cell
// after the first 1,000 rows. The row benchmarks run on wall time: the
// write-behind thread compresses beside the caller.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "bench/sheet_xml.h"
#include "core/io/date_serial.h"
#include "core/io/errors.h"
#include "core/writer/biff_buffer.h"
#include "core/writer/xlsx/xlsx_workbook_writer.h"
#include "core/writer/zip/deflate_encoder.h"

#if defined(TABULO_HAVE_LIBDEFLATE)
#include <libdeflate.h>
#endif
#if defined(TABULO_HAVE_LIBXLSXWRITER)
#include <xlsxwriter.h>
#endif

#include "bench/counting_new.h"

namespace {

using namespace tabulo;

// Times two kinds of work: compressing one large sheet XML buffer, and writing whole workbooks row
// by row. The buffer is built on the first call and kept in a static, so the compression
// benchmarks share the same bytes. The workbook benchmarks go through WriteRows, which calls
// WriteRowsOnce for each iteration and turns its byte and allocation counts into counters; the
// memory benchmark calls WriteRowsOnce directly in a child process. Row values come from a
// generator restarted from one fixed seed, so iterations and the libxlsxwriter peer write matching
// data.
const std::vector<uint8_t>& Sheet() {
  static const std::vector<uint8_t> xml = bench::GenerateSheetXml(bench::SheetTargetBytes());
  return xml;
}

// Output is counted and then dropped after each 1 MiB piece, so the buffer never has to hold the
// whole compressed sheet. The encoder is built inside the timed loop, so its setup is part of the
// figure.
void BM_DeflateEncoderSheetXml(benchmark::State& state) {
  const auto& in = Sheet();
  size_t out_bytes = 0;
  for (auto _ : state) {
    DeflateEncoder enc;
    BiffBuffer out(1 << 20);
    for (size_t at = 0; at < in.size(); at += 1 << 20) {
      // The last piece may be shorter: 2.5 MiB of input goes in as 1, 1 and 0.5 MiB.
      const size_t n = std::min<size_t>(1 << 20, in.size() - at);
      enc.Write({in.data() + at, n}, out);
      out_bytes += static_cast<size_t>(out.Length());
      out.SetLength(0);
    }
    // Finish also writes to the buffer, so its length is added once more; without that the ratio
    // would come out too high.
    enc.Finish(out);
    out_bytes += static_cast<size_t>(out.Length());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  // Input size over output size, so higher is better. The output total spans all iterations, hence
  // the factor: 100 MB in and 25 MB out over 4 iterations is 400 / 100 = 4.
  state.counters["ratio"] = static_cast<double>(in.size()) * state.iterations() / out_bytes;
}
BENCHMARK(BM_DeflateEncoderSheetXml)->Unit(benchmark::kMillisecond)->Apply(bench::WithExtremes);

#if defined(TABULO_HAVE_LIBDEFLATE)
void BM_LibdeflateLevel1SheetXml(benchmark::State& state) {
  const auto& in = Sheet();
  libdeflate_compressor* c = libdeflate_alloc_compressor(1);
  // Room for the worst case, because libdeflate returns 0 instead of a size when the output does
  // not fit. Compressor and buffer are made once, outside the timed loop.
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
    // Negative window bits select raw DEFLATE with a 32 KiB window and no zlib header or checksum,
    // the same format libdeflate_deflate_compress produces.
    deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // All input and the full output room are supplied up front, so one Z_FINISH call can complete
    // the stream.
    deflate(&z, Z_FINISH);
    out_bytes += z.total_out;
    deflateEnd(&z);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.size()));
  state.counters["ratio"] = static_cast<double>(in.size()) * state.iterations() / out_bytes;
}
BENCHMARK(BM_ZlibLevel1SheetXml)->Unit(benchmark::kMillisecond)->Apply(bench::WithExtremes);
#endif

// Discards the data and tracks only offsets. The size is the furthest end reached, not the sum of
// writes, so going back to patch bytes does not inflate it: write 100, seek to 10, write 4, and
// end_ stays 100.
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

// Writes through to a file, as the peer does (it cannot seek: data
// descriptors follow the entries).
class FileSink final : public Stream {
 public:
  // A failed open does not throw here. It leaves fd_ negative, which makes CanWrite false and any
  // non-empty Write throw. O_TRUNC lets each iteration reuse the same path from an empty file.
  explicit FileSink(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool CanRead() const override { return false; }
  bool CanSeek() const override { return false; }
  bool CanWrite() const override { return fd_ >= 0; }
  size_t Read(std::span<uint8_t>) override { return 0; }
  void Write(std::span<const uint8_t> src) override {
    // write may accept fewer bytes than asked, so the loop continues with the rest. A result of
    // zero also throws, as retrying could spin forever.
    while (!src.empty()) {
      const ssize_t n = ::write(fd_, src.data(), src.size());
      if (n <= 0) throw IoError("The benchmark's file write failed.");
      src = src.subspan(static_cast<size_t>(n));
      bytes_ += n;
    }
  }
  int64_t bytes_ = 0;

 private:
  int fd_;
};

// Text that is not a number becomes 0 through atol, and then only the header row is written.
long Rows() {
  const char* env = std::getenv("TABULO_BENCH_ROWS");
  return env != nullptr ? std::atol(env) : 1000000;
}

// Rows left out of the allocation count, so that buffers growing to their working size are not
// charged to the cells.
constexpr long kWarmRows = 1000;

// Writes `rows` rows of the peer's mix; the bytes written, and in `news` the
// operator new calls after the first kWarmRows rows (row end excluded).
// With a `path`, the package goes to that file instead of a counting sink.
int64_t WriteRowsOnce(XlsxWriterOptions options, long rows, int64_t* news, const std::string* path = nullptr) {
  // The concrete pointers are kept beside the StreamPtr because the byte counts are members of the
  // sinks, not of Stream.
  auto sink = std::make_shared<CountingSink>();
  auto file = path != nullptr ? std::make_shared<FileSink>(*path) : nullptr;
  StreamPtr output = file ? StreamPtr(file) : StreamPtr(sink);
  // A fixed clock keeps the time of the run out of the output.
  XlsxWorkbookWriter wb(output, true, options, [] { return ZipLocalTime{2024, 1, 1, 0, 0, 0}; });
  const int32_t date_style = wb.RegisterStyle({std::string("yyyy-mm-dd"), false, false});
  auto& ws = wb.AddSheet("data");
  // Column 4, counted from zero, is "date". The cells below pass no style of their own.
  ws.SetColumnStyle(4, date_style);
  const char* hdr[] = {"id", "price", "cat", "name", "date", "flag", "big", "ratio", "region", "delta"};
  const char* regions[] = {"north", "south", "east", "west", "centre"};
  auto& h = ws.StartRow();
  for (const char* t : hdr) h.Write(t);
  h.Close();
  // The seed must not be zero, since the shifts and XORs below would then yield zero forever. Seed
  // and shift amounts have to match the libxlsxwriter loop, or the two would write different rows.
  uint64_t s = 88172645463325252ull;
  char cat[32], name[48];
  int64_t news_at_warm = 0;
  for (long r = 1; r <= rows; ++r) {
    // Sampled at the start of row 1001, when exactly 1,000 data rows are closed.
    if (r == kWarmRows + 1) news_at_warm = g_news.load(std::memory_order_relaxed);
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // Keeps the top 53 bits, which a double holds exactly, and scales by 2^-53, so x lies in [0,
    // 1) and never reaches 1.
    const double x = static_cast<double>(s >> 11) * (1.0 / 9007199254740992.0);
    auto& row = ws.StartRow();
    row.Write(static_cast<int64_t>(r));
    // Truncated to two decimals: x = 0.123456 gives 12345, then 123.45.
    row.Write(static_cast<double>(static_cast<long>(x * 100000)) / 100.0);
    const int nc = std::snprintf(cat, sizeof cat, "category %ld", r % 50);
    row.Write(std::string_view(cat, static_cast<size_t>(nc)));
    const int nn = std::snprintf(name, sizeof name, "item-%ld-%ld", r, static_cast<long>(x * 1e6));
    row.Write(std::string_view(name, static_cast<size_t>(nn)));
    // The epoch's day number plus the serial that the peer writes directly. The serial repeats
    // every 3,000 rows: r = 3001 gives 43831 + 1.
    row.Write(DateValue{static_cast<int32_t>(DateSerial::kEpochTicks / DateSerial::kTicksPerDay) + 43831 +
                        static_cast<int32_t>(r % 3000)});
    row.Write(x < 0.5);
    // Spans -1e9 to just under 1e9, so negative integers are covered too; x = 0.25 gives
    // -500000000.
    row.Write(static_cast<int64_t>((x - 0.5) * 2e9));
    row.Write(x);
    row.Write(regions[r % 5]);
    row.Write(static_cast<double>(static_cast<long>((0.5 - x) * 1e9)) / 1e4);
    row.Close();
  }
  // Read before Close, so finishing the package is not counted. With 1,000 rows or fewer the first
  // sample was never taken, so the result is 0.
  if (news != nullptr) *news = rows > kWarmRows ? g_news.load(std::memory_order_relaxed) - news_at_warm : 0;
  wb.Close();
  // The size is taken after Close, which may still write to the sink.
  return file ? file->bytes_ : sink->end_;
}

void WriteRows(benchmark::State& state, XlsxWriterOptions options, bool to_file = false) {
  const long rows = Rows();
  // The process id keeps simultaneous runs from writing to the same file.
  const std::string path = bench::TmpDir() + "/tabulo_bench_xlsx_" + std::to_string(getpid()) + ".xlsx";
  int64_t bytes = 0;
  int64_t news = 0;
  for (auto _ : state) bytes = WriteRowsOnce(options, rows, &news, to_file ? &path : nullptr);
  if (to_file) std::remove(path.c_str());
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
  state.counters["output_MB"] = static_cast<double>(bytes) / 1e6;
  // Ten cells per row: 1,000,000 rows leave 9,990,000 counted cells, so 49,950 calls would give
  // 0.005. The guard avoids dividing by zero or a negative count.
  state.counters["allocs_per_cell"] =
      rows > kWarmRows ? static_cast<double>(news) / (10.0 * static_cast<double>(rows - kWarmRows)) : 0;
}

void BM_XlsxWriteFastest(benchmark::State& state) { WriteRows(state, {}); }
BENCHMARK(BM_XlsxWriteFastest)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(bench::WithExtremes);

void BM_XlsxWriteFastestToFile(benchmark::State& state) { WriteRows(state, {}, true); }
BENCHMARK(BM_XlsxWriteFastestToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(bench::WithExtremes);

void BM_XlsxWriteOptimalPrefetchToFile(benchmark::State& state) {
  XlsxWriterOptions o;
  o.Compression = CompressionLevel::kOptimal;
  o.PrefetchWrite = true;
  WriteRows(state, o, true);
}
BENCHMARK(BM_XlsxWriteOptimalPrefetchToFile)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(bench::WithExtremes);

void BM_XlsxWriteOptimalPrefetch(benchmark::State& state) {
  XlsxWriterOptions o;
  o.Compression = CompressionLevel::kOptimal;
  o.PrefetchWrite = true;
  WriteRows(state, o);
}
BENCHMARK(BM_XlsxWriteOptimalPrefetch)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(bench::WithExtremes);

// Resident-set figures of this process from /proc/self/status, in KiB.
int64_t StatusKib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  // The colon makes the match cover the whole field name, not just a prefix of a longer one.
  const std::string key = std::string(field) + ":";
  while (std::getline(f, line)) {
    // atoll skips the padding and stops at the unit, so "VmRSS:  5120 kB" yields 5120.
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size());
  }
  return -1;
}

// A child process writes the rows at Fastest, shared strings off; it resets
// its peak to what it inherited (clear_refs 5), so the figure is not the
// parent's footprint (the 200 MB sheet of the encoder benchmarks).
void BM_XlsxWritePeakRss(benchmark::State& state) {
  const long rows = static_cast<long>(state.range(0));
  for (auto _ : state) {
    int64_t got[2];
    struct rusage usage {};
    const bool ok = bench::RunInChild(
        [rows](int64_t(&out)[2]) {
          {
            // The inner scope closes the stream, which flushes the buffered "5" to the kernel
            // before the baseline is read.
            std::ofstream reset("/proc/self/clear_refs");
            reset << "5";
          }
          // Baseline for growth_MB: memory already resident before the first row is written.
          out[0] = StatusKib("VmRSS");
          WriteRowsOnce({}, rows, nullptr);
          out[1] = StatusKib("VmHWM");
        },
        got, usage);
    if (!ok || got[1] < 0) {
      state.SkipWithError("child write failed");
      return;
    }
    // KiB to decimal megabytes: 51200 KiB is 52.43 MB.
    state.counters["peak_rss_MB"] = static_cast<double>(got[1]) * 1024.0 / 1e6;
    state.counters["growth_MB"] = static_cast<double>(got[1] - got[0]) * 1024.0 / 1e6;
  }
}
BENCHMARK(BM_XlsxWritePeakRss)->Arg(25000)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

#if defined(TABULO_HAVE_LIBXLSXWRITER)
// The peer of ../shared/peers/write_lxw.c, in this program: the same rows
// into a file in the temp folder, constant_memory on.
void BM_LibxlsxwriterConstantMemory(benchmark::State& state) {
  const long rows = Rows();
  const std::string path = bench::TmpDir() + "/tabulo_bench_lxw_" + std::to_string(getpid()) + ".xlsx";
  int64_t bytes = 0;
  for (auto _ : state) {
    lxw_workbook_options opt = {};
    // In this mode a row is flushed once a later one starts, so rows must be written in ascending
    // order.
    opt.constant_memory = LXW_TRUE;
    lxw_workbook* wb = workbook_new_opt(path.c_str(), &opt);
    lxw_worksheet* ws = workbook_add_worksheet(wb, "data");
    lxw_format* datefmt = workbook_add_format(wb);
    format_set_num_format(datefmt, "yyyy-mm-dd");
    const char* hdr[] = {"id", "price", "cat", "name", "date", "flag", "big", "ratio", "region", "delta"};
    const char* regions[] = {"north", "south", "east", "west", "centre"};
    char cat[32], name[48];
    // The header takes row 0, so data row r lands at index r.
    for (int c = 0; c < 10; c++) worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), hdr[c], nullptr);
    uint64_t s = 88172645463325252ull;
    for (long r = 1; r <= rows; r++) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      const double x = static_cast<double>(s >> 11) * (1.0 / 9007199254740992.0);
      const auto row = static_cast<lxw_row_t>(r);
      worksheet_write_number(ws, row, 0, static_cast<double>(r), nullptr);
      worksheet_write_number(ws, row, 1, static_cast<double>(static_cast<long>(x * 100000)) / 100.0, nullptr);
      std::snprintf(cat, sizeof cat, "category %ld", r % 50);
      worksheet_write_string(ws, row, 2, cat, nullptr);
      std::snprintf(name, sizeof name, "item-%ld-%ld", r, static_cast<long>(x * 1e6));
      worksheet_write_string(ws, row, 3, name, nullptr);
      // The date format is passed with each cell here, not set on the column.
      worksheet_write_number(ws, row, 4, 43831.0 + static_cast<double>(r % 3000), datefmt);
      worksheet_write_boolean(ws, row, 5, x < 0.5, nullptr);
      worksheet_write_number(ws, row, 6, static_cast<double>(static_cast<long>((x - 0.5) * 2e9)), nullptr);
      worksheet_write_number(ws, row, 7, x, nullptr);
      worksheet_write_string(ws, row, 8, regions[r % 5], nullptr);
      worksheet_write_number(ws, row, 9, static_cast<double>(static_cast<long>((0.5 - x) * 1e9)) / 1e4, nullptr);
    }
    // Closing is what assembles the file, so errors surface here and the size is read only
    // afterwards.
    if (workbook_close(wb) != LXW_NO_ERROR) {
      state.SkipWithError("libxlsxwriter failed");
      break;
    }
    bytes = bench::SizeOf(path);
  }
  std::remove(path.c_str());
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
  state.counters["output_MB"] = static_cast<double>(bytes) / 1e6;
}
BENCHMARK(BM_LibxlsxwriterConstantMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Apply(bench::WithExtremes);
#endif

}  // namespace

BENCHMARK_MAIN();
