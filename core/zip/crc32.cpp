#include "core/zip/crc32.h"

#include <array>

#include "core/io/endian.h"

#if defined(TABULO_CRC32_HAVE_PCLMUL)
#include <cpuid.h>
#include <immintrin.h>
#endif
#if defined(TABULO_CRC32_HAVE_ARM)
#include <arm_acle.h>
#endif

namespace tabulo {

namespace {

// tables[0] is the classic one-byte table; tables[k] advances a byte that
// sits k positions earlier, which lets slice-by-8 fold a word per step.
// Built at compile time, so concurrent first use needs no guard.
constexpr std::array<std::array<uint32_t, 256>, 8> MakeTables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    t[0][i] = c;
  }
  for (int k = 1; k < 8; ++k) {
    for (uint32_t i = 0; i < 256; ++i) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
  }
  return t;
}

constexpr auto kTables = MakeTables();

// Works on the raw (uncomplemented) register.
inline uint32_t BytewiseRaw(uint32_t c, const uint8_t* p, size_t n) noexcept {
  for (size_t i = 0; i < n; ++i) c = kTables[0][(c ^ p[i]) & 0xFF] ^ (c >> 8);
  return c;
}

inline uint32_t Slice8Raw(uint32_t c, const uint8_t* p, size_t n) noexcept {
  while (n >= 8) {
    uint32_t lo = LoadLeUnchecked<uint32_t>(p) ^ c;
    uint32_t hi = LoadLeUnchecked<uint32_t>(p + 4);
    c = kTables[7][lo & 0xFF] ^ kTables[6][(lo >> 8) & 0xFF] ^ kTables[5][(lo >> 16) & 0xFF] ^
        kTables[4][lo >> 24] ^ kTables[3][hi & 0xFF] ^ kTables[2][(hi >> 8) & 0xFF] ^
        kTables[1][(hi >> 16) & 0xFF] ^ kTables[0][hi >> 24];
    p += 8;
    n -= 8;
  }
  return BytewiseRaw(c, p, n);
}

}  // namespace

uint32_t Crc32UpdateBytewise(uint32_t crc, std::span<const uint8_t> bytes) noexcept {
  return ~BytewiseRaw(~crc, bytes.data(), bytes.size());
}

uint32_t Crc32UpdateScalar(uint32_t crc, std::span<const uint8_t> bytes) noexcept {
  return ~Slice8Raw(~crc, bytes.data(), bytes.size());
}

#if defined(TABULO_CRC32_HAVE_PCLMUL)

// Carry-less multiply folding. A 128-bit lane holding the running remainder
// is moved D bits further along the message by multiplying its two halves by
// x^(D+32) and x^(D-32) mod P (bit-reflected, shifted left once because the
// reflected product lands one bit low). Eight lanes fold 128 bytes per step
// so that eight independent multiply chains hide the multiplier's latency;
// one lane folds the rest 16 bytes at a time; then a 64-bit fold, a 32-bit
// fold and a Barrett reduction leave the 32-bit remainder. Constants are
// rev32(x^n mod P) << 1 for the n named beside them; the Barrett pair is P
// itself and floor(x^64 / P), each reflected over 33 bits.
namespace {

constexpr uint64_t kFold1024Lo = 0x1e88ef372;  // n = 1024 + 32
constexpr uint64_t kFold1024Hi = 0x14a7fe880;  // n = 1024 - 32
constexpr uint64_t kFold128Lo = 0x1751997d0;   // n = 128 + 32
constexpr uint64_t kFold128Hi = 0x0ccaa009e;   // n = 128 - 32
constexpr uint64_t kFold64 = 0x163cd6124;      // n = 64
constexpr uint64_t kBarrettP = 0x1db710641;
constexpr uint64_t kBarrettU = 0x1f7011641;

constexpr size_t kPrefetchFrom = 8 * 1024;
constexpr size_t kPrefetchAhead = 2048;

__attribute__((target("pclmul,sse4.1"), always_inline)) inline __m128i Fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

__attribute__((target("pclmul,sse4.1"), always_inline)) inline __m128i Load(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

}  // namespace

bool Crc32PclmulSupported() noexcept {
  __builtin_cpu_init();  // harmless if done; needed if this runs from a constructor
  return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
}

namespace {

// Folds the 16-byte blocks that remain into `x`, reduces it to the 32-bit
// register and runs the last few bytes through the tables. `x` holds the
// message bits just before `p`, the incoming register already added in.
__attribute__((target("pclmul,sse4.1"), always_inline)) inline uint32_t FoldTail(__m128i x, const uint8_t* p,
                                                                                size_t n) noexcept {
  const __m128i k128 = _mm_set_epi64x(static_cast<int64_t>(kFold128Hi), static_cast<int64_t>(kFold128Lo));
  while (n >= 16) {
    x = _mm_xor_si128(Fold(x, k128), Load(p));
    p += 16;
    n -= 16;
  }

  // 128 -> 64 bits: the low half times x^96, added to the high half; this
  // also appends the 32 zero bits a CRC implies.
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  x = _mm_xor_si128(_mm_srli_si128(x, 8), _mm_clmulepi64_si128(k128, x, 0x01));
  // 64 -> 32 bits.
  const __m128i k64 = _mm_set_epi64x(0, static_cast<int64_t>(kFold64));
  x = _mm_xor_si128(_mm_srli_si128(x, 4), _mm_clmulepi64_si128(_mm_and_si128(x, mask32), k64, 0x00));
  // Barrett reduction of the remaining 64-bit value modulo P.
  const __m128i barrett = _mm_set_epi64x(static_cast<int64_t>(kBarrettU), static_cast<int64_t>(kBarrettP));
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), barrett, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), barrett, 0x00);
  const uint32_t c = static_cast<uint32_t>(_mm_extract_epi32(_mm_xor_si128(x, t), 1));
  return Slice8Raw(c, p, n);
}

__attribute__((target("pclmul,sse4.1"), always_inline)) inline uint32_t PclmulRaw(uint32_t c, const uint8_t* p,
                                                                                 size_t n) noexcept {
  // Below 64 bytes the fixed cost of the reduction outweighs the folding.
  if (n < 64) return Slice8Raw(c, p, n);

  __m128i x;
  const __m128i k128 = _mm_set_epi64x(static_cast<int64_t>(kFold128Hi), static_cast<int64_t>(kFold128Lo));
  if (n >= 256) {
    const __m128i k1024 =
        _mm_set_epi64x(static_cast<int64_t>(kFold1024Hi), static_cast<int64_t>(kFold1024Lo));
    __m128i x0 = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    __m128i x1 = Load(p + 16), x2 = Load(p + 32), x3 = Load(p + 48);
    __m128i x4 = Load(p + 64), x5 = Load(p + 80), x6 = Load(p + 96), x7 = Load(p + 112);
    p += 128;
    n -= 128;
    // Over long buffers the folding outruns the hardware prefetcher's
    // stream from memory; asking for the lines 2 KiB ahead gains a fifth.
    // Prefetches never fault, so running past the end is harmless; short
    // buffers skip them, as they would only cost issue slots in cache.
    const bool prefetch = n >= kPrefetchFrom;
    while (n >= 128) {
      if (prefetch) {
        _mm_prefetch(reinterpret_cast<const char*>(p) + kPrefetchAhead, _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char*>(p) + kPrefetchAhead + 64, _MM_HINT_T0);
      }
      x0 = _mm_xor_si128(Fold(x0, k1024), Load(p));
      x1 = _mm_xor_si128(Fold(x1, k1024), Load(p + 16));
      x2 = _mm_xor_si128(Fold(x2, k1024), Load(p + 32));
      x3 = _mm_xor_si128(Fold(x3, k1024), Load(p + 48));
      x4 = _mm_xor_si128(Fold(x4, k1024), Load(p + 64));
      x5 = _mm_xor_si128(Fold(x5, k1024), Load(p + 80));
      x6 = _mm_xor_si128(Fold(x6, k1024), Load(p + 96));
      x7 = _mm_xor_si128(Fold(x7, k1024), Load(p + 112));
      p += 128;
      n -= 128;
    }
    x = _mm_xor_si128(Fold(x0, k128), x1);
    x = _mm_xor_si128(Fold(x, k128), x2);
    x = _mm_xor_si128(Fold(x, k128), x3);
    x = _mm_xor_si128(Fold(x, k128), x4);
    x = _mm_xor_si128(Fold(x, k128), x5);
    x = _mm_xor_si128(Fold(x, k128), x6);
    x = _mm_xor_si128(Fold(x, k128), x7);
  } else {
    x = _mm_xor_si128(Load(p), _mm_cvtsi32_si128(static_cast<int>(c)));
    p += 16;
    n -= 16;
  }
  return FoldTail(x, p, n);
}

}  // namespace

__attribute__((target("pclmul,sse4.1"))) uint32_t Crc32UpdatePclmul(uint32_t crc,
                                                                    std::span<const uint8_t> bytes) noexcept {
  return ~PclmulRaw(~crc, bytes.data(), bytes.size());
}

// The same folding in VEX encoding: three-operand forms drop the register
// copies the two-operand SSE forms need around every multiply.
__attribute__((target("pclmul,avx2"))) uint32_t Crc32UpdatePclmulAvx(uint32_t crc,
                                                                    std::span<const uint8_t> bytes) noexcept {
  return ~PclmulRaw(~crc, bytes.data(), bytes.size());
}

bool Crc32PclmulAvxSupported() noexcept { return Crc32PclmulSupported() && __builtin_cpu_supports("avx2"); }

// The same folding four 512-bit registers wide: VPCLMULQDQ multiplies the
// four 128-bit lanes of a register at once, so four registers carry sixteen
// independent lanes and fold 256 bytes per step. The lanes then fold into
// one register, 64 bytes a step, and that register's four lanes into one
// 128-bit lane, each moved by its own distance to the last; the 128-bit tail
// and reduction above finish. Constants follow the rule above; for the
// distances used here they were computed with
//
//   P = 0x104C11DB7                        # x^32 + ... + 1, normal order
//   def xpow(n):                           # x^n mod P
//       r = 1
//       for _ in range(n):
//           r <<= 1
//           if r >> 32: r ^= P
//       return r
//   def key(n): return int(f"{xpow(n):032b}"[::-1], 2) << 1
//
// and Crc32FoldKeys() lists them all for the tests to recompute.
namespace {

constexpr uint64_t kFold2048Lo = 0x11542778a;  // n = 2048 + 32
constexpr uint64_t kFold2048Hi = 0x1322d1430;  // n = 2048 - 32
constexpr uint64_t kFold512Lo = 0x154442bd4;   // n = 512 + 32
constexpr uint64_t kFold512Hi = 0x1c6e41596;   // n = 512 - 32
constexpr uint64_t kFold384Lo = 0x03db1ecdc;   // n = 384 + 32
constexpr uint64_t kFold384Hi = 0x174359406;   // n = 384 - 32
constexpr uint64_t kFold256Lo = 0x0f1da05aa;   // n = 256 + 32
constexpr uint64_t kFold256Hi = 0x15a546366;   // n = 256 - 32

constexpr Crc32FoldKey kFoldKeys[] = {
    {1024 + 32, kFold1024Lo}, {1024 - 32, kFold1024Hi}, {128 + 32, kFold128Lo}, {128 - 32, kFold128Hi},
    {64, kFold64},            {2048 + 32, kFold2048Lo}, {2048 - 32, kFold2048Hi}, {512 + 32, kFold512Lo},
    {512 - 32, kFold512Hi},   {384 + 32, kFold384Lo},   {384 - 32, kFold384Hi},   {256 + 32, kFold256Lo},
    {256 - 32, kFold256Hi},
};

// From two 64-byte blocks on, the wide path is 1.5x the 128-bit one or more
// (Zen 4, pieces in cache); below, the gain is within a tenth and the
// 128-bit path, which hands sub-64-byte inputs to the tables, keeps them.
constexpr size_t kAvx512From = 128;

#define TABULO_CRC32_AVX512_TARGET "pclmul,avx2,avx512f,avx512vl,avx512bw,vpclmulqdq"

__attribute__((target(TABULO_CRC32_AVX512_TARGET), always_inline)) inline __m512i Fold512(__m512i x, __m512i k,
                                                                                         __m512i next) {
  // 0x96: the three-way exclusive or.
  return _mm512_ternarylogic_epi64(_mm512_clmulepi64_epi128(x, k, 0x00), _mm512_clmulepi64_epi128(x, k, 0x11), next,
                                   0x96);
}

__attribute__((target(TABULO_CRC32_AVX512_TARGET), always_inline)) inline __m512i Load512(const uint8_t* p) {
  return _mm512_loadu_si512(p);
}

__attribute__((target(TABULO_CRC32_AVX512_TARGET), always_inline)) inline __m512i Keys512(uint64_t lo, uint64_t hi) {
  return _mm512_set_epi64(static_cast<int64_t>(hi), static_cast<int64_t>(lo), static_cast<int64_t>(hi),
                          static_cast<int64_t>(lo), static_cast<int64_t>(hi), static_cast<int64_t>(lo),
                          static_cast<int64_t>(hi), static_cast<int64_t>(lo));
}

// The ZMM registers and mask registers are usable only once the OS saves
// them on a context switch (XCR0 bits 1, 2 and 5-7); a kernel may leave them
// off on a CPU that has AVX-512, and the CPUID flags would still say yes.
bool OsSavesZmmState() noexcept {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0) return false;
  uint32_t xcr0_lo = 0, xcr0_hi = 0;
  __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
  constexpr uint32_t kZmmState = 0xE6;
  return (xcr0_lo & kZmmState) == kZmmState;
}

}  // namespace

std::span<const Crc32FoldKey> Crc32FoldKeys() noexcept { return kFoldKeys; }

bool Crc32VpclmulAvx512Supported() noexcept {
  return Crc32PclmulAvxSupported() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
         __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("vpclmulqdq") && OsSavesZmmState();
}

__attribute__((target(TABULO_CRC32_AVX512_TARGET))) uint32_t Crc32UpdateVpclmulAvx512(
    uint32_t crc, std::span<const uint8_t> bytes) noexcept {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  if (n < kAvx512From) return ~PclmulRaw(~crc, p, n);

  const __m512i k512 = Keys512(kFold512Lo, kFold512Hi);
  __m512i x = _mm512_xor_si512(Load512(p), _mm512_zextsi128_si512(_mm_cvtsi32_si128(static_cast<int>(~crc))));
  p += 64;
  n -= 64;
  if (n >= 192) {
    __m512i x1 = Load512(p), x2 = Load512(p + 64), x3 = Load512(p + 128);
    p += 192;
    n -= 192;
    const __m512i k2048 = Keys512(kFold2048Lo, kFold2048Hi);
    // No software prefetch here, unlike the 128-bit loop: at this rate the
    // loop waits on memory either way, and asking 2 or 4 KiB ahead measured
    // slower than leaving the stream to the hardware prefetcher.
    while (n >= 256) {
      x = Fold512(x, k2048, Load512(p));
      x1 = Fold512(x1, k2048, Load512(p + 64));
      x2 = Fold512(x2, k2048, Load512(p + 128));
      x3 = Fold512(x3, k2048, Load512(p + 192));
      p += 256;
      n -= 256;
    }
    x = Fold512(x, k512, x1);
    x = Fold512(x, k512, x2);
    x = Fold512(x, k512, x3);
  }
  while (n >= 64) {
    x = Fold512(x, k512, Load512(p));
    p += 64;
    n -= 64;
  }

  // Lanes 0, 1 and 2 move 48, 32 and 16 bytes on to lane 3, which stays.
  const __m512i k_lanes =
      _mm512_set_epi64(0, 0, static_cast<int64_t>(kFold128Hi), static_cast<int64_t>(kFold128Lo),
                       static_cast<int64_t>(kFold256Hi), static_cast<int64_t>(kFold256Lo),
                       static_cast<int64_t>(kFold384Hi), static_cast<int64_t>(kFold384Lo));
  const __m512i moved = _mm512_xor_si512(_mm512_clmulepi64_epi128(x, k_lanes, 0x00),
                                         _mm512_clmulepi64_epi128(x, k_lanes, 0x11));
  // The zero-masked extracts keep every element, so they are the plain
  // ones; GCC 12 flags a false "maybe uninitialized" in the unmasked forms
  // (and in the 512-to-256 cast, which it builds from one).
  const __m256i half = _mm256_xor_si256(_mm512_maskz_extracti64x4_epi64(0xF, moved, 0),
                                        _mm512_maskz_extracti64x4_epi64(0xF, moved, 1));
  const __m128i lane = _mm_ternarylogic_epi64(_mm256_castsi256_si128(half), _mm256_extracti128_si256(half, 1),
                                              _mm512_maskz_extracti32x4_epi32(0xF, x, 3), 0x96);
  return ~FoldTail(lane, p, n);
}

#endif  // TABULO_CRC32_HAVE_PCLMUL

#if defined(TABULO_CRC32_HAVE_ARM)

uint32_t Crc32UpdateArm(uint32_t crc, std::span<const uint8_t> bytes) noexcept {
  const uint8_t* p = bytes.data();
  size_t n = bytes.size();
  uint32_t c = ~crc;
  while (n >= 8) {
    c = __crc32d(c, LoadLeUnchecked<uint64_t>(p));
    p += 8;
    n -= 8;
  }
  while (n > 0) {
    c = __crc32b(c, *p++);
    --n;
  }
  return ~c;
}

#endif  // TABULO_CRC32_HAVE_ARM

namespace {

using UpdateFn = uint32_t (*)(uint32_t, std::span<const uint8_t>) noexcept;

struct Path {
  UpdateFn fn;
  const char* name;
};

Path SelectPath() noexcept {
#if defined(TABULO_CRC32_HAVE_ARM)
  return {Crc32UpdateArm, "arm-crc"};
#else
#if defined(TABULO_CRC32_HAVE_PCLMUL)
  if (Crc32VpclmulAvx512Supported()) return {Crc32UpdateVpclmulAvx512, "vpclmul-avx512"};
  if (Crc32PclmulAvxSupported()) return {Crc32UpdatePclmulAvx, "pclmul-avx"};
  if (Crc32PclmulSupported()) return {Crc32UpdatePclmul, "pclmul"};
#endif
  return {Crc32UpdateScalar, "slice8"};
#endif
}

const Path& ChosenPath() noexcept {
  static const Path path = SelectPath();
  return path;
}

}  // namespace

uint32_t Crc32::Update(uint32_t crc, std::span<const uint8_t> bytes) noexcept {
  if (bytes.empty()) return crc;
  return ChosenPath().fn(crc, bytes);
}

const char* Crc32::PathName() noexcept { return ChosenPath().name; }

}  // namespace tabulo
