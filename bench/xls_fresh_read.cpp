// One read of an XLS workbook as a program that has just started pays for
// it: this process is new (xls_read_bench execs it for each run), linked
// to libtabulo.so, so no pooled array, heap page or warm cache line of an
// earlier read helps it.
//
// Usage: xls_fresh_read file|memory PATH
// Prints "FIGURE ns=N cells=C open_ns=O cpu_ns=P faults=F open_faults=G": N from before the open
// to the last cell of the first sheet, each cell viewed through
// tb_rows_next_view (the closes come after the clock stops, as xlrd's
// timing ends at its last value); O the open alone; P the processor time
// of N, which a machine busy with other work inflates less than N; then the
// page faults taken in N and in O. A workbook read from memory is read into
// memory, every page touched, before the clock starts.
#include <sys/resource.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tabulo/tabulo.h"

namespace {

// Page faults of this process so far (minor ones: first touches).
int64_t Faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

int64_t NowNs(clockid_t clock = CLOCK_MONOTONIC) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool ReadFile(const char* path, std::vector<uint8_t>& out) {
  FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  uint8_t buf[65536];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "file") != 0 && std::strcmp(argv[1], "memory") != 0)) {
    std::fprintf(stderr, "usage: xls_fresh_read file|memory PATH\n");
    return 2;
  }
  const bool from_file = std::strcmp(argv[1], "file") == 0;
  const char* path = argv[2];
  std::vector<uint8_t> bytes;
  if (!from_file && !ReadFile(path, bytes)) {
    std::fprintf(stderr, "cannot read %s\n", path);
    return 1;
  }
  const int64_t faults0 = Faults();
  const int64_t cpu0 = NowNs(CLOCK_PROCESS_CPUTIME_ID);
  const int64_t t0 = NowNs();
  uint64_t wb = 0;
  const int32_t rc =
      from_file ? tb_open_file(path, static_cast<int32_t>(std::strlen(path)), TB_FORMAT_XLS, nullptr, &wb)
                : tb_open_memory(bytes.data(), static_cast<int32_t>(bytes.size()), TB_FORMAT_XLS, nullptr, &wb);
  const int64_t t_open = NowNs();
  const int64_t faults_open = Faults();
  uint64_t cursor = 0;
  if (rc != TB_OK || tb_rows_open(wb, 0, &cursor) != TB_OK) {
    int32_t n = 0;
    const char* message = tb_last_error_ptr(&n);
    std::fprintf(stderr, "open failed: %.*s\n", static_cast<int>(n), message != nullptr ? message : "");
    return 1;
  }
  NativeRow row{};
  uint64_t sum = 0;
  int64_t cells = 0;
  int32_t step = 0;
  while ((step = tb_rows_next_view(cursor, &row)) == TB_OK) {
    for (int32_t i = 0; i < row.cell_count; ++i) {
      // The text's length and first byte, so that no cell's text is skipped.
      sum += static_cast<uint64_t>(row.cells[i].text_len) + static_cast<uint8_t>(row.cells[i].text[0]);
      ++cells;
    }
  }
  const int64_t t_end = NowNs();
  const int64_t cpu_end = NowNs(CLOCK_PROCESS_CPUTIME_ID);
  const int64_t faults_end = Faults();
  tb_rows_close(cursor);
  tb_close(wb);
  if (step != -1) return 1;
  std::printf("FIGURE ns=%lld cells=%lld open_ns=%lld cpu_ns=%lld faults=%lld open_faults=%lld sum=%llu\n",
              static_cast<long long>(t_end - t0), static_cast<long long>(cells), static_cast<long long>(t_open - t0),
              static_cast<long long>(cpu_end - cpu0), static_cast<long long>(faults_end - faults0),
              static_cast<long long>(faults_open - faults0), static_cast<unsigned long long>(sum));
  return 0;
}
