// Opening a small workbook package from memory with the format detected:
// the ZIP index, finding the workbook part, and reading the sheet list,
// styles and tables (and for XLSB the shared strings), which every open pays
// before its first row. The packages are test fixtures written by openpyxl
// and the npm `xlsx` package.
//
//   build/bench/open_package_bench --benchmark_repetitions=9
//   (TABULO_DATA_DIR=<tree>/tests/data for a build outside the tree)
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "core/reader/excel.h"

namespace tabulo::bench {
namespace {

// The fixtures of the source tree: $TABULO_DATA_DIR, else tests/data of the
// tree whose build/bench/ holds this program.
std::string DataDir() {
  if (const char* dir = std::getenv("TABULO_DATA_DIR"); dir != nullptr && *dir != '\0') return dir;
  std::string exe(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  exe.resize(n > 0 ? static_cast<size_t>(n) : 0);
  for (int up = 0; up < 3 && !exe.empty(); ++up) exe.resize(exe.rfind('/'));
  return exe + "/tests/data";
}

std::vector<uint8_t> Fixture(const std::string& name) {
  std::ifstream in(DataDir() + "/" + name, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.empty()) throw std::runtime_error("missing fixture " + name);
  return bytes;
}

void OpenDetected(benchmark::State& state, const std::string& name) {
  const std::vector<uint8_t> bytes = Fixture(name);
  int64_t sheets = 0;
  for (auto _ : state) {
    Excel::WorkbookPtr wb = Excel::OpenMemory(bytes, nullptr, ExcelFileFormat::kUnknown);
    sheets += wb->SheetCount();
    wb->Dispose();
  }
  benchmark::DoNotOptimize(sheets);
  state.SetItemsProcessed(state.iterations());
}

void Register() {
  for (const char* name : {"xlsx/openpyxl_basic.xlsx", "xlsx/xlsxwriter_sst.xlsx", "xlsb/npm_sst.xlsb"}) {
    benchmark::RegisterBenchmark((std::string("OpenDetected/") + name).c_str(),
                                 [name](benchmark::State& state) { OpenDetected(state, name); })
        ->Unit(benchmark::kMicrosecond)
        ->Apply(WithExtremes);
  }
}

}  // namespace
}  // namespace tabulo::bench

int main(int argc, char** argv) {
  tabulo::bench::Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
