// Reading every cell of a large XLS sheet through tb_rows_next_view, with
// the workbook opened from its file (chunked positional reads of the sector
// chain) and from memory (views into the compound file). The file is named
// by TABULO_BENCH_XLS (bench/gen_xls.py writes one); without it the
// benchmarks are skipped.
//
// XlsFreshProcess times what a program that reads one workbook and exits
// pays: each run spawns and execs xls_fresh_read (built beside this
// program, on libtabulo.so), a new process that inherits no mapped or
// touched page, pooled array or warm cache line of this one, and the open is
// inside the time. xlrd (python3-xlrd) reads the same file in its own new
// process, timed from its open_workbook to its last cell value.
// TABULO_BENCH_XLS_BASELINE names another build's xls_fresh_read (the tree
// before a change) to run in the same turns. The contenders take turns, and
// each keeps its fastest of TABULO_BENCH_XLS_ROUNDS runs (5 by default).
#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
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
// first sheet and closes it; false when the open fails.
bool ReadOnce(bool from_file, const std::vector<uint8_t>& bytes, Counts& counts) {
  uint64_t wb = 0;
  const int32_t rc = from_file ? tb_open_file(Path(), static_cast<int32_t>(std::strlen(Path())), TB_FORMAT_XLS, nullptr, &wb)
                               : tb_open_memory(bytes.data(), static_cast<int32_t>(bytes.size()), TB_FORMAT_XLS, nullptr, &wb);
  if (rc != TB_OK) return false;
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
    if (!ReadOnce(from_file, Bytes(), counts)) {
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

// What a reader prints on its "FIGURE" line; secs -1 when it fails or
// prints none. xlrd's line has no open time.
struct Figure {
  double secs = -1;
  long long cells = -1;
  double open = -1;
  double cpu = -1;
};

// Runs `argv` as a new program (spawned and exec'd: nothing of this warm
// process is inherited) and reads its FIGURE line, in nanoseconds from
// xls_fresh_read or in seconds from the xlrd script.
Figure Spawn(const std::vector<std::string>& args) {
  Figure f;
  int fds[2];
  if (pipe(fds) != 0) return f;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return f;
  }
  std::string out;
  char buf[512];
  ssize_t n = 0;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return f;
  const size_t at = out.rfind("FIGURE ");
  if (at == std::string::npos) return f;
  long long ns = 0;
  long long open_ns = 0;
  long long cpu_ns = 0;
  Figure got;
  if (std::sscanf(out.c_str() + at, "FIGURE ns=%lld cells=%lld open_ns=%lld cpu_ns=%lld", &ns, &got.cells, &open_ns,
                  &cpu_ns) == 4) {
    got.secs = static_cast<double>(ns) * 1e-9;
    got.open = static_cast<double>(open_ns) * 1e-9;
    got.cpu = static_cast<double>(cpu_ns) * 1e-9;
    return got;
  }
  if (std::sscanf(out.c_str() + at, "FIGURE secs=%lf cells=%lld cpu=%lf", &got.secs, &got.cells, &got.cpu) == 3) {
    return got;
  }
  return f;
}

std::string SelfDir() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  const std::string self = n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  const size_t slash = self.rfind('/');
  return slash == std::string::npos ? std::string(".") : self.substr(0, slash);
}

// xlrd as read_xlrd.py in the peers' folder does it: every value of the
// first sheet, counting the cells that are not empty.
constexpr const char* kXlrd =
    "import sys, time, xlrd\n"
    "c0 = time.process_time()\n"
    "t0 = time.perf_counter()\n"
    "sh = xlrd.open_workbook(sys.argv[1]).sheet_by_index(0)\n"
    "cells = 0\n"
    "for r in range(sh.nrows):\n"
    "    for v in sh.row_values(r):\n"
    "        if v != '':\n"
    "            cells += 1\n"
    "print('FIGURE secs=%.6f cells=%d cpu=%.6f' % (time.perf_counter() - t0, cells, time.process_time() - c0))\n";

// The fastest of `rounds` runs of each contender, which take turns so that a
// noisy stretch of the machine hits them alike.
struct Contender {
  std::string name;
  std::vector<std::string> args;
  double best = 1e30;
  double best_open = 1e30;
  double best_cpu = 1e30;
};

void XlsFreshProcess(benchmark::State& state) {
  if (Path() == nullptr) {
    state.SkipWithError("set TABULO_BENCH_XLS to a large .xls file");
    return;
  }
  const char* rounds_env = std::getenv("TABULO_BENCH_XLS_ROUNDS");
  const int rounds = std::max(1, rounds_env != nullptr ? std::atoi(rounds_env) : 5);
  const std::string reader = SelfDir() + "/xls_fresh_read";
  std::vector<Contender> contenders{{"file", {reader, "file", Path()}}, {"memory", {reader, "memory", Path()}}};
  // Another build's reader (the tree before a change, say) runs in the same
  // turns, so that both sides meet the same noise.
  if (const char* other = std::getenv("TABULO_BENCH_XLS_BASELINE"); other != nullptr && *other != '\0') {
    contenders.push_back({"base_file", {other, "file", Path()}});
    contenders.push_back({"base_memory", {other, "memory", Path()}});
  }
  if (std::system("/usr/bin/python3 -c 'import xlrd' >/dev/null 2>&1") == 0) {
    contenders.push_back({"xlrd", {"/usr/bin/python3", "-c", kXlrd, Path()}});
  }
  for (auto _ : state) {
    long long cells = -1;
    for (int i = 0; i < rounds; ++i) {
      for (Contender& c : contenders) {
        const Figure f = Spawn(c.args);
        if (f.secs < 0 || (cells >= 0 && f.cells != cells)) {
          state.SkipWithError((c.name + " failed or counted other cells").c_str());
          return;
        }
        cells = f.cells;
        c.best = std::min(c.best, f.secs);
        if (f.open >= 0) c.best_open = std::min(c.best_open, f.open);
        c.best_cpu = std::min(c.best_cpu, f.cpu);
      }
    }
    state.SetIterationTime(contenders[0].best);
    state.counters["cells"] = static_cast<double>(cells);
    for (const Contender& c : contenders) {
      state.counters[c.name + "_ms"] = c.best * 1e3;
      if (c.best_open < 1e30) state.counters[c.name + "_open_ms"] = c.best_open * 1e3;
      state.counters[c.name + "_cpu_ms"] = c.best_cpu * 1e3;
    }
    const Contender& last = contenders.back();
    if (last.name == "xlrd") {
      for (const Contender& c : contenders) {
        if (&c == &last) continue;
        state.counters["xlrd_over_" + c.name] = last.best / c.best;
        state.counters["xlrd_over_" + c.name + "_cpu"] = last.best_cpu / c.best_cpu;
      }
    }
  }
}

}  // namespace

BENCHMARK(XlsFile)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(XlsMemory)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(XlsFreshProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
