// The inputs of the encryption benchmarks, shared by decrypt_bench and
// encrypt_bench: a plain XLSX of about 50 MB and the same package encrypted
// with Agile encryption (spin count 100,000) by an independent producer.
//
//  - Plain: TABULO_CRYPTO_BENCH_PLAIN, else <TMPDIR>/tabulo_agile_plain.xlsx,
//    written by this library's XLSX writer when missing (10 mixed columns,
//    TABULO_CRYPTO_BENCH_ROWS rows; the default gives about 50 MB).
//  - Encrypted: TABULO_CRYPTO_BENCH_ENCRYPTED, else
//    <TMPDIR>/tabulo_agile_enc.xlsx, made when missing by the npm
//    `officecrypto-tool` (bench/officecrypto_peer.js, found through
//    NODE_PATH). Without node or the package it is made by
//    tb_encrypt_package instead, and Producer() says so.
//
// The password of every input is kPassword. Files are never removed: a later
// run reuses them.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "bench/bench_common.h"
#include "bench/crypto_summary.h"
#include "tabulo/tabulo.h"

namespace tabulo::bench {

inline constexpr char kPassword[] = "Passw0rd!";
inline constexpr int32_t kPasswordLen = sizeof kPassword - 1;

inline std::string TempPath(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name;
}

inline std::string EnvOr(const char* var, const std::string& fallback) {
  const char* env = std::getenv(var);
  return env != nullptr && *env != '\0' ? env : fallback;
}

inline bool FileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

inline int64_t FileSizeOf(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

inline std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

[[noreturn]] inline void Die(const std::string& what) {
  int32_t len = 0;
  const char* err = tb_last_error_ptr(&len);
  std::fprintf(stderr, "%s: %.*s\n", what.c_str(), static_cast<int>(len), err != nullptr ? err : "");
  std::exit(1);
}

// Rows of the mix the XLSX write benchmark uses.
inline void WritePlainXlsx(const std::string& path, long rows) {
  uint64_t w = 0;
  if (tb_open_write_handle(path.data(), static_cast<int32_t>(path.size()), TB_FORMAT_XLSX, nullptr, &w) !=
      TB_OK) {
    Die("cannot create " + path);
  }
  auto ok = [&](int32_t rc) {
    if (rc != TB_OK) Die("writing " + path);
  };
  ok(tb_start_sheet(w, "data", 4));
  const char* hdr[] = {"id", "price", "cat", "name", "date", "flag", "big", "ratio", "region", "delta"};
  const char* regions[] = {"north", "south", "east", "west", "centre"};
  ok(tb_start_row(w));
  for (const char* t : hdr) ok(tb_write_string(w, t, static_cast<int32_t>(std::char_traits<char>::length(t))));
  ok(tb_end_row(w));
  uint64_t s = 88172645463325252ull;
  char cat[32], name[48];
  for (long r = 1; r <= rows; ++r) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    const double x = static_cast<double>(s >> 11) * (1.0 / 9007199254740992.0);
    ok(tb_start_row(w));
    ok(tb_write_int64(w, r));
    ok(tb_write_float64(w, static_cast<double>(static_cast<long>(x * 100000)) / 100.0));
    const int nc = std::snprintf(cat, sizeof cat, "category %ld", r % 50);
    ok(tb_write_string(w, cat, nc));
    const int nn = std::snprintf(name, sizeof name, "item-%ld-%ld", r, static_cast<long>(x * 1e6));
    ok(tb_write_string(w, name, nn));
    ok(tb_write_date(w, 18262 + static_cast<int32_t>(r % 3000)));
    ok(tb_write_bool(w, x < 0.5));
    ok(tb_write_int64(w, static_cast<int64_t>((x - 0.5) * 2e9)));
    ok(tb_write_float64(w, x));
    ok(tb_write_string(w, regions[r % 5], static_cast<int32_t>(std::char_traits<char>::length(regions[r % 5]))));
    ok(tb_write_float64(w, static_cast<double>(static_cast<long>((0.5 - x) * 1e9)) / 1e4));
    ok(tb_end_row(w));
  }
  ok(tb_end_sheet(w));
  ok(tb_close_write_handle(w));
}

inline const std::string& PlainPath() {
  static const std::string path = [] {
    std::string p = EnvOr("TABULO_CRYPTO_BENCH_PLAIN", TempPath("tabulo_agile_plain.xlsx"));
    if (!FileExists(p)) {
      const long rows = std::atol(EnvOr("TABULO_CRYPTO_BENCH_ROWS", "610000").c_str());
      std::fprintf(stderr, "writing %s (%ld rows)\n", p.c_str(), rows);
      WritePlainXlsx(p, rows);
    }
    return p;
  }();
  return path;
}

// Who encrypted the input: "officecrypto-tool" or "tabulo" (the fallback).
inline std::string& ProducerName() {
  static std::string name = "officecrypto-tool";
  return name;
}

inline const std::string& EncryptedPath() {
  static const std::string path = [] {
    std::string p = EnvOr("TABULO_CRYPTO_BENCH_ENCRYPTED", TempPath("tabulo_agile_enc.xlsx"));
    const std::string marker = p + ".by-tabulo";
    if (FileExists(p)) {
      if (FileExists(marker)) ProducerName() = "tabulo";
      return p;
    }
    const std::string& plain = PlainPath();
    const std::string cmd = "node " + BenchDir() + "/officecrypto_peer.js encrypt " + plain + " " + p + " '" +
                            kPassword + "' >/dev/null 2>&1";
    std::fprintf(stderr, "encrypting %s with officecrypto-tool\n", plain.c_str());
    if (std::system(cmd.c_str()) != 0 || !FileExists(p)) {
      std::fprintf(stderr, "officecrypto-tool unavailable; encrypting with tb_encrypt_package\n");
      if (tb_encrypt_package(plain.data(), static_cast<int32_t>(plain.size()), p.data(),
                             static_cast<int32_t>(p.size()), kPassword, kPasswordLen) != TB_OK) {
        Die("cannot encrypt " + plain);
      }
      std::ofstream(marker) << "tb_encrypt_package\n";
      ProducerName() = "tabulo";
    }
    return p;
  }();
  return path;
}

// Runs a peer command and takes the seconds it reports ("FIGURE secs=..."),
// recorded under `name` as well.
inline void RunPeer(benchmark::State& state, const std::string& command, int64_t bytes, const char* name) {
  for (auto _ : state) {
    const double secs = tabulo::bench::PeerSeconds(command);
    if (secs <= 0) {
      state.SkipWithError("peer failed or is missing");
      return;
    }
    state.SetIterationTime(secs);
    Record(name, secs);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}

}  // namespace tabulo::bench
