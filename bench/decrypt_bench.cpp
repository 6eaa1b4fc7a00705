// Agile decryption of a 50 MB package (spin count 100,000, encrypted by the
// npm officecrypto-tool; see bench/agile_inputs.h for the inputs and their
// variables), beside msoffcrypto-tool and officecrypto-tool in the same run.
//
//  - DecryptStream: open the decrypted stream over the file (key derivation,
//    password check) and read the whole plain package; no integrity check,
//    as tb_open_file reads it.
//  - DecryptMemory: the whole package from memory to memory, integrity
//    (HMAC-SHA-512 over the encrypted stream) checked, as tb_open_memory does.
//  - KeyDerivation: the 100,000-spin password hash alone; EvpSpinLoop is the
//    same loop written directly on libcrypto's EVP calls (libcrypto loaded at
//    run time, as the library loads it), the floor of the spin.
//  - AesCbcDecrypt, HmacSha512: the two passes over the package's bytes,
//    straight on libcrypto, the floor of the rest; FirstTouch, a fresh
//    zero-filled block of the plain package's size (page faults: the memory
//    path returns the package in new memory). The summary adds them up into
//    Floor/stream (spin + AES), Floor/memory (+ HMAC) and
//    Floor/memory+touch.
//  - ReadCells/plain, ReadCells/encrypted: every cell of the plain file and
//    of the encrypted one by path through the C exports.
//  - Peer*: msoffcrypto-tool's load_key + decrypt to memory, with and
//    without verify_integrity, and officecrypto-tool's decrypt (child
//    processes timing themselves after start-up; skipped when missing).
//    Python is /usr/bin/python3 (Debian's python3-msoffcrypto-tool), node
//    finds officecrypto-tool through NODE_PATH.
//
// Run from the build directory, e.g.
//   NODE_PATH=/work/npm-peers/node_modules bench/decrypt_bench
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
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bench/agile_inputs.h"
#include "bench/bench_common.h"
#include "bench/crypto_floor.h"
#include "bench/crypto_summary.h"
#include "core/cfb/cfb_container.h"
#include "core/crypto/encrypted_package_opener.h"
#include "core/crypto/encryption_descriptor.h"
#include "core/crypto/package_cipher.h"
#include "core/crypto/primitives.h"
#include "core/io/file_stream.h"
#include "core/reader/options.h"
#include "tabulo/tabulo.h"

namespace {

using namespace tabulo;
using bench::IterationTimer;

TabuloOptions PasswordOptions() {
  return TabuloOptions().WithPassword(ExcelPassword::FromUtf8(bench::kPassword));
}

int64_t PlainSize() { return bench::FileSizeOf(bench::PlainPath()); }

const std::vector<uint8_t>& EncryptedBytes() {
  static const std::vector<uint8_t> bytes = bench::ReadWholeFile(bench::EncryptedPath());
  return bytes;
}

// The encrypted file's descriptor.
struct Descriptor {
  std::shared_ptr<const crypto::EncryptionDescriptor> owner;
  const crypto::AgileDescriptor* agile = nullptr;
};

const Descriptor& TheDescriptor() {
  static const Descriptor d = [] {
    Descriptor out;
    const TabuloOptions options = PasswordOptions();
    auto cfb = CfbContainer::Open(FileStream::Open(bench::EncryptedPath()), true, options);
    out.owner = crypto::EncryptionDescriptor::Parse(
        cfb->ReadStream("EncryptionInfo", EncryptedPackageOpener::kMaxEncryptionInfoBytes), options);
    out.agile = dynamic_cast<const crypto::AgileDescriptor*>(out.owner.get());
    cfb->Dispose();
    return out;
  }();
  return d;
}

void BM_DecryptStream(benchmark::State& state) {
  const TabuloOptions options = PasswordOptions();
  std::vector<uint8_t> buf(1 << 20);
  size_t total = 0;
  for (auto _ : state) {
    IterationTimer t("DecryptStream");
    StreamPtr s = EncryptedPackageOpener::OpenDecrypted(FileStream::Open(bench::EncryptedPath()), false,
                                                        options);
    total = bench::DrainStream(*s, buf);
    s->Dispose();
  }
  if (static_cast<int64_t>(total) != PlainSize()) state.SkipWithError("decrypted size differs from the plain file");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(total));
  state.SetLabel("encrypted by " + bench::ProducerName());
}

void BM_DecryptMemory(benchmark::State& state) {
  const TabuloOptions options = PasswordOptions();
  const auto& bytes = EncryptedBytes();
  size_t total = 0;
  for (auto _ : state) {
    IterationTimer t("DecryptMemory");
    std::vector<uint8_t> plain = EncryptedPackageOpener::DecryptToMemory(bytes, options);
    total = plain.size();
    benchmark::DoNotOptimize(plain.data());
  }
  if (static_cast<int64_t>(total) != PlainSize()) state.SkipWithError("decrypted size differs from the plain file");
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(total));
}

void BM_KeyDerivation(benchmark::State& state) {
  const Descriptor& d = TheDescriptor();
  if (d.agile == nullptr) {
    state.SkipWithError("not an Agile package");
    return;
  }
  const std::u16string password = u"Passw0rd!";
  for (auto _ : state) {
    IterationTimer t("KeyDerivation");
    crypto::SecretBytes hn = crypto::agile::DeriveKey(d.agile->PasswordEncryptor, password);
    benchmark::DoNotOptimize(hn.data());
  }
  state.counters["spins"] = d.agile->PasswordEncryptor.SpinCount;
}

void BM_EvpSpinLoop(benchmark::State& state) { bench::BM_EvpSpinLoop(state); }

// The cipher's share: one AES-256-CBC decryption of the package's length.
void BM_AesCbcDecrypt(benchmark::State& state) {
  bench::AesCbcPass(state, EncryptedBytes(), false, "AesCbcDecrypt");
}

// The integrity check's share: HMAC-SHA-512 of the encrypted stream's length.
void BM_HmacSha512(benchmark::State& state) { bench::HmacSha512Pass(state, EncryptedBytes()); }

// The memory path returns the plain package in a new block.
void BM_FirstTouch(benchmark::State& state) { bench::FirstTouch(state, static_cast<size_t>(PlainSize())); }

void ReadCells(benchmark::State& state, const std::string& path, const tb_open_options* options,
               const char* name) {
  int64_t cells = 0;
  for (auto _ : state) {
    IterationTimer t(name);
    uint64_t wb = 0, cur = 0;
    if (tb_open_file(path.data(), static_cast<int32_t>(path.size()), TB_FORMAT_AUTO, options, &wb) != TB_OK ||
        tb_rows_open(wb, 0, &cur) != TB_OK) {
      state.SkipWithError("open failed");
      return;
    }
    NativeRow row{};
    int64_t bytes = 0, sum = 0;
    cells = 0;
    while (tb_rows_next_view(cur, &row) == TB_OK) {
      cells += row.cell_count;
      for (int32_t i = 0; i < row.cell_count; ++i) {
        const tb_cell_view& c = row.cells[i];
        bytes += c.text_len;
        sum += c.text_len > 0 ? static_cast<uint8_t>(c.text[0]) : 0;
      }
    }
    benchmark::DoNotOptimize(bytes);
    benchmark::DoNotOptimize(sum);
    tb_rows_close(cur);
    tb_close(wb);
  }
  state.SetItemsProcessed(state.iterations() * cells);
  state.counters["cells"] = static_cast<double>(cells);
}

void BM_ReadCellsPlain(benchmark::State& state) {
  ReadCells(state, bench::PlainPath(), nullptr, "ReadCells/plain");
}

void BM_ReadCellsEncrypted(benchmark::State& state) {
  tb_open_options o{};
  o.struct_size = sizeof o;
  o.password = bench::kPassword;
  o.password_len = bench::kPasswordLen;
  ReadCells(state, bench::EncryptedPath(), &o, "ReadCells/encrypted");
}

void BM_PeerMsoffcrypto(benchmark::State& state) {
  bench::RunPeer(state,
                 "/usr/bin/python3 " + bench::BenchDir() + "/decrypt_msoffcrypto.py " + bench::EncryptedPath() +
                     " '" + bench::kPassword + "' 2>&1",
                 PlainSize(), "PeerMsoffcrypto");
}

void BM_PeerMsoffcryptoVerify(benchmark::State& state) {
  bench::RunPeer(state,
                 "/usr/bin/python3 " + bench::BenchDir() + "/decrypt_msoffcrypto.py --verify " +
                     bench::EncryptedPath() + " '" + bench::kPassword + "' 2>&1",
                 PlainSize(), "PeerMsoffcryptoVerify");
}

void BM_PeerOfficecryptoDecrypt(benchmark::State& state) {
  bench::RunPeer(state,
                 "node " + bench::BenchDir() + "/officecrypto_peer.js decrypt " + bench::EncryptedPath() +
                     " - '" + bench::kPassword + "' 2>&1",
                 PlainSize(), "PeerOfficecryptoDecrypt");
}

}  // namespace

// Peers and ours alternate: one pass of each, then again.
#define OURS(fn) BENCHMARK(fn)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3)
#define PEER(fn) BENCHMARK(fn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)

OURS(BM_KeyDerivation);
OURS(BM_EvpSpinLoop);
OURS(BM_DecryptStream);
PEER(BM_PeerMsoffcrypto);
OURS(BM_DecryptMemory);
PEER(BM_PeerMsoffcryptoVerify);
PEER(BM_PeerOfficecryptoDecrypt);
OURS(BM_AesCbcDecrypt);
OURS(BM_HmacSha512);
OURS(BM_FirstTouch);
OURS(BM_ReadCellsPlain);
OURS(BM_ReadCellsEncrypted);
OURS(BM_KeyDerivation);
OURS(BM_EvpSpinLoop);
OURS(BM_DecryptStream);
PEER(BM_PeerMsoffcrypto);
OURS(BM_DecryptMemory);
PEER(BM_PeerMsoffcryptoVerify);
OURS(BM_ReadCellsPlain);
OURS(BM_ReadCellsEncrypted);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Inputs are made before any timing starts.
  std::fprintf(stderr, "plain %s (%lld bytes), encrypted %s by %s\n", tabulo::bench::PlainPath().c_str(),
               static_cast<long long>(PlainSize()), tabulo::bench::EncryptedPath().c_str(),
               tabulo::bench::ProducerName().c_str());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  tabulo::bench::RecordSum("Floor/stream", {{"EvpSpinLoop", 1}, {"AesCbcDecrypt", 1}});
  tabulo::bench::RecordSum("Floor/memory", {{"EvpSpinLoop", 1}, {"AesCbcDecrypt", 1}, {"HmacSha512", 1}});
  tabulo::bench::RecordSum("Floor/memory+touch",
                           {{"EvpSpinLoop", 1}, {"AesCbcDecrypt", 1}, {"HmacSha512", 1}, {"FirstTouch", 1}});
  tabulo::bench::PrintSummary({
      {"stream decrypt vs msoffcrypto", "DecryptStream", "PeerMsoffcrypto", 1.0 / 6, ">= 6x"},
      {"memory decrypt vs msoffcrypto+verify", "DecryptMemory", "PeerMsoffcryptoVerify", 1.0 / 4, ">= 4x"},
      {"stream decrypt vs officecrypto-tool", "DecryptStream", "PeerOfficecryptoDecrypt", 1.0, "faster"},
      {"stream decrypt vs its floor", "DecryptStream", "Floor/stream", 0, "-"},
      {"memory decrypt vs its floor", "DecryptMemory", "Floor/memory", 0, "-"},
      {"memory decrypt vs floor+first touch", "DecryptMemory", "Floor/memory+touch", 0, "-"},
      {"key derivation vs EVP spin loop", "KeyDerivation", "EvpSpinLoop", 1.2, "<= 1.2x"},
      {"read cells encrypted vs plain", "ReadCells/encrypted", "ReadCells/plain", 1.15, "<= 1.15x"},
  });
  return 0;
}
