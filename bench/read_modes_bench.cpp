// XLSX and XLSB reads through every way in: the package opened from its file
// or from memory (the file read whole beforehand, outside the timing), and
// the sheet part decompressed on the reading thread or ahead by the
// background producer. Each repetition opens the workbook, reads every cell
// of the first sheet (its text length and first byte) and disposes it, so
// the opening, the shared-string load and the disposal are timed too.
// items/s = cells/s.
//
// Inputs are real packages (bench/gen_xlsx.py, bench/gen_xlsb.js):
// TABULO_READ_MODES_FILES holds their paths separated by ':'; a path ending
// in .xlsb is read by the XLSB reader, any other by the XLSX reader.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_common.h"
#include "core/io/byte_source.h"
#include "core/reader/options.h"
#include "core/reader/xlsb/xlsb_workbook.h"
#include "core/reader/xlsx/xlsx_workbook.h"
#include "core/zip/zip_index.h"

namespace tabulo {
namespace {

struct Input {
  std::string path;
  std::shared_ptr<std::vector<uint8_t>> bytes;  // the whole file, for the memory reads
};

std::vector<Input>& Inputs() {
  static std::vector<Input> inputs;
  return inputs;
}

template <typename TWorkbook>
void ReadMode(benchmark::State& state, const Input* input, bool memory, bool prefetch) {
  const TabuloOptions options = TabuloOptions::Default().WithPrefetchDecompression(prefetch);
  int64_t cells = 0;
  uint64_t checksum = 0;
  for (auto _ : state) {
    auto workbook = memory ? TWorkbook::OpenMemory(*input->bytes, input->bytes, options)
                           : TWorkbook::Open(ZipIndex::Open(FileByteSource::Open(input->path), options),
                                             options);
    auto rows = workbook->OpenRows(0);
    while (rows->Advance()) {
      const Row& row = rows->Current();
      checksum += bench::TouchCells(row);
      cells += static_cast<int64_t>(row.Cells.size());
    }
    rows.reset();
    workbook->Dispose();
  }
  benchmark::DoNotOptimize(checksum);
  state.SetItemsProcessed(cells);
}

std::string LabelOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace
}  // namespace tabulo

int main(int argc, char** argv) {
  const char* list = std::getenv("TABULO_READ_MODES_FILES");
  if (list == nullptr || *list == 0) {
    std::fprintf(stderr, "Set TABULO_READ_MODES_FILES to ':'-separated XLSX and XLSB paths.\n");
    return 2;
  }
  const std::string all(list);
  for (size_t at = 0; at <= all.size();) {
    size_t colon = all.find(':', at);
    if (colon == std::string::npos) colon = all.size();
    if (colon > at) {
      tabulo::Input input;
      input.path = all.substr(at, colon - at);
      auto source = tabulo::FileByteSource::Open(input.path);
      input.bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(source->Length()));
      source->ReadExactly(0, *input.bytes);
      source->Dispose();
      tabulo::Inputs().push_back(std::move(input));
    }
    at = colon + 1;
  }
  for (const tabulo::Input& input : tabulo::Inputs()) {
    const bool xlsb = input.path.size() > 5 && input.path.substr(input.path.size() - 5) == ".xlsb";
    for (const bool memory : {false, true}) {
      for (const bool prefetch : {false, true}) {
        const std::string name = "ReadMode/" + tabulo::LabelOf(input.path) + (memory ? "/memory" : "/file") +
                                 (prefetch ? "/prefetch" : "/noprefetch");
        auto* run = xlsb ? benchmark::RegisterBenchmark(name.c_str(), tabulo::ReadMode<tabulo::XlsbWorkbook>,
                                                        &input, memory, prefetch)
                         : benchmark::RegisterBenchmark(name.c_str(), tabulo::ReadMode<tabulo::XlsxWorkbook>,
                                                        &input, memory, prefetch);
        run->Unit(benchmark::kMillisecond)->UseRealTime();
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
