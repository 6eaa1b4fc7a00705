// Pieces the benchmark programs share.
//
// Statistics for runs with repetitions on a shared machine, where the
// fastest repetition is the one least disturbed by neighbours. A statistic
// applies to every column alike: the fastest repetition is the "min" row's
// time and the "max" row's bytes_per_second (the "min" row's rate is the
// slowest repetition's).
#pragma once

#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(TABULO_HAVE_ZLIB)
#include <zlib.h>
#endif

#include "bench/gen_csv.h"
#include "core/io/stream.h"
#include "core/reader/row_model.h"

namespace tabulo::bench {

inline double MinOf(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
inline double MaxOf(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }

// What the read benchmarks do with each cell of a row: they take its text's
// length and first byte, so that no read can skip producing the text.
inline uint64_t TouchCells(const Row& row) {
  uint64_t checksum = 0;
  for (const CellDesc& c : row.Cells) {
    std::span<const uint8_t> text = c.TextSource == 0 ? row.Text0 : c.TextSource == 1 ? row.Text1 : row.Text2;
    checksum += static_cast<uint32_t>(c.TextLength);
    if (c.TextLength > 0) checksum += text[static_cast<size_t>(c.TextOffset)];
  }
  return checksum;
}

// Adds the "min" and "max" rows.
inline void WithExtremes(benchmark::internal::Benchmark* b) {
  b->ComputeStatistics("min", MinOf)->ComputeStatistics("max", MaxOf);
}

// Where generated inputs go: $TMPDIR, else /tmp.
inline std::string TmpDir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// The folder of the benchmark sources and their peer scripts (this
// header's own), or TABULO_BENCH_DIR.
inline std::string BenchDir() {
  const char* env = std::getenv("TABULO_BENCH_DIR");
  if (env != nullptr && *env != '\0') return env;
  const std::string here = __FILE__;
  const size_t slash = here.rfind('/');
  return slash == std::string::npos ? std::string(".") : here.substr(0, slash);
}

inline bool Exists(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}

// The file's size, 0 when it is missing.
inline int64_t SizeOf(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

// The 10-column CSV of gen_csv.h: TABULO_CSV_BENCH_FILE, else
// $TMPDIR/tabulo_csv_bench_1g.csv, written on first use with
// TABULO_CSV_BENCH_MB megabytes (1000 by default).
inline const std::string& CsvPath() {
  static const std::string path = [] {
    const char* env = std::getenv("TABULO_CSV_BENCH_FILE");
    std::string p = env != nullptr && *env != '\0' ? std::string(env)
                                                   : TmpDir() + "/tabulo_csv_bench_1g.csv";
    if (!Exists(p)) {
      const char* mb = std::getenv("TABULO_CSV_BENCH_MB");
      if (!tabulo_bench::WriteCsvFile(p, (mb != nullptr ? std::atoll(mb) : 1000) * 1000000)) {
        std::fprintf(stderr, "cannot write %s\n", p.c_str());
        std::exit(1);
      }
    }
    return p;
  }();
  return path;
}

// Runs a peer's command line; the seconds it reports on a "FIGURE secs="
// line (its own timing, without its start-up), or -1 when it fails or
// reports none.
inline double PeerSeconds(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return -1;
  char line[512];
  double secs = -1;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    const std::string s(line);
    const size_t at = s.find("FIGURE secs=");
    if (at != std::string::npos) secs = std::atof(s.c_str() + at + 12);
  }
  return pclose(p) != 0 ? -1 : secs;
}

// Reads the stream to its end through `buf`, as a reader would, and returns
// the bytes read.
inline size_t DrainStream(tabulo::Stream& s, std::vector<uint8_t>& buf) {
  size_t total = 0;
  for (size_t n; (n = s.Read(buf)) != 0;) {
    total += n;
    benchmark::DoNotOptimize(buf.data());
  }
  return total;
}

#if defined(TABULO_HAVE_ZLIB)
// Raw DEFLATE (no zlib header) of `data` at `level`, by zlib.
inline std::vector<uint8_t> RawDeflate(std::span<const uint8_t> data, int level) {
  z_stream s{};
  if (deflateInit2(&s, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("zlib deflateInit2 failed");
  }
  std::vector<uint8_t> out(deflateBound(&s, static_cast<uLong>(data.size())));
  s.next_in = const_cast<uint8_t*>(data.data());
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("zlib deflate failed");
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}
#endif

// Runs `body` in a forked child, which fills two figures for the parent, so
// that the child's peak resident set is its own work's. False when the fork,
// the child or the hand-back fails; `usage` is the child's.
template <typename Body>
bool RunInChild(Body body, int64_t (&got)[2], struct rusage& usage) {
  got[0] = got[1] = -1;
  int fds[2];
  if (pipe(fds) != 0) return false;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    int64_t out[2] = {-1, -1};
    body(out);
    const ssize_t w = write(fds[1], out, sizeof out);
    _exit(w == static_cast<ssize_t>(sizeof out) ? 0 : 1);
  }
  close(fds[1]);
  const ssize_t r = read(fds[0], got, sizeof got);
  close(fds[0]);
  int status = 0;
  usage = {};
  return wait4(pid, &status, 0, &usage) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
         r == static_cast<ssize_t>(sizeof got);
}

}  // namespace tabulo::bench
