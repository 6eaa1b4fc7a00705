// Agile encryption of a 50 MB plain package (the plain input of
// bench/agile_inputs.h), beside the npm officecrypto-tool in the same run.
//
//  - EncryptToMemory: tb_encrypt_package_to_memory of the package held in
//    memory (key derivation, two AES-256-CBC passes, HMAC-SHA-512, the
//    compound file), the result freed each time.
//  - EncryptFile: tb_encrypt_package from the plain file to a file under
//    TMPDIR.
//  - EvpSpinLoop, AesCbcEncrypt, HmacSha512, FirstTouch: the floor, straight
//    on libcrypto (see bench/crypto_floor.h). The summary adds them up into
//    Floor (spin + two AES passes + HMAC) and Floor+touch (+ a fresh block
//    of the output's size).
//  - PeerOfficecryptoEncrypt: officecrypto-tool's encrypt of the same bytes
//    (a child process timing the call alone; skipped when node or the
//    package is missing; node finds it through NODE_PATH).
// Before timing, the output of tb_encrypt_package_to_memory is decrypted
// again and compared with the plain package.
//
// Run from the build directory, e.g.
//   NODE_PATH=/work/npm-peers/node_modules bench/encrypt_bench
// A table of the best iterations and the ratios follows the run; run it two
// or three times and take the fastest figures.
//
// Calls that return a whole package in new memory pay for its first touch
// (FirstTouch). On virtual machines whose 4 KiB page faults are slow that
// cost can exceed the cryptography; GLIBC_TUNABLES=glibc.malloc.hugetlb=1
// (transparent huge pages for malloc, inherited by the peers) shows the
// figures without most of it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/agile_inputs.h"
#include "bench/crypto_floor.h"
#include "bench/crypto_summary.h"
#include "core/crypto/encrypted_package_opener.h"
#include "core/crypto/package_encryptor.h"
#include "core/reader/options.h"
#include "tabulo/tabulo.h"

namespace {

using namespace tabulo;
using bench::IterationTimer;

const std::vector<uint8_t>& PlainBytes() {
  static const std::vector<uint8_t> bytes = bench::ReadWholeFile(bench::PlainPath());
  return bytes;
}

int64_t PlainSize() { return static_cast<int64_t>(PlainBytes().size()); }

void BM_EncryptToMemory(benchmark::State& state) {
  const auto& plain = PlainBytes();
  int64_t out_bytes = 0;
  for (auto _ : state) {
    IterationTimer t("EncryptToMemory");
    tb_buffer out{};
    if (tb_encrypt_package_to_memory(plain.data(), static_cast<int32_t>(plain.size()), bench::kPassword,
                                     bench::kPasswordLen, &out) != TB_OK) {
      state.SkipWithError("tb_encrypt_package_to_memory failed");
      return;
    }
    out_bytes = out.length;
    tb_free_buffer(&out);
  }
  state.SetBytesProcessed(state.iterations() * PlainSize());
  state.counters["out_bytes"] = static_cast<double>(out_bytes);
}

void BM_EncryptFile(benchmark::State& state) {
  const std::string& in = bench::PlainPath();
  const std::string out = bench::TempPath("tabulo_agile_bench_out.xlsx");
  for (auto _ : state) {
    IterationTimer t("EncryptFile");
    if (tb_encrypt_package(in.data(), static_cast<int32_t>(in.size()), out.data(),
                           static_cast<int32_t>(out.size()), bench::kPassword, bench::kPasswordLen) != TB_OK) {
      state.SkipWithError("tb_encrypt_package failed");
      return;
    }
  }
  std::remove(out.c_str());
  state.SetBytesProcessed(state.iterations() * PlainSize());
}

void BM_EvpSpinLoop(benchmark::State& state) { bench::BM_EvpSpinLoop(state); }

void BM_AesCbcEncrypt(benchmark::State& state) {
  bench::AesCbcPass(state, PlainBytes(), true, "AesCbcEncrypt");
}

void BM_HmacSha512(benchmark::State& state) { bench::HmacSha512Pass(state, PlainBytes()); }

void BM_FirstTouch(benchmark::State& state) {
  bench::FirstTouch(state, static_cast<size_t>(crypto::PackageEncryptor::EncryptedLength(PlainSize())));
}

void BM_PeerOfficecryptoEncrypt(benchmark::State& state) {
  bench::RunPeer(state,
                 "node " + bench::BenchDir() + "/officecrypto_peer.js encrypt " + bench::PlainPath() + " - '" +
                     bench::kPassword + "' 2>&1",
                 PlainSize(), "PeerOfficecryptoEncrypt");
}

// The package must come back whole, or the figures mean nothing.
bool RoundTrips() {
  const auto& plain = PlainBytes();
  tb_buffer out{};
  if (tb_encrypt_package_to_memory(plain.data(), static_cast<int32_t>(plain.size()), bench::kPassword,
                                   bench::kPasswordLen, &out) != TB_OK) {
    return false;
  }
  const TabuloOptions options = TabuloOptions().WithPassword(ExcelPassword::FromUtf8(bench::kPassword));
  const bool same =
      EncryptedPackageOpener::DecryptToMemory({out.data, static_cast<size_t>(out.length)}, options) == plain;
  tb_free_buffer(&out);
  return same;
}

}  // namespace

#define OURS(fn) BENCHMARK(fn)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3)
#define PEER(fn) BENCHMARK(fn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)

OURS(BM_EncryptToMemory);
PEER(BM_PeerOfficecryptoEncrypt);
OURS(BM_EncryptFile);
OURS(BM_EvpSpinLoop);
OURS(BM_AesCbcEncrypt);
OURS(BM_HmacSha512);
OURS(BM_FirstTouch);
OURS(BM_EncryptToMemory);
PEER(BM_PeerOfficecryptoEncrypt);
OURS(BM_EncryptFile);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::fprintf(stderr, "plain %s (%lld bytes)\n", tabulo::bench::PlainPath().c_str(),
               static_cast<long long>(PlainSize()));
  if (!RoundTrips()) {
    std::fprintf(stderr, "the encrypted package does not decrypt to the plain one\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tabulo::bench::RecordSum("Floor", {{"EvpSpinLoop", 1}, {"AesCbcEncrypt", 2}, {"HmacSha512", 1}});
  tabulo::bench::RecordSum("Floor+touch",
                           {{"EvpSpinLoop", 1}, {"AesCbcEncrypt", 2}, {"HmacSha512", 1}, {"FirstTouch", 1}});
  tabulo::bench::PrintSummary({
      {"to memory vs officecrypto-tool", "EncryptToMemory", "PeerOfficecryptoEncrypt", 1.0 / 5, ">= 5x"},
      {"file to file vs officecrypto-tool", "EncryptFile", "PeerOfficecryptoEncrypt", 1.0 / 5, ">= 5x"},
      {"to memory vs its floor", "EncryptToMemory", "Floor", 0, "-"},
      {"to memory vs floor+first touch", "EncryptToMemory", "Floor+touch", 0, "-"},
  });
  return 0;
}
