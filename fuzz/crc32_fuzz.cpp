// CRC-32 twins and chaining: every path gives the byte-table result, and
// splitting the input at positions drawn from its own bytes and chaining the
// pieces gives the one-call result.
#include <cstdint>
#include <span>

#include "core/zip/crc32.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tabulo;
  std::span<const uint8_t> all(data, size);
  const uint32_t seed = size >= 4 ? (uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
                                     uint32_t{data[3]} << 24)
                                  : 0;
  const uint32_t want = Crc32UpdateBytewise(seed, all);
  if (Crc32UpdateScalar(seed, all) != want) __builtin_trap();
  if (Crc32::Update(seed, all) != want) __builtin_trap();
#if defined(TABULO_CRC32_HAVE_PCLMUL)
  if (Crc32PclmulSupported() && Crc32UpdatePclmul(seed, all) != want) __builtin_trap();
  if (Crc32PclmulAvxSupported() && Crc32UpdatePclmulAvx(seed, all) != want) __builtin_trap();
  if (Crc32VpclmulAvx512Supported() && Crc32UpdateVpclmulAvx512(seed, all) != want) __builtin_trap();
#endif
#if defined(TABULO_CRC32_HAVE_ARM)
  if (Crc32UpdateArm(seed, all) != want) __builtin_trap();
#endif
  // Cuts at offsets taken from the data itself.
  uint32_t c = seed;
  size_t pos = 0;
  size_t k = 0;
  while (pos < size) {
    size_t step = 1 + (size_t{data[k % size]} * 7 + k) % 300;
    step = step > size - pos ? size - pos : step;
    c = Crc32::Update(c, all.subspan(pos, step));
    pos += step;
    ++k;
  }
  if (c != want) __builtin_trap();
  return 0;
}
