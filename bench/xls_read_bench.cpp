// Reading every cell of a large XLS sheet through tb_rows_next_view, with
// the workbook opened from its file (chunked positional reads of the sector
// chain) and from memory (views into the compound file). The file is named
// by TABULO_BENCH_XLS (bench/gen_xls.py writes one); without it the
// benchmarks are skipped.
//
// XlsFreshProcess times what a program that reads one workbook and exits
// pays: each run is a new process (this program again, started with
// TABULO_BENCH_XLS_CHILD set), so no pooled array, heap page or warm cache
// line of an earlier run helps it, and the open is inside the time. xlrd
// (python3-xlrd) reads the same file in its own new process, timed from
// its open_workbook to its last cell. The three contenders take turns, and
// each keeps its fastest of TABULO_BENCH_XLS_ROUNDS runs (5 by default).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tabulo/tabulo.h"

namespace {

const char* Path() { return std::getenv("TABULO_BENCH_XLS"); }

std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::vector<uint8_t>& Bytes() {
  static const std::vector<uint8_t> bytes = Path() != nullptr ? ReadFile(Path()) : std::vector<uint8_t>();
  return bytes;
}

struct Counts {
  int64_t rows = 0;
  int64_t cells = 0;
};

// Opens the workbook from its file or from `bytes`, views every cell of the
// first sheet and closes it; false when the open fails. `opened` (when
// given) is called once the open has returned.
template <typename Opened>
bool ReadOnce(bool from_file, const std::vector<uint8_t>& bytes, Counts& counts, Opened&& opened) {
  uint64_t wb = 0;
  const int32_t rc = from_file ? tb_open_file(Path(), static_cast<int32_t>(std::strlen(Path())), TB_FORMAT_XLS, nullptr, &wb)
                               : tb_open_memory(bytes.data(), static_cast<int32_t>(bytes.size()), TB_FORMAT_XLS, nullptr, &wb);
  if (rc != TB_OK) return false;
  opened();
  uint64_t cursor = 0;
  tb_rows_open(wb, 0, &cursor);
  NativeRow row{};
  uint64_t sum = 0;
  counts = {};
  while (tb_rows_next_view(cursor, &row) == TB_OK) {
    ++counts.rows;
    for (int32_t i = 0; i < row.cell_count; ++i) {
      sum += static_cast<uint64_t>(row.cells[i].text_len) + static_cast<uint8_t>(row.cells[i].text[0]);
      ++counts.cells;
    }
  }
  benchmark::DoNotOptimize(sum);
  tb_rows_close(cursor);
  tb_close(wb);
  return true;
}

void ReadAll(benchmark::State& state, bool from_file) {
  if (Bytes().empty()) {
    state.SkipWithError("set TABULO_BENCH_XLS to a large .xls file");
    return;
  }
  Counts counts;
  for (auto _ : state) {
    if (!ReadOnce(from_file, Bytes(), counts, [] {})) {
      state.SkipWithError("open failed");
      return;
    }
  }
  state.counters["rows"] = static_cast<double>(counts.rows);
  state.counters["cells"] = static_cast<double>(counts.cells);
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(counts.rows), benchmark::Counter::kIsIterationInvariantRate);
}

void XlsFile(benchmark::State& state) { ReadAll(state, true); }
void XlsMemory(benchmark::State& state) { ReadAll(state, false); }

// The child's side: one read, timed from before the open to after the
// close, and the open alone. A workbook read from memory is in memory
// before the clock starts.
int ChildRead(const char* mode) {
  const bool from_file = std::strcmp(mode, "file") == 0;
  const std::vector<uint8_t> bytes = from_file ? std::vector<uint8_t>() : ReadFile(Path());
  Counts counts;
  const auto t0 = std::chrono::steady_clock::now();
  auto t_open = t0;
  const bool ok = ReadOnce(from_file, bytes, counts, [&] { t_open = std::chrono::steady_clock::now(); });
  const std::chrono::duration<double> t = std::chrono::steady_clock::now() - t0;
  if (!ok) return 1;
  const std::chrono::duration<double> open = t_open - t0;
  std::printf("FIGURE secs=%.6f cells=%lld open=%.6f\n", t.count(), static_cast<long long>(counts.cells), open.count());
  return 0;
}

// What a child prints on its "FIGURE secs=... cells=..." line (xlrd's has
// no open time); secs -1 when it fails or prints none.
struct Figure {
  double secs = -1;
  long long cells = -1;
  double open = -1;
};

Figure RunChild(const std::string& command) {
  Figure f;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return f;
  char line[512];
  while (std::fgets(line, sizeof line, p) != nullptr) {
    Figure got;
    if (std::sscanf(line, "FIGURE secs=%lf cells=%lld open=%lf", &got.secs, &got.cells, &got.open) >= 2) f = got;
  }
  if (pclose(p) != 0) f = {};
  return f;
}

std::string SelfPath() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// xlrd as read_xlrd.py in the peers' folder does it: every value of the
// first sheet, counting the cells that are not empty.
constexpr const char* kXlrd =
    "import sys, time, xlrd\n"
    "t0 = time.perf_counter()\n"
    "sh = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
    "cells = 0\n"
    "for r in range(sh.nrows):\n"
    "    for v in sh.row_values(r):\n"
    "        if v != '':\n"
    "            cells += 1\n"
    "print('FIGURE secs=%.6f cells=%d' % (time.perf_counter() - t0, cells))\n";

void XlsFreshProcess(benchmark::State& state) {
  if (Path() == nullptr) {
    state.SkipWithError("set TABULO_BENCH_XLS to a large .xls file");
    return;
  }
  const char* rounds_env = std::getenv("TABULO_BENCH_XLS_ROUNDS");
  const int rounds = std::max(1, rounds_env != nullptr ? std::atoi(rounds_env) : 5);
  const std::string self = SelfPath();
  const std::string file = std::string("'") + Path() + "'";
  const std::string ours = "TABULO_BENCH_XLS=" + file + " TABULO_BENCH_XLS_CHILD=";
  const std::string xlrd = std::string("/usr/bin/python3 -c \"") + kXlrd + "\" " + file;
  const bool have_xlrd = std::system("/usr/bin/python3 -c 'import xlrd' >/dev/null 2>&1") == 0;
  for (auto _ : state) {
    double best_file = 1e30;
    double best_memory = 1e30;
    double best_xlrd = 1e30;
    double best_file_open = 1e30;
    double best_memory_open = 1e30;
    long long cells = -1;
    for (int i = 0; i < rounds; ++i) {
      const Figure f = RunChild(ours + "file '" + self + "'");
      const Figure m = RunChild(ours + "memory '" + self + "'");
      if (f.secs < 0 || m.secs < 0 || f.cells != m.cells) {
        state.SkipWithError("a child read failed");
        return;
      }
      cells = f.cells;
      best_file = std::min(best_file, f.secs);
      best_memory = std::min(best_memory, m.secs);
      best_file_open = std::min(best_file_open, f.open);
      best_memory_open = std::min(best_memory_open, m.open);
      if (!have_xlrd) continue;
      const Figure x = RunChild(xlrd);
      if (x.secs < 0 || x.cells != cells) {
        state.SkipWithError("xlrd failed or counted other cells");
        return;
      }
      best_xlrd = std::min(best_xlrd, x.secs);
    }
    state.SetIterationTime(best_file);
    state.counters["cells"] = static_cast<double>(cells);
    state.counters["ours_file_ms"] = best_file * 1e3;
    state.counters["ours_memory_ms"] = best_memory * 1e3;
    state.counters["ours_file_open_ms"] = best_file_open * 1e3;
    state.counters["ours_memory_open_ms"] = best_memory_open * 1e3;
    state.counters["file_over_memory"] = best_file / best_memory;
    if (have_xlrd) {
      state.counters["xlrd_ms"] = best_xlrd * 1e3;
      state.counters["xlrd_over_file"] = best_xlrd / best_file;
      state.counters["xlrd_over_memory"] = best_xlrd / best_memory;
    }
  }
}

}  // namespace

BENCHMARK(XlsFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(XlsMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(XlsFreshProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

int main(int argc, char** argv) {
  if (const char* mode = std::getenv("TABULO_BENCH_XLS_CHILD")) return ChildRead(mode);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
