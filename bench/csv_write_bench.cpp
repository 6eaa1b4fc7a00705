// CsvWriter throughput: ROWS (default 1,000,000) x 10 typed columns, the same
// value mix as /work/shared/peers/write_csv_py.py (Python's csv.writer), to a
// sink that counts and drops the bytes. Reports rows/s; the figure to set
// against Python's is rows_per_second. TABULO_BENCH_CSV_ROWS changes the row
// count.
#include <benchmark/benchmark.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "bench/bench_common.h"
#include "core/writer/biff_buffer.h"
#include "core/writer/csv/csv_writer.h"

namespace {

using namespace tabulo;

// Times a typed CSV writer on generated rows, leaving out disk cost by sending the output to a
// stream that only adds up lengths. Each iteration builds a new sink and writer, writes a header
// and then the data rows, and closes the writer before reading the byte total. The generator
// restarts from the same seed, so iterations write identical values.
class CountingSink final : public Stream {
 public:
  bool CanRead() const override { return false; }
  bool CanSeek() const override { return false; }
  bool CanWrite() const override { return true; }
  size_t Read(std::span<uint8_t>) override { return 0; }
  void Write(std::span<const uint8_t> src) override {
    bytes += src.size();
    benchmark::DoNotOptimize(src.data());
  }
  uint64_t bytes = 0;
};

// Only an unset variable gives the default; text that atoll cannot parse gives 0, which leaves
// just the header row.
int64_t Rows() {
  const char* v = std::getenv("TABULO_BENCH_CSV_ROWS");
  return v != nullptr ? std::atoll(v) : 1000000;
}

void BM_CsvWriterTypedRows(benchmark::State& state) {
  const int64_t rows = Rows();
  // Built before the timed loop so that making these strings is not measured.
  std::string categories[50];
  for (int i = 0; i < 50; ++i) categories[i] = "category " + std::to_string(i);
  const char* regions[] = {"north", "south", "east", "west", "centre"};
  const int32_t base_day = 737424;  // 2020-01-01 as days since 0001-01-01
  uint64_t total_bytes = 0;
  int64_t pool_growth = 0;
  for (auto _ : state) {
    auto sink = std::make_shared<CountingSink>();
    auto writer = CsvWriter::Create(sink, false);
    {
      CsvRowWriter& h = writer->StartRow();
      for (const char* name : {"id", "price", "cat", "name", "date", "flag", "big", "ratio", "region", "delta"}) {
        h.Write(name);
      }
      h.Close();
    }
    uint64_t rng = 1;
    char name[48];
    int64_t outstanding = 0;
    for (int64_t r = 1; r <= rows; ++r) {
      // Sampled before row 1,000 is written, so buffers rented during warm-up stay out of the
      // growth figure.
      if (r == 1000) outstanding = BiffBuffer::Pool().OutstandingBytes();
      rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
      // The top 53 bits scaled by 2^-53 give a double in [0, 1).
      const double x = static_cast<double>(rng >> 11) * 0x1.0p-53;
      CsvRowWriter& w = writer->StartRow();
      w.Write(r);
      // Rounds to two decimals: x = 0.123456 gives 12346.1, cut to 12346, then 123.46.
      w.Write(static_cast<double>(static_cast<int64_t>(x * 100000 + 0.5)) / 100);
      w.Write(std::string_view(categories[r % 50]));
      std::memcpy(name, "item-", 5);
      // Row 1000 starts as "item-1000", with len 9; the dash and at most six digits follow, well
      // within 48 bytes.
      size_t len = static_cast<size_t>(std::to_chars(name + 5, name + 30, r).ptr - name);
      name[len++] = '-';
      len = static_cast<size_t>(std::to_chars(name + len, name + sizeof name, static_cast<int64_t>(x * 1e6)).ptr - name);
      w.Write(std::string_view(name, len));
      w.Write(DateValue{base_day + static_cast<int32_t>(r % 3000)});
      w.Write(x < 0.5);
      // Covers both signs: x = 0.25 gives -500000000.
      w.Write(static_cast<int64_t>((x - 0.5) * 2e9));
      w.Write(x);
      w.Write(regions[r % 5]);
      w.Write(static_cast<double>(static_cast<int64_t>((0.5 - x) * 1e9)) / 10000);
      w.Close();
    }
    // Read while the writer is still open, so buffers it holds are counted.
    pool_growth = BiffBuffer::Pool().OutstandingBytes() - outstanding;
    writer->Close();
    total_bytes = sink->bytes;
  }
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["output_MB"] = static_cast<double>(total_bytes) / 1e6;
  // Buffer bytes rented after row 1,000 (0: no growth once warm).
  state.counters["warm_pool_growth"] = static_cast<double>(pool_growth);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes));
}
BENCHMARK(BM_CsvWriterTypedRows)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->Apply(bench::WithExtremes);

}  // namespace

BENCHMARK_MAIN();
