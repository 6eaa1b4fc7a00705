// Pieces of the writing benchmarks.
//
// The value mix, row for row the one of the
// libxlsxwriter peer (write_lxw.c among the shared peers): id, price,
// category (50 distinct), unique name, date (2020-01-01 plus up to 3,000
// days), flag, big integer, full-precision ratio, region (5 distinct), delta.
// bench/write_xlwt.py and bench/write_npm_xlsx.js write the same columns.
#pragma once

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "bench/bench_common.h"
#include "core/io/date_serial.h"
#include "core/writer/writer_interfaces.h"

namespace tabulo::bench {

inline constexpr const char* kMixHeader[10] = {"id",   "price", "cat",   "name",   "date",
                                               "flag", "big",   "ratio", "region", "delta"};

// xorshift64 with write_lxw.c's seed, so both sides write the same numbers.
class MixRandom {
 public:
  double Next() noexcept {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return static_cast<double>(s_ >> 11) * (1.0 / 9007199254740992.0);
  }

 private:
  uint64_t s_ = 88172645463325252ull;
};

// The date column's day number (days since 0001-01-01) for data row `r`.
inline DateValue MixDate(int64_t r) {
  constexpr int32_t kEpochDay = static_cast<int32_t>(DateSerial::kEpochTicks / DateSerial::kTicksPerDay);
  return DateValue{kEpochDay + 43831 + static_cast<int32_t>(r % 3000)};
}

// Writes the ten cells of data row `r` (1-based) and closes nothing; `text`
// is reused scratch for the formatted strings.
template <typename RowWriter>
void WriteMixRow(RowWriter& row, int64_t r, double x, std::string& text) {
  static constexpr const char* kRegions[] = {"north", "south", "east", "west", "centre"};
  char buf[64];
  row.Write(static_cast<double>(r));
  row.Write(static_cast<double>(static_cast<int64_t>(x * 100000)) / 100.0);
  int n = std::snprintf(buf, sizeof buf, "category %lld", static_cast<long long>(r % 50));
  text.assign(buf, static_cast<size_t>(n));
  row.Write(std::string_view(text));
  n = std::snprintf(buf, sizeof buf, "item-%lld-%lld", static_cast<long long>(r),
                    static_cast<long long>(x * 1e6));
  text.assign(buf, static_cast<size_t>(n));
  row.Write(std::string_view(text));
  row.Write(MixDate(r));
  row.Write(x < 0.5);
  row.Write(static_cast<double>(static_cast<int64_t>((x - 0.5) * 2e9)));
  row.Write(x);
  row.Write(std::string_view(kRegions[r % 5]));
  row.Write(static_cast<double>(static_cast<int64_t>((0.5 - x) * 1e9)) / 1e4);
}

// A header row and then `rows` data rows of the mix, on any sheet writer.
template <typename SheetWriter>
void WriteMixSheet(SheetWriter& sheet, int64_t rows) {
  {
    auto& row = sheet.StartRow();
    for (const char* h : kMixHeader) row.Write(h);
    row.Close();
  }
  MixRandom rnd;
  std::string text;
  for (int64_t r = 1; r <= rows; ++r) {
    auto& row = sheet.StartRow();
    WriteMixRow(row, r, rnd.Next(), text);
    row.Close();
  }
  sheet.End();
}

// Peak resident set of one write in a fresh process: this program again
// (/proc/self/exe) with `env_name`=`value` in its environment, which main()
// hands to the write before any benchmark starts. A forked child alone would
// start with the parent's resident pages. Bytes, or -1 when the child fails.
inline double ChildPeakRss(const char* env_name, const std::string& value) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    setenv(env_name, value.c_str(), 1);
    execl("/proc/self/exe", "/proc/self/exe", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  struct rusage usage {};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

}  // namespace tabulo::bench
