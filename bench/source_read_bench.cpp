// Reading every cell of a sheet through the C exports, by the ways a host
// meets the loads of a source: tb_open_file, and tb_open_source over a
// memory-backed read_at with the block cache at its default block size and
// at 4 KiB blocks (a load every 4 KiB, so what each load costs shows), each
// with the sheet decompressed on the reading thread and ahead on a worker
// (prefetch_decompression). One thread reads. items/s = cells/s.
//
// The workbooks' paths are in TABULO_SOURCE_READ_FILES, separated by ':'
// (XLSX or XLSB, detected). With TABULO_SOURCE_READ_MAKE=DIR the program
// first writes DIR/source_read.xlsx and DIR/source_read.xlsb, 300,000 rows of
// an integer, four doubles, a date and four short texts, with the library's
// writer, and reads those. Compare two builds by running each side in turn
// on the same files and taking each side's fastest.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tabulo/tabulo.h"

namespace {

struct Input {
  std::string path;
  std::vector<uint8_t> bytes;
};

std::vector<Input>& Inputs() {
  static std::vector<Input> inputs;
  return inputs;
}

bool Write(const std::string& path, int32_t format, int rows) {
  uint64_t w = 0;
  if (tb_open_write_handle(path.data(), static_cast<int32_t>(path.size()), format, nullptr, &w) != TB_OK) return false;
  static const char* const kTexts[] = {"alpha", "beta", "gamma", "delta", "epsilon"};
  uint64_t state = 0x9E3779B97F4A7C15ull;
  int32_t status = tb_start_sheet(w, "data", 4);
  for (int r = 0; r < rows && status == TB_OK; ++r) {
    status |= tb_start_row(w) | tb_write_int64(w, r);
    for (int k = 0; k < 4; ++k) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      status |= tb_write_float64(w, static_cast<double>(state >> 11) / 9007199254740992.0 * 1000.0);
    }
    status |= tb_write_date(w, 40000 + r % 3000);
    for (int k = 0; k < 4; ++k) {
      const char* t = kTexts[(r + k) % 5];
      status |= tb_write_string(w, t, static_cast<int32_t>(std::strlen(t)));
    }
    status |= tb_end_row(w);
  }
  status |= tb_end_sheet(w);
  return (status | tb_close_write_handle(w)) == TB_OK;
}

int64_t ReadAt(void* user, int64_t offset, uint8_t* buf, int64_t count) {
  const auto* bytes = static_cast<const std::vector<uint8_t>*>(user);
  std::memcpy(buf, bytes->data() + offset, static_cast<size_t>(count));
  return count;
}

// 0: tb_open_file; otherwise tb_open_source with this block size (-1: the
// default).
void Read(benchmark::State& state, const Input* input, int32_t block_bytes, bool prefetch) {
  tb_open_options options{};
  options.struct_size = sizeof(options);
  options.prefetch_decompression = prefetch ? TB_OPT_TRUE : TB_OPT_FALSE;
  if (block_bytes > 0) options.source_cache_block_bytes = block_bytes;
  tb_source source{};
  source.struct_size = sizeof(source);
  source.user = const_cast<std::vector<uint8_t>*>(&input->bytes);
  source.length = static_cast<int64_t>(input->bytes.size());
  source.read_at = ReadAt;
  int64_t cells = 0;
  for (auto _ : state) {
    uint64_t wb = 0;
    const int32_t opened =
        block_bytes == 0 ? tb_open_file(input->path.data(), static_cast<int32_t>(input->path.size()),
                                        TB_FORMAT_AUTO, &options, &wb)
                         : tb_open_source(&source, TB_FORMAT_AUTO, &options, &wb);
    uint64_t cur = 0;
    if (opened != TB_OK || tb_rows_open(wb, 0, &cur) != TB_OK) {
      state.SkipWithError("open failed");
      return;
    }
    NativeRow row;
    uint64_t sum = 0;
    while (tb_rows_next_view(cur, &row) == TB_OK) {
      for (int32_t i = 0; i < row.cell_count; ++i) {
        const tb_cell_view& c = row.cells[i];
        sum += static_cast<uint32_t>(c.text_len);
        if (c.text_len > 0) sum += static_cast<uint8_t>(c.text[0]);
      }
      cells += row.cell_count;
    }
    benchmark::DoNotOptimize(sum);
    tb_rows_close(cur);
    tb_close(wb);
  }
  state.SetItemsProcessed(cells);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> paths;
  if (const char* dir = std::getenv("TABULO_SOURCE_READ_MAKE"); dir != nullptr && *dir != 0) {
    for (const auto& [name, format] : {std::pair{"source_read.xlsx", TB_FORMAT_XLSX}, {"source_read.xlsb", TB_FORMAT_XLSB}}) {
      const std::string path = std::string(dir) + "/" + name;
      if (!Write(path, format, 300000)) {
        std::fprintf(stderr, "could not write %s\n", path.c_str());
        return 1;
      }
      paths.push_back(path);
    }
  } else if (const char* list = std::getenv("TABULO_SOURCE_READ_FILES")) {
    std::string all(list);
    for (size_t start = 0; start <= all.size();) {
      const size_t end = std::min(all.find(':', start), all.size());
      if (end > start) paths.push_back(all.substr(start, end - start));
      start = end + 1;
    }
  }
  if (paths.empty()) {
    std::fprintf(stderr, "set TABULO_SOURCE_READ_FILES or TABULO_SOURCE_READ_MAKE\n");
    return 1;
  }
  for (const std::string& path : paths) {
    std::ifstream in(path, std::ios::binary);
    Inputs().push_back({path, std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {})});
  }
  for (const Input& input : Inputs()) {
    const std::string base = input.path.substr(input.path.find_last_of('/') + 1);
    for (const bool prefetch : {false, true}) {
      for (const auto& [label, block] : {std::pair{"file", 0}, {"source", -1}, {"source_4k", 4096}}) {
        const std::string name = base + "/" + label + (prefetch ? "/prefetch" : "/inline");
        benchmark::RegisterBenchmark(name.c_str(), Read, &input, block, prefetch)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
