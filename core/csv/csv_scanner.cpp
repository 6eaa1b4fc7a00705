#include "core/csv/csv_scanner.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#if !defined(TABULO_FORCE_SCALAR) && defined(__x86_64__)
#include <immintrin.h>
#define TABULO_CSV_X86 1
#endif
#if !defined(TABULO_FORCE_SCALAR) && defined(__ARM_NEON)
#include <arm_neon.h>
#define TABULO_CSV_NEON 1
#if defined(__ARM_FEATURE_CRYPTO) || defined(__ARM_FEATURE_AES)
#define TABULO_CSV_PMULL 1
#endif
#endif

namespace tabulo {

// ---------------------------------------------------------------------------
// Portable kernels

namespace {

constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;
constexpr uint64_t kOnes = 0x0101010101010101ULL;

// High bit of each byte of the result set exactly where the byte of w equals
// the byte of `pattern`: ((x & 7F) + 7F) | x has the high bit set for every
// non-zero byte of x without borrowing across bytes.
inline uint64_t EqBytes(uint64_t w, uint64_t pattern) {
  uint64_t x = w ^ pattern;
  return ~(((x & kLow7) + kLow7) | x) & kHigh;
}

// Packs the high bits of the eight bytes into bits 0..7: byte i's bit (at 8i+7,
// shifted to 8i) times 2^(56-7i) lands at 56+i; the partial products for other
// bytes all fall on distinct positions outside the top byte, so nothing carries.
inline uint64_t PackHighBits(uint64_t eq) { return ((eq >> 7) * 0x0102040810204080ULL) >> 56; }

}  // namespace

CsvBlockMasks ClassifyCsvBlockScalar(const uint8_t* block, uint8_t delimiter, uint8_t quote) {
  const uint64_t pq = kOnes * quote, pd = kOnes * delimiter, pcr = kOnes * 13, plf = kOnes * 10;
  CsvBlockMasks m;
  for (int i = 0; i < 8; ++i) {
    uint64_t w;
    std::memcpy(&w, block + 8 * i, 8);
    const uint64_t cr = EqBytes(w, pcr), lf = EqBytes(w, plf);
    m.quote |= PackHighBits(EqBytes(w, pq)) << (8 * i);
    m.separator |= PackHighBits(EqBytes(w, pd) | cr | lf) << (8 * i);
    m.cr |= PackHighBits(cr) << (8 * i);
    m.lf |= PackHighBits(lf) << (8 * i);
  }
  return m;
}

uint64_t PrefixXorScalar(uint64_t x) {
  x ^= x << 1;
  x ^= x << 2;
  x ^= x << 4;
  x ^= x << 8;
  x ^= x << 16;
  x ^= x << 32;
  return x;
}

uint16_t ClassifyCsv16Scalar(const uint8_t* p, uint8_t delimiter, uint8_t quote) {
  const uint64_t pq = kOnes * quote, pd = kOnes * delimiter, pcr = kOnes * 13, plf = kOnes * 10;
  uint16_t mask = 0;
  for (int i = 0; i < 2; ++i) {
    uint64_t w;
    std::memcpy(&w, p + 8 * i, 8);
    uint64_t eq = EqBytes(w, pq) | EqBytes(w, pd) | EqBytes(w, pcr) | EqBytes(w, plf);
    mask = static_cast<uint16_t>(mask | (PackHighBits(eq) << (8 * i)));
  }
  return mask;
}

// ---------------------------------------------------------------------------
// x86-64 kernels. SSE2 is the baseline; PCLMULQDQ and AVX2 live only in
// functions marked with their target and are reached only after the CPU check.

#if TABULO_CSV_X86

CsvBlockMasks ClassifyCsvBlockSse2(const uint8_t* block, uint8_t delimiter, uint8_t quote) {
  const __m128i vq = _mm_set1_epi8(static_cast<char>(quote));
  const __m128i vd = _mm_set1_epi8(static_cast<char>(delimiter));
  const __m128i vcr = _mm_set1_epi8(13);
  const __m128i vlf = _mm_set1_epi8(10);
  CsvBlockMasks m;
  for (int i = 0; i < 4; ++i) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * i));
    const int shift = 16 * i;
    const __m128i cr = _mm_cmpeq_epi8(v, vcr), lf = _mm_cmpeq_epi8(v, vlf);
    const __m128i sep = _mm_or_si128(_mm_cmpeq_epi8(v, vd), _mm_or_si128(cr, lf));
    m.quote |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(v, vq)))) << shift;
    m.separator |= uint64_t(uint32_t(_mm_movemask_epi8(sep))) << shift;
    m.cr |= uint64_t(uint32_t(_mm_movemask_epi8(cr))) << shift;
    m.lf |= uint64_t(uint32_t(_mm_movemask_epi8(lf))) << shift;
  }
  return m;
}

__attribute__((target("avx2"))) CsvBlockMasks ClassifyCsvBlockAvx2(const uint8_t* block,
                                                                   uint8_t delimiter,
                                                                   uint8_t quote) {
  const __m256i vq = _mm256_set1_epi8(static_cast<char>(quote));
  const __m256i vd = _mm256_set1_epi8(static_cast<char>(delimiter));
  const __m256i vcr = _mm256_set1_epi8(13);
  const __m256i vlf = _mm256_set1_epi8(10);
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 32));
  auto pack = [](__m256i l, __m256i h) __attribute__((target("avx2"))) {
    return uint64_t(uint32_t(_mm256_movemask_epi8(l))) |
           (uint64_t(uint32_t(_mm256_movemask_epi8(h))) << 32);
  };
  const __m256i cr_lo = _mm256_cmpeq_epi8(lo, vcr), cr_hi = _mm256_cmpeq_epi8(hi, vcr);
  const __m256i lf_lo = _mm256_cmpeq_epi8(lo, vlf), lf_hi = _mm256_cmpeq_epi8(hi, vlf);
  CsvBlockMasks m;
  m.quote = pack(_mm256_cmpeq_epi8(lo, vq), _mm256_cmpeq_epi8(hi, vq));
  m.separator =
      pack(_mm256_or_si256(_mm256_cmpeq_epi8(lo, vd), _mm256_or_si256(cr_lo, lf_lo)),
           _mm256_or_si256(_mm256_cmpeq_epi8(hi, vd), _mm256_or_si256(cr_hi, lf_hi)));
  m.cr = pack(cr_lo, cr_hi);
  m.lf = pack(lf_lo, lf_hi);
  return m;
}

__attribute__((target("pclmul"))) uint64_t PrefixXorClmul(uint64_t x) {
  __m128i r = _mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(x)),
                                   _mm_set1_epi8(static_cast<char>(0xFF)), 0);
  return static_cast<uint64_t>(_mm_cvtsi128_si64(r));
}

uint16_t ClassifyCsv16Sse2(const uint8_t* p, uint8_t delimiter, uint8_t quote) {
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i any = _mm_or_si128(
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(quote))),
                   _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(delimiter)))),
      _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(13)), _mm_cmpeq_epi8(v, _mm_set1_epi8(10))));
  return static_cast<uint16_t>(_mm_movemask_epi8(any));
}

#endif  // TABULO_CSV_X86

// ---------------------------------------------------------------------------
// aarch64 kernels

#if TABULO_CSV_NEON

namespace {

// 64 compare results (0xFF / 0x00 per byte) to a 64-bit mask: keep one weight
// bit per byte, then three rounds of pairwise adds fold each group of eight
// bytes into one byte.
inline uint64_t NeonMask64(uint8x16_t c0, uint8x16_t c1, uint8x16_t c2, uint8x16_t c3) {
  const uint8x16_t weights = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  uint8x16_t s0 = vpaddq_u8(vandq_u8(c0, weights), vandq_u8(c1, weights));
  uint8x16_t s1 = vpaddq_u8(vandq_u8(c2, weights), vandq_u8(c3, weights));
  s0 = vpaddq_u8(s0, s1);
  s0 = vpaddq_u8(s0, s0);
  return vgetq_lane_u64(vreinterpretq_u64_u8(s0), 0);
}

}  // namespace

CsvBlockMasks ClassifyCsvBlockNeon(const uint8_t* block, uint8_t delimiter, uint8_t quote) {
  const uint8x16_t v0 = vld1q_u8(block), v1 = vld1q_u8(block + 16);
  const uint8x16_t v2 = vld1q_u8(block + 32), v3 = vld1q_u8(block + 48);
  const uint8x16_t pq = vdupq_n_u8(quote), pd = vdupq_n_u8(delimiter);
  const uint8x16_t pcr = vdupq_n_u8(13), plf = vdupq_n_u8(10);
  const uint8x16_t cr0 = vceqq_u8(v0, pcr), cr1 = vceqq_u8(v1, pcr);
  const uint8x16_t cr2 = vceqq_u8(v2, pcr), cr3 = vceqq_u8(v3, pcr);
  const uint8x16_t lf0 = vceqq_u8(v0, plf), lf1 = vceqq_u8(v1, plf);
  const uint8x16_t lf2 = vceqq_u8(v2, plf), lf3 = vceqq_u8(v3, plf);
  CsvBlockMasks m;
  m.quote = NeonMask64(vceqq_u8(v0, pq), vceqq_u8(v1, pq), vceqq_u8(v2, pq), vceqq_u8(v3, pq));
  m.separator = NeonMask64(vorrq_u8(vceqq_u8(v0, pd), vorrq_u8(cr0, lf0)),
                           vorrq_u8(vceqq_u8(v1, pd), vorrq_u8(cr1, lf1)),
                           vorrq_u8(vceqq_u8(v2, pd), vorrq_u8(cr2, lf2)),
                           vorrq_u8(vceqq_u8(v3, pd), vorrq_u8(cr3, lf3)));
  m.cr = NeonMask64(cr0, cr1, cr2, cr3);
  m.lf = NeonMask64(lf0, lf1, lf2, lf3);
  return m;
}

uint64_t PrefixXorNeon(uint64_t x) {
#if TABULO_CSV_PMULL
  poly128_t r = vmull_p64(static_cast<poly64_t>(x), static_cast<poly64_t>(~uint64_t{0}));
  return vgetq_lane_u64(vreinterpretq_u64_p128(r), 0);
#else
  return PrefixXorScalar(x);
#endif
}

uint16_t ClassifyCsv16Neon(const uint8_t* p, uint8_t delimiter, uint8_t quote) {
  const uint8x16_t v = vld1q_u8(p);
  uint8x16_t any = vorrq_u8(vorrq_u8(vceqq_u8(v, vdupq_n_u8(quote)), vceqq_u8(v, vdupq_n_u8(delimiter))),
                            vorrq_u8(vceqq_u8(v, vdupq_n_u8(13)), vceqq_u8(v, vdupq_n_u8(10))));
  const uint8x16_t weights = {1, 2, 4, 8, 16, 32, 64, 128, 1, 2, 4, 8, 16, 32, 64, 128};
  uint8x16_t s = vandq_u8(any, weights);
  s = vpaddq_u8(s, s);
  s = vpaddq_u8(s, s);
  s = vpaddq_u8(s, s);
  return vgetq_lane_u16(vreinterpretq_u16_u8(s), 0);
}

#endif  // TABULO_CSV_NEON

// ---------------------------------------------------------------------------
// Kernel selection

namespace {

struct KernelList {
  std::array<CsvKernel, 4> items{};
  size_t count = 0;
};

KernelList DetectKernels() {
  KernelList list;
  list.items[list.count++] = CsvKernel::kScalar;
#if TABULO_CSV_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("pclmul")) {
    list.items[list.count++] = CsvKernel::kSse2;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
        __builtin_cpu_supports("popcnt")) {
      list.items[list.count++] = CsvKernel::kAvx2;
    }
  }
#endif
#if TABULO_CSV_NEON
  list.items[list.count++] = CsvKernel::kNeon;
#endif
  return list;
}

const KernelList& Kernels() {
  static const KernelList list = DetectKernels();
  return list;
}

}  // namespace

std::span<const CsvKernel> AvailableCsvKernels() {
  const KernelList& list = Kernels();
  return {list.items.data(), list.count};
}

CsvKernel BestCsvKernel() {
  const KernelList& list = Kernels();
  return list.items[list.count - 1];
}

const char* CsvKernelName(CsvKernel kernel) {
  switch (kernel) {
    case CsvKernel::kScalar: return "scalar";
    case CsvKernel::kSse2: return "sse2";
    case CsvKernel::kAvx2: return "avx2";
    case CsvKernel::kNeon: return "neon";
  }
  return "?";
}

CsvBlockMasks ClassifyCsvBlock(CsvKernel kernel, const uint8_t* block, uint8_t delimiter,
                               uint8_t quote) {
  switch (kernel) {
#if TABULO_CSV_X86
    case CsvKernel::kSse2: return ClassifyCsvBlockSse2(block, delimiter, quote);
    case CsvKernel::kAvx2: return ClassifyCsvBlockAvx2(block, delimiter, quote);
#endif
#if TABULO_CSV_NEON
    case CsvKernel::kNeon: return ClassifyCsvBlockNeon(block, delimiter, quote);
#endif
    default: return ClassifyCsvBlockScalar(block, delimiter, quote);
  }
}

// ---------------------------------------------------------------------------
// The structural step, shared by every kernel. K supplies Classify and
// PrefixXor; each instantiation is flattened into a wrapper that carries the
// kernel's target, so the vector compares and the carry-less multiply inline.

namespace {

struct ScalarKernel {
  static CsvBlockMasks Classify(const uint8_t* p, uint8_t d, uint8_t q) {
    return ClassifyCsvBlockScalar(p, d, q);
  }
  static uint64_t PrefixXor(uint64_t x) { return PrefixXorScalar(x); }
};
#if TABULO_CSV_X86
struct Sse2Kernel {
  static CsvBlockMasks Classify(const uint8_t* p, uint8_t d, uint8_t q) {
    return ClassifyCsvBlockSse2(p, d, q);
  }
  static uint64_t PrefixXor(uint64_t x) { return PrefixXorClmul(x); }
};
struct Avx2Kernel {
  static CsvBlockMasks Classify(const uint8_t* p, uint8_t d, uint8_t q) {
    return ClassifyCsvBlockAvx2(p, d, q);
  }
  static uint64_t PrefixXor(uint64_t x) { return PrefixXorClmul(x); }
};
#endif
#if TABULO_CSV_NEON
struct NeonKernel {
  static CsvBlockMasks Classify(const uint8_t* p, uint8_t d, uint8_t q) {
    return ClassifyCsvBlockNeon(p, d, q);
  }
  static uint64_t PrefixXor(uint64_t x) { return PrefixXorNeon(x); }
};
#endif

}  // namespace

template <typename K>
inline bool CsvNextBlockImpl(CsvStructuralScanner& s) {
  if (s.stopped_ || s.position_ >= s.size_) return false;
  CsvBlockMasks m;
  uint64_t valid = ~uint64_t{0};
  const size_t remaining = s.size_ - s.position_;
  if (remaining >= 64) [[likely]] {
    m = K::Classify(s.data_ + s.position_, s.delimiter_, s.quote_);
  } else {
    alignas(64) uint8_t tail[64] = {};
    std::memcpy(tail, s.data_ + s.position_, remaining);
    m = K::Classify(tail, s.delimiter_, s.quote_);
    valid = (uint64_t{1} << remaining) - 1;
    m.quote &= valid;
    m.separator &= valid;
    m.cr &= valid;
    m.lf &= valid;
  }
  s.block_base_ = s.position_;
  s.position_ += 64;

  if ((m.quote | s.in_quote_ | s.prev_close_quote_) == 0) {
    // No quote in or around the block: every delimiter and terminator is
    // structural except the LF completing a CR LF pair.
    const uint64_t any = m.separator;
    s.structural_ = any & ~(m.lf & (s.prev_cr_ | (m.cr << 1)));
    s.escaped_ = 0;
    s.prev_structural_ = any >> 63;
    s.prev_cr_ = m.cr >> 63;
    return true;
  }

  const uint64_t inside = K::PrefixXor(m.quote) ^ s.in_quote_;
  const uint64_t open_q = m.quote & inside;
  const uint64_t close_q = m.quote & ~inside;
  const uint64_t sep = m.separator & ~inside;
  const uint64_t field_start = s.prev_structural_ | (sep << 1);
  const uint64_t after_close = s.prev_close_quote_ | (close_q << 1);
  // Every CR counts for the CR LF rule, quoted or not: a CR and the LF right
  // after it are always on the same side of every quote (no quote lies between
  // them), and an LF inside quotes is no separator anyway.
  const uint64_t after_cr = s.prev_cr_ | (m.cr << 1);
  uint64_t structural = sep & ~(m.lf & after_cr);
  uint64_t escaped = open_q & after_close;
  s.in_quote_ = uint64_t{0} - (inside >> 63);
  s.prev_structural_ = sep >> 63;
  s.prev_close_quote_ = close_q >> 63;
  s.prev_cr_ = m.cr >> 63;
  // Bytes that break the pattern: text right after a closing quote, or a quote
  // opening in the middle of a field. Everything from the first such byte on
  // belongs to the scalar path.
  const uint64_t irregular =
      (after_close & ~(sep | open_q) & valid) | (open_q & ~(field_start | after_close));
  if (irregular != 0) {
    const uint64_t keep = (uint64_t{1} << std::countr_zero(irregular)) - 1;
    structural &= keep;
    escaped &= keep;
    s.stopped_ = true;
  }
  s.structural_ = structural;
  s.escaped_ = escaped;
  return true;
}

template <typename K>
inline size_t CsvNextBlocksImpl(CsvStructuralScanner& s, CsvStructuralScanner::BlockBits* out,
                                size_t max) {
  // Full blocks with the carries in registers; the tail and the stop go
  // through the one-block step.
  size_t n = 0;
  if (!s.stopped_) {
    uint64_t in_quote = s.in_quote_, prev_sep = s.prev_structural_;
    uint64_t prev_close = s.prev_close_quote_, prev_cr = s.prev_cr_;
    const uint8_t* p = s.data_ + s.position_;
    const size_t full = s.position_ < s.size_ ? std::min(max, (s.size_ - s.position_) / 64) : 0;
    const uint8_t d = s.delimiter_, q = s.quote_;
    CsvStructuralScanner::BlockBits* o = out;
    CsvStructuralScanner::BlockBits* const o_end = out + full;
    for (; o != o_end; ++o, p += 64) {
      const CsvBlockMasks m = K::Classify(p, d, q);
      // The LFs that complete a CR LF pair. Most data has no CR at all: the
      // LF mask is then never needed, and the compiler sinks its extraction
      // into this branch.
      uint64_t crlf = 0;
      if ((m.cr | prev_cr) != 0) [[unlikely]] crlf = m.lf & (prev_cr | (m.cr << 1));
      const uint64_t inside = K::PrefixXor(m.quote) ^ in_quote;
      const uint64_t open_q = m.quote & inside;
      const uint64_t close_q = m.quote & ~inside;
      const uint64_t sep = m.separator & ~inside;
      const uint64_t after_close = prev_close | (close_q << 1);
      const uint64_t irregular = (after_close & ~(sep | open_q)) |
                                 (open_q & ~(prev_sep | (sep << 1) | after_close));
      if (irregular != 0) [[unlikely]] break;  // the one-block step cuts and stops
      o->structural = sep & ~crlf;
      o->escaped = open_q & after_close;
      in_quote = uint64_t{0} - (inside >> 63);
      prev_sep = sep >> 63;
      prev_close = close_q >> 63;
      prev_cr = m.cr >> 63;
    }
    n = static_cast<size_t>(o - out);
    const size_t pos = static_cast<size_t>(p - s.data_);
    s.in_quote_ = in_quote;
    s.prev_structural_ = prev_sep;
    s.prev_close_quote_ = prev_close;
    s.prev_cr_ = prev_cr;
    s.position_ = pos;
    if (n > 0) {
      s.block_base_ = pos - 64;
      s.structural_ = out[n - 1].structural;
      s.escaped_ = out[n - 1].escaped;
    }
  }
  while (n < max && CsvNextBlockImpl<K>(s)) {
    out[n].structural = s.structural_;
    out[n].escaped = s.escaped_;
    ++n;
    if (s.stopped_) break;
  }
  return n;
}

namespace {

using BlockBits = CsvStructuralScanner::BlockBits;

__attribute__((flatten)) size_t NextBlocksScalar(CsvStructuralScanner& s, BlockBits* out, size_t max) {
  return CsvNextBlocksImpl<ScalarKernel>(s, out, max);
}
#if TABULO_CSV_X86
__attribute__((flatten, target("pclmul"))) size_t NextBlocksSse2(CsvStructuralScanner& s, BlockBits* out, size_t max) {
  return CsvNextBlocksImpl<Sse2Kernel>(s, out, max);
}
__attribute__((flatten, target("avx2,bmi,pclmul"))) size_t NextBlocksAvx2(CsvStructuralScanner& s, BlockBits* out, size_t max) {
  return CsvNextBlocksImpl<Avx2Kernel>(s, out, max);
}
#endif
#if TABULO_CSV_NEON
__attribute__((flatten)) size_t NextBlocksNeon(CsvStructuralScanner& s, BlockBits* out, size_t max) {
  return CsvNextBlocksImpl<NeonKernel>(s, out, max);
}
#endif

__attribute__((flatten)) bool NextBlockScalar(CsvStructuralScanner& s) {
  return CsvNextBlockImpl<ScalarKernel>(s);
}
#if TABULO_CSV_X86
__attribute__((flatten, target("pclmul"))) bool NextBlockSse2(CsvStructuralScanner& s) {
  return CsvNextBlockImpl<Sse2Kernel>(s);
}
__attribute__((flatten, target("avx2,bmi,pclmul"))) bool NextBlockAvx2(CsvStructuralScanner& s) {
  return CsvNextBlockImpl<Avx2Kernel>(s);
}
#endif
#if TABULO_CSV_NEON
__attribute__((flatten)) bool NextBlockNeon(CsvStructuralScanner& s) {
  return CsvNextBlockImpl<NeonKernel>(s);
}
#endif

// A kernel the build or processor lacks falls back to the portable one, so a
// caller can never reach an instruction the CPU does not have.
CsvKernel Usable(CsvKernel kernel) {
  for (CsvKernel k : AvailableCsvKernels()) {
    if (k == kernel) return kernel;
  }
  return CsvKernel::kScalar;
}

}  // namespace

CsvStructuralScanner::CsvStructuralScanner(uint8_t delimiter, uint8_t quote, CsvKernel kernel)
    : delimiter_(delimiter), quote_(quote), kernel_(Usable(kernel)) {
  switch (kernel_) {
#if TABULO_CSV_X86
    case CsvKernel::kSse2: next_block_ = NextBlockSse2; next_blocks_ = NextBlocksSse2; break;
    case CsvKernel::kAvx2: next_block_ = NextBlockAvx2; next_blocks_ = NextBlocksAvx2; break;
#endif
#if TABULO_CSV_NEON
    case CsvKernel::kNeon: next_block_ = NextBlockNeon; next_blocks_ = NextBlocksNeon; break;
#endif
    default: next_block_ = NextBlockScalar; next_blocks_ = NextBlocksScalar; break;
  }
}

void CsvStructuralScanner::Reset(std::span<const uint8_t> data, size_t position) {
  data_ = data.data();
  size_ = data.size();
  position_ = position;
  block_base_ = position;
  structural_ = 0;
  escaped_ = 0;
  in_quote_ = 0;
  prev_structural_ = 1;
  prev_close_quote_ = 0;
  prev_cr_ = 0;
  stopped_ = false;
}

// ---------------------------------------------------------------------------
// Flattening bits to positions

CsvFlatCounts FlattenCsvBlocksScalar(const CsvStructuralScanner::BlockBits* blocks, size_t n,
                                     int32_t base, int32_t* structural, int32_t* escaped) {
  CsvFlatCounts c;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t at = static_cast<uint32_t>(base) + 64 * static_cast<uint32_t>(i);
    for (uint64_t b = blocks[i].structural; b != 0; b &= b - 1) {
      structural[c.structural++] =
          static_cast<int32_t>(at + static_cast<uint32_t>(std::countr_zero(b)));
    }
    for (uint64_t e = blocks[i].escaped; e != 0; e &= e - 1) {
      escaped[c.escaped++] = static_cast<int32_t>(at + static_cast<uint32_t>(std::countr_zero(e)));
    }
  }
  return c;
}

#if TABULO_CSV_X86
// Eight positions per block whatever its count (tzcnt of the emptied word
// gives 64: those entries are overwritten by the next block or lie past the
// count), then eight more only for the rare fuller block: the branches follow
// the count's rough size, which barely changes from block to block, where a
// branch per bit mispredicts at every block's last bit. Unsigned sums: a
// filler entry may pass INT32_MAX next to a window of that size, and wraps.
__attribute__((target("popcnt,bmi"))) CsvFlatCounts FlattenCsvBlocksBmi(
    const CsvStructuralScanner::BlockBits* blocks, size_t n, int32_t base, int32_t* structural,
    int32_t* escaped) {
  CsvFlatCounts c;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t at = static_cast<uint32_t>(base) + 64 * static_cast<uint32_t>(i);
    uint64_t b = blocks[i].structural;
    const int count = __builtin_popcountll(b);
    int32_t* w = structural + c.structural;
    for (int k = 0; k < 8; ++k) {
      w[k] = static_cast<int32_t>(at + static_cast<uint32_t>(__builtin_ia32_tzcnt_u64(b)));
      b &= b - 1;
    }
    if (count > 8) [[unlikely]] {
      for (int k = 8; k < 16; ++k) {
        w[k] = static_cast<int32_t>(at + static_cast<uint32_t>(__builtin_ia32_tzcnt_u64(b)));
        b &= b - 1;
      }
      for (int k = 16; b != 0; ++k) {
        w[k] = static_cast<int32_t>(at + static_cast<uint32_t>(__builtin_ia32_tzcnt_u64(b)));
        b &= b - 1;
      }
    }
    c.structural += static_cast<size_t>(count);
    for (uint64_t e = blocks[i].escaped; e != 0; e &= e - 1) {
      escaped[c.escaped++] =
          static_cast<int32_t>(at + static_cast<uint32_t>(__builtin_ia32_tzcnt_u64(e)));
    }
  }
  return c;
}
#endif

CsvFlatCounts FlattenCsvBlocks(CsvKernel kernel, const CsvStructuralScanner::BlockBits* blocks,
                               size_t n, int32_t base, int32_t* structural, int32_t* escaped) {
#if TABULO_CSV_X86
  if (kernel == CsvKernel::kAvx2) {
    return FlattenCsvBlocksBmi(blocks, n, base, structural, escaped);
  }
#else
  (void)kernel;
#endif
  return FlattenCsvBlocksScalar(blocks, n, base, structural, escaped);
}

// ---------------------------------------------------------------------------
// CsvByteScanner

CsvByteScanner::CsvByteScanner(std::span<const uint8_t> data, uint8_t delimiter, uint8_t quote,
                               CsvKernel kernel)
    : data_(data), delimiter_(delimiter), quote_(quote), kernel_(Usable(kernel)) {}

bool CsvByteScanner::NextBlock(uint16_t& mask, size_t& base) {
  while (data_.size() - position_ >= 16) {
    const uint8_t* p = data_.data() + position_;
    uint16_t m;
    switch (kernel_) {
#if TABULO_CSV_X86
      case CsvKernel::kSse2:
      case CsvKernel::kAvx2: m = ClassifyCsv16Sse2(p, delimiter_, quote_); break;
#endif
#if TABULO_CSV_NEON
      case CsvKernel::kNeon: m = ClassifyCsv16Neon(p, delimiter_, quote_); break;
#endif
      default: m = ClassifyCsv16Scalar(p, delimiter_, quote_); break;
    }
    base = position_;
    position_ += 16;
    if (m != 0) {
      mask = m;
      return true;
    }
  }
  mask = 0;
  base = 0;
  return false;
}

int64_t CsvByteScanner::NextScalar() {
  while (position_ < data_.size()) {
    const uint8_t c = data_[position_++];
    if (c == delimiter_ || c == quote_ || c == 13 || c == 10) {
      return static_cast<int64_t>(position_ - 1);
    }
  }
  return -1;
}

}  // namespace tabulo
