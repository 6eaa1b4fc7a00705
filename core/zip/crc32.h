// CRC-32 of ZIP (ISO 3309 / ITU-T V.42: reflected polynomial 0xEDB88320,
// preset and final complement of all ones). Every decompressed byte of a
// verified entry passes through it, so the processor paths matter: the Arm
// CRC32 instructions, or carry-less multiply folding on x86-64 (the SSE4.2
// crc32 instruction computes CRC-32C, a different polynomial, and is useless
// here).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tabulo {

class Crc32 {
 public:
  // The CRC-32 of everything `crc` covers followed by `bytes`. Values in and
  // out are finished CRCs: start from 0 and chain the pieces in order; any
  // split gives the result of one call. An empty view returns `crc`.
  // Thread-safe; the path is chosen once per process.
  static uint32_t Update(uint32_t crc, std::span<const uint8_t> bytes) noexcept;

  // Name of the path Update uses ("vpclmul-avx512", "pclmul-avx", "pclmul",
  // "arm-crc", "slice8"), for benchmarks and test logs.
  static const char* PathName() noexcept;
};

// Same-signature twins of Update. Bytewise is the one-table definition and
// the oracle of the tests; Scalar (slice-by-8) is the portable path.
uint32_t Crc32UpdateBytewise(uint32_t crc, std::span<const uint8_t> bytes) noexcept;
uint32_t Crc32UpdateScalar(uint32_t crc, std::span<const uint8_t> bytes) noexcept;

#if !defined(TABULO_FORCE_SCALAR) && defined(__x86_64__)
#define TABULO_CRC32_HAVE_PCLMUL 1
// PCLMULQDQ folding; callable only when Crc32PclmulSupported().
uint32_t Crc32UpdatePclmul(uint32_t crc, std::span<const uint8_t> bytes) noexcept;
bool Crc32PclmulSupported() noexcept;
// The same folding in AVX (VEX) encoding; callable when Crc32PclmulAvxSupported().
uint32_t Crc32UpdatePclmulAvx(uint32_t crc, std::span<const uint8_t> bytes) noexcept;
bool Crc32PclmulAvxSupported() noexcept;
// The folding 512 bits wide (VPCLMULQDQ on ZMM registers); callable when
// Crc32VpclmulAvx512Supported(), which also asks the OS saves the ZMM state.
uint32_t Crc32UpdateVpclmulAvx512(uint32_t crc, std::span<const uint8_t> bytes) noexcept;
bool Crc32VpclmulAvx512Supported() noexcept;

// The folding constants of the carry-less paths: `key` is x^n mod P,
// bit-reflected over 32 bits and shifted left once.
struct Crc32FoldKey {
  uint32_t n;
  uint64_t key;
};
std::span<const Crc32FoldKey> Crc32FoldKeys() noexcept;
#endif

#if !defined(TABULO_FORCE_SCALAR) && defined(__aarch64__) && defined(__ARM_FEATURE_CRC32)
#define TABULO_CRC32_HAVE_ARM 1
// The ARMv8 CRC32X/CRC32B instructions (compiled in with +crc).
uint32_t Crc32UpdateArm(uint32_t crc, std::span<const uint8_t> bytes) noexcept;
#endif

}  // namespace tabulo
