// A 10-column CSV for benchmarks, written by code so no input is committed:
// id (int), qty (signed int), price (2 decimals), ratio (full-precision
// double), code (short word), name (quoted, holds a comma), note (quoted,
// sometimes with doubled quotes, sometimes empty), date, timestamp, flag.
// LF line ends and a header row. A fixed xorshift seed makes every run write
// the same bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace tabulo_bench {

inline bool WriteCsvFile(const std::string& path, int64_t target_bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  static char buffer[1 << 20];
  std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
  uint64_t s = 88172645463325252ull;
  auto rnd = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  auto unif = [&rnd] { return static_cast<double>(rnd() >> 11) * (1.0 / 9007199254740992.0); };
  static const char* const kFamily[] = {"Smith", "Jones", "Garcia", "Chen",
                                        "Okafor", "Novak", "Silva", "Kim"};
  static const char* const kGiven[] = {"John", "Ana", "Wei", "Ngozi", "Jan", "Maria", "Ji-woo", "Ola"};
  static const char* const kNotes[] = {"ok", "needs review", "say \"\"hi\"\"", "", "late, again", "n/a"};
  int64_t n = 0;
  int64_t bytes = std::fprintf(f, "id,qty,price,ratio,code,name,note,date,ts,flag\n");
  while (bytes < target_bytes) {
    ++n;
    const uint64_t r = rnd();
    const int y = 2000 + static_cast<int>(r % 25u);
    const int mo = 1 + static_cast<int>((r >> 8) % 12);
    const int d = 1 + static_cast<int>((r >> 16) % 28);
    const int qty = static_cast<int>(rnd() % 20001) - 10000;
    const double price = unif() * 10000;
    const double ratio = unif();
    bytes += std::fprintf(
        f, "%lld,%d,%.2f,%.17g,%c%c%d,\"%s, %s\",\"%s\",%04d-%02d-%02d,%04d-%02d-%02d %02d:%02d:%02d,%s\n",
        static_cast<long long>(n), qty, price, ratio, 'A' + static_cast<int>((r >> 24) % 26),
        'A' + static_cast<int>((r >> 29) % 26), static_cast<int>((r >> 34) % 1000),
        kFamily[(r >> 44) % 8], kGiven[(r >> 47) % 8], kNotes[(r >> 50) % 6], y, mo, d, y, mo, d,
        static_cast<int>((r >> 54) % 24), static_cast<int>((r >> 40) % 60),
        static_cast<int>((r >> 36) % 60), (r >> 60) & 1 ? "true" : "false");
  }
  return std::fclose(f) == 0;
}

}  // namespace tabulo_bench
