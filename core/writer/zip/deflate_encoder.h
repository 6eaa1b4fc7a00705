// Raw DEFLATE compressor (RFC 1951, no zlib or gzip framing) for ZIP
// entries written at the fastest level: every part the C interface writes
// passes through it, so it buys speed with ratio in a fixed way.
//
// Approach: fixed-Huffman blocks only (no code tables to build or send), LZ77
// matches from a hash table with one candidate per slot (no chains), only
// the positions where symbols start are inserted, and every symbol with its
// extra bits is precomputed as one ready-to-emit, bit-reversed pattern. A
// block of 65,535 input bytes is replaced by a stored block whenever that is
// strictly smaller, which bounds the cost of incompressible data.
//
// Traps: the hash entries and the base are absolute input positions modulo
// 2^32 (unsigned, so wrapping is defined), so every candidate is verified
// against the window bytes before it is used; input longer than 4 GiB stays
// correct. The window slides once per MiB and keeps 32 KiB of history before
// the block start, so matches may reach back across blocks and slides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/io/array_pool.h"
#include "core/writer/biff_buffer.h"

namespace tabulo {

class DeflateEncoder {
 public:
  // Input bytes per block; also the largest stored block.
  static constexpr int32_t kBlockSize = 65535;
  // Window: 1 MiB of input plus the 32 KiB of history a match may reach.
  static constexpr int32_t kWindowSize = 0x108000;
  static constexpr int32_t kHistory = 32768;
  static constexpr int32_t kHashSize = 65536;
  // The most output one block can produce, reserved once per block so that
  // the symbol loop needs no bounds check: 65,535 literals of at most 9 bits
  // (73,728 bytes, rounded up) plus up to 31 carried bits, the 3 header
  // bits, the end-of-block code, and the 8-byte whole-word store that may
  // land past the last full byte.
  static constexpr int32_t kMaxBlockOutput = 73750;

  // Rents the window and the hash table from the shared pool.
  DeflateEncoder();
  ~DeflateEncoder() { Dispose(); }
  DeflateEncoder(const DeflateEncoder&) = delete;
  DeflateEncoder& operator=(const DeflateEncoder&) = delete;

  // Takes all of `input`, appending to `out` every whole block that becomes
  // available; up to 65,534 input bytes and 31 output bits stay pending.
  // Throws ObjectDisposedError after Dispose().
  void Write(std::span<const uint8_t> input, BiffBuffer& out);

  // Compresses the pending input as the final block and appends the last
  // partial byte. Called once, at the end of the data.
  void Finish(BiffBuffer& out);

  // Returns both arrays to the pool; idempotent.
  void Dispose() noexcept;

 private:
  void Slide() noexcept;
  void CompressBlock(int32_t end, bool final, BiffBuffer& out);

  PooledBytes window_;
  PooledArray<uint32_t> hash_;
  uint64_t bitbuf_ = 0;
  int32_t bitcount_ = 0;
  int32_t block_start_ = 0;
  int32_t fill_ = 0;
  uint32_t base_ = 0;
};

}  // namespace tabulo
