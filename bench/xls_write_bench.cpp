// XLS writing to memory: 65,000 rows x 10 mixed columns (the value mix of
// bench/write_xlwt.py: id, price, category, unique name, date, flag, big
// integer, full-precision ratio, region, delta), reported as rows/s. Compare
// with `python3 bench/write_xlwt.py 65000` on the same machine.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "core/io/date_serial.h"
#include "core/io/stream.h"
#include "core/writer/xls/xls_workbook_writer.h"

namespace {

using namespace tabulo;

void WriteRows(int64_t rows, size_t* bytes) {
  auto out = std::make_shared<MemoryStream>();
  XlsWorkbookWriter wb(out, true);
  const int32_t date = wb.RegisterStyle({std::string("yyyy-mm-dd"), false, false});
  std::vector<std::string> cats;
  for (int i = 0; i < 50; ++i) cats.push_back("category " + std::to_string(i));
  const char* regions[] = {"north", "south", "east", "west", "centre"};
  std::mt19937_64 rnd(1);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  // 2020-01-01 as ticks.
  const int64_t base = (DateSerial::kEpochTicks) + int64_t{43831} * DateSerial::kTicksPerDay;
  auto& s = wb.AddSheet("data");
  s.SetColumnStyle(4, date);
  std::string name;
  for (int64_t r = 1; r <= rows; ++r) {
    const double x = u(rnd);
    auto& row = s.StartRow();
    row.Write(r);
    row.Write(std::round(x * 1000 * 100) / 100);
    row.Write(std::string_view(cats[static_cast<size_t>(r % 50)]));
    name = "item-";
    name += std::to_string(r);
    name += '-';
    name += std::to_string(static_cast<int64_t>(x * 1e6));
    row.Write(std::string_view(name));
    row.Write(DateTimeValue{base + (r % 3000) * DateSerial::kTicksPerDay});
    row.Write(x < 0.5);
    row.Write(static_cast<int64_t>((x - 0.5) * 2e9));
    row.Write(x);
    row.Write(regions[r % 5]);
    row.Write(std::round((0.5 - x) * 1e5 * 10000) / 10000);
    row.Close();
  }
  s.End();
  wb.Close();
  *bytes = out->Bytes().size();
}

void BM_XlsWrite65000x10(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) WriteRows(65000, &bytes);
  state.counters["rows_per_s"] = benchmark::Counter(65000.0, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_XlsWrite65000x10)->Unit(benchmark::kMillisecond)->Repetitions(5)->Apply(tabulo::bench::WithExtremes);

}  // namespace

BENCHMARK_MAIN();
