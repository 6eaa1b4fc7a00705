/*
 * Searches byte ranges for the first position of a byte, a member or non-member of a small set, a
 * byte sequence, or a byte that XML output may have to escape, returning the length when there is
 * none. Each search exists as a scalar kernel and as vector kernels for the platform being built,
 * and short inputs fall through from wider kernels to narrower ones. Calls start at the atomic
 * pointers at the end, which first hold resolvers; a resolver picks the last family in a list
 * built once, stores its functions in the pointers and forwards the call. Loads never leave the
 * given range.
 */
#include "core/io/byte_scan.h"

#include <bit>
#include <cstring>

#include "core/io/endian.h"

#if defined(TABULO_BYTE_SCAN_X86)
#include <immintrin.h>
#endif
#if defined(TABULO_BYTE_SCAN_NEON)
#include <arm_neon.h>
#endif

namespace tabulo {
namespace {

// Expands a runtime set size into the kernel template for that size, so the
// per-block compare count is a constant. Size 0: nothing matches (FindAny
// runs off the end, FindNotIn stops at once).
#define TABULO_SET_DISPATCH(KERNEL, NOT, data, length, set) \
  switch ((set).count) {                                    \
    case 1: return KERNEL<1, NOT>(data, length, (set).bytes); \
    case 2: return KERNEL<2, NOT>(data, length, (set).bytes); \
    case 3: return KERNEL<3, NOT>(data, length, (set).bytes); \
    case 4: return KERNEL<4, NOT>(data, length, (set).bytes); \
    case 5: return KERNEL<5, NOT>(data, length, (set).bytes); \
    case 6: return KERNEL<6, NOT>(data, length, (set).bytes); \
    case 7: return KERNEL<7, NOT>(data, length, (set).bytes); \
    case 8: return KERNEL<8, NOT>(data, length, (set).bytes); \
    default: return (NOT) ? 0 : (length);                   \
  }

// ---------------------------------------------------------------------------
// Scalar twin: eight bytes per step (SWAR).

constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
constexpr uint64_t kHigh = 0x8080808080808080ULL;
// Multiplying a byte by this copies it into all eight lanes: 0x3C * kOnes = 0x3C3C3C3C3C3C3C3C. No
// lane carries into the next, since each product is at most 0xFF.
constexpr uint64_t kOnes = 0x0101010101010101ULL;

// 0x80 in exactly the bytes of x that are zero. The usual (x - 1) & ~x trick
// flags bytes above a zero byte too; this form has no false positives, so the
// lowest flag is the first match.
inline uint64_t ZeroMarks(uint64_t x) noexcept { return ~(((x & kLow7) + kLow7) | x | kLow7); }

// XOR with a splatted member turns the bytes equal to it into zero, which ZeroMarks then flags. N
// must be at least 1 because splat[0] is read unconditionally; the dispatch macro handles the
// empty set before getting here.
template <int N>
inline uint64_t SetMarks(uint64_t word, const uint64_t* splat) noexcept {
  uint64_t marks = ZeroMarks(word ^ splat[0]);
  for (int k = 1; k < N; ++k) marks |= ZeroMarks(word ^ splat[k]);
  return marks;
}

template <int N>
inline bool InSet(uint8_t b, const uint8_t* set) noexcept {
  bool in = false;
  for (int k = 0; k < N; ++k) in |= (b == set[k]);
  return in;
}

// Serves both searches: kNot = false stops at the first member of the set, kNot = true at the
// first byte outside it. Returns n when the scan runs out, including for n = 0.
template <int N, bool kNot>
size_t ScanSwar(const uint8_t* p, size_t n, const uint8_t* set) noexcept {
  uint64_t splat[N];
  for (int k = 0; k < N; ++k) splat[k] = set[k] * kOnes;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = SetMarks<N>(LoadLeUnchecked<uint64_t>(p + i), splat);
    // The marks occupy only the top bit of each byte, so after inverting, the other seven bits
    // must be masked off or each byte would look like a hit.
    if (kNot) m = ~m & kHigh;
    // The little-endian load puts p[i] in the lowest byte, so the lowest mark is the earliest
    // address. A match at offset 2 sets bit 23, and 23 >> 3 = 2.
    if (m != 0) return i + (std::countr_zero(m) >> 3);
  }
  if (i == n) return n;
  if (n >= 8) {
    // Overlapping last word: its bytes before i were already seen without a
    // match, so the lowest mark lies at or after i.
    uint64_t m = SetMarks<N>(LoadLeUnchecked<uint64_t>(p + n - 8), splat);
    if (kNot) m = ~m & kHigh;
    return m != 0 ? n - 8 + (std::countr_zero(m) >> 3) : n;
  }
  // Reached only when n < 8, so i is still 0 and no whole word can be loaded without reading past
  // the end.
  for (; i < n; ++i) {
    if (InSet<N>(p[i], set) != kNot) return i;
  }
  return n;
}

}  // namespace

// The parameter's address serves as a one-element set; the scan is finished with it before this
// function returns.
size_t FindByteScalar(const uint8_t* data, size_t length, uint8_t byte) noexcept {
  return ScanSwar<1, false>(data, length, &byte);
}
size_t FindAnyScalar(const uint8_t* data, size_t length, const ByteSet& set) noexcept {
  TABULO_SET_DISPATCH(ScanSwar, false, data, length, set)
}
size_t FindNotInScalar(const uint8_t* data, size_t length, const ByteSet& set) noexcept {
  TABULO_SET_DISPATCH(ScanSwar, true, data, length, set)
}

namespace {

// The bytes sought besides the control characters, which the kernels test as a range. The same set
// is also encoded in the nibble tables of FindXmlEscapeAvx2 and must agree with IsXmlEscapeByte,
// so a change in one place has to be made in all of them or the result would depend on the CPU and
// the input length.
constexpr uint8_t kXmlEscapeBytes[7] = {'&', '<', '>', '"', '\'', '_', 0xEF};

// 0x80 in exactly the bytes of x below 0x20 other than TAB and LF. The
// below-0x20 test adds within each byte's low seven bits (no carry crosses
// a byte), so unlike the borrow trick it marks no byte falsely and the
// exclusions cannot uncover a false mark above a TAB.
inline uint64_t XmlEscapeMarks(uint64_t x, const uint64_t* splat) noexcept {
  // Adding 0x60 carries into a byte's top bit exactly when its low seven bits are 0x20 or more:
  // 0x1F gives 0x7F, 0x20 gives 0x80. The largest sum is 0x7F + 0x60 = 0xDF, so nothing spills
  // over. OR with x covers bytes from 0x80 up, whose low seven bits may be small.
  const uint64_t at_least_32 = ((x & kLow7) + 0x6060606060606060ULL) | x;
  uint64_t marks = ~at_least_32 & kHigh;
  // TAB and LF are removed before the set marks are added, so this exclusion can affect nothing
  // but the control range.
  marks &= ~(ZeroMarks(x ^ (0x09 * kOnes)) | ZeroMarks(x ^ (0x0A * kOnes)));
  return marks | SetMarks<7>(x, splat);
}

}  // namespace

size_t FindXmlEscapeScalar(const uint8_t* data, size_t length) noexcept {
  uint64_t splat[7];
  for (int k = 0; k < 7; ++k) splat[k] = kXmlEscapeBytes[k] * kOnes;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    const uint64_t m = XmlEscapeMarks(LoadLeUnchecked<uint64_t>(data + i), splat);
    if (m != 0) return i + (std::countr_zero(m) >> 3);
  }
  // At most seven bytes remain and are tested singly, which also covers inputs shorter than a
  // word.
  for (; i < length; ++i) {
    if (IsXmlEscapeByte(data[i])) return i;
  }
  return length;
}

// Jumps between occurrences of the needle's first byte and compares the rest at each one. An empty
// needle matches at 0; an absent one gives length.
size_t FindSequenceScalar(const uint8_t* data, size_t length, const uint8_t* needle,
                          size_t needle_length) noexcept {
  if (needle_length == 0) return 0;
  // Must come before the subtraction below, which would wrap around for a needle longer than the
  // data.
  if (needle_length > length) return length;
  const size_t starts = length - needle_length + 1;  // candidate positions
  size_t i = 0;
  while (i < starts) {
    // The search is limited to candidate starts, so a hit leaves room for the whole needle. With
    // 10 bytes and a needle of 3, starts is 8 and the last start, 7, ends at byte 9.
    size_t k = FindByteScalar(data + i, starts - i, needle[0]);
    if (k == starts - i) return length;
    i += k;
    // For a one-byte needle this compares zero bytes, which counts as equal, so the first-byte hit
    // is the answer.
    if (std::memcmp(data + i + 1, needle + 1, needle_length - 1) == 0) return i;
    // Steps past the rejected start; without it the next search would find the same byte again and
    // the loop would not end.
    ++i;
  }
  return length;
}

#if defined(TABULO_BYTE_SCAN_X86) || defined(TABULO_BYTE_SCAN_NEON)
namespace {

// Candidates the vector loops left over (fewer than one block): checked one
// by one from `from`.
size_t SequenceTail(const uint8_t* data, size_t length, const uint8_t* needle, size_t needle_length,
                    size_t from) noexcept {
  size_t r = FindSequenceScalar(data + from, length - from, needle, needle_length);
  return from + r;  // r == length - from when absent, giving length
}

}  // namespace
#endif

// ---------------------------------------------------------------------------
// x86-64: SSE2 baseline, AVX2 chosen at run time.
#if defined(TABULO_BYTE_SCAN_X86)
namespace {

// Gives 0xFF in each lane that equals one of the N members and 0x00 elsewhere, so movemask can
// turn the result into one bit per byte.
template <int N>
inline __m128i Match16(__m128i x, const __m128i* splat) noexcept {
  __m128i m = _mm_cmpeq_epi8(x, splat[0]);
  for (int k = 1; k < N; ++k) m = _mm_or_si128(m, _mm_cmpeq_epi8(x, splat[k]));
  return m;
}

// The inverted form is cut to 16 bits because movemask fills only those. For a block made up
// wholly of members, b is 0xFFFF and a plain ~b would be 0xFFFF0000, a false hit beyond the block.
template <bool kNot>
inline uint32_t Bits16(__m128i m) noexcept {
  uint32_t b = static_cast<uint32_t>(_mm_movemask_epi8(m));
  return kNot ? (~b & 0xFFFFu) : b;
}

inline __m128i Load16(const uint8_t* p) noexcept {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

template <int N, bool kNot>
size_t ScanSse2(const uint8_t* p, size_t n, const uint8_t* set) noexcept {
  // Both the first block and the overlapping last one need 16 readable bytes, so shorter inputs go
  // to the scalar twin.
  if (n < 16) return ScanSwar<N, kNot>(p, n, set);
  __m128i splat[N];
  for (int k = 0; k < N; ++k) splat[k] = _mm_set1_epi8(static_cast<char>(set[k]));
  // One unaligned block, then aligned blocks from the next 16-byte boundary
  // (rechecking a few bytes is harmless): loads that split cache lines cost
  // a third of the throughput on large inputs.
  {
    uint32_t bits = Bits16<kNot>(Match16<N>(Load16(p), splat));
    if (bits != 0) return std::countr_zero(bits);
  }
  // Lands between 1 and 16, so the bytes skipped were covered by the first block. An address
  // ending in 5 gives 11; one already aligned gives 16.
  size_t i = 16 - (reinterpret_cast<uintptr_t>(p) & 15);
  for (; i + 64 <= n; i += 64) {
    __m128i m0 = Match16<N>(Load16(p + i), splat);
    __m128i m1 = Match16<N>(Load16(p + i + 16), splat);
    __m128i m2 = Match16<N>(Load16(p + i + 32), splat);
    __m128i m3 = Match16<N>(Load16(p + i + 48), splat);
    bool hit;
    // Four blocks are merged into one test. For kNot a hit is a lane where some block did not
    // match, so the AND is no longer all ones; otherwise a hit is a lane set in the OR.
    if (kNot) {
      hit = _mm_movemask_epi8(_mm_and_si128(_mm_and_si128(m0, m1), _mm_and_si128(m2, m3))) != 0xFFFF;
    } else {
      hit = _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(m0, m1), _mm_or_si128(m2, m3))) != 0;
    }
    if (hit) {
      // Joins the four masks in address order so that one count finds the earliest hit: lane 3 of
      // m2 becomes bit 32 + 3 = 35, giving i + 35. The value cannot be zero here, since hit was
      // true.
      uint64_t bits = uint64_t{Bits16<kNot>(m0)} | (uint64_t{Bits16<kNot>(m1)} << 16) |
                      (uint64_t{Bits16<kNot>(m2)} << 32) | (uint64_t{Bits16<kNot>(m3)} << 48);
      return i + std::countr_zero(bits);
    }
  }
  for (; i + 16 <= n; i += 16) {
    uint32_t bits = Bits16<kNot>(Match16<N>(Load16(p + i), splat));
    if (bits != 0) return i + std::countr_zero(bits);
  }
  if (i < n) {
    // Overlapping last block, ending at the last byte.
    uint32_t bits = Bits16<kNot>(Match16<N>(Load16(p + n - 16), splat));
    // Bytes before i were already scanned without a hit, so the lowest bit belongs to the
    // unscanned tail and the result is still the first match.
    if (bits != 0) return n - 16 + std::countr_zero(bits);
  }
  return n;
}

}  // namespace

namespace {

inline __m128i XmlEscape16(__m128i x, const __m128i* splat) noexcept {
  // SSE2 has no unsigned byte comparison, and a signed one would take 0x80 to 0xFF for negative
  // and thus below 0x20. The maximum of x and 0x1F equals 0x1F exactly when x <= 0x1F.
  const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
  const __m128i tab_lf = _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8(0x09)),
                                      _mm_cmpeq_epi8(x, _mm_set1_epi8(0x0A)));
  // _mm_andnot_si128 inverts its first operand, so this is control without TAB and LF; swapping
  // the operands would flag neither the controls nor anything else wanted.
  return _mm_or_si128(_mm_andnot_si128(tab_lf, control), Match16<7>(x, splat));
}

}  // namespace

// Same result as the scalar twin, using two blocks per step, then one, then a block that overlaps
// bytes already scanned and ends at the last byte.
size_t FindXmlEscapeSse2(const uint8_t* data, size_t length) noexcept {
  if (length < 16) return FindXmlEscapeScalar(data, length);
  __m128i splat[7];
  for (int k = 0; k < 7; ++k) splat[k] = _mm_set1_epi8(static_cast<char>(kXmlEscapeBytes[k]));
  size_t i = 0;
  for (; i + 32 <= length; i += 32) {
    const __m128i m0 = XmlEscape16(Load16(data + i), splat);
    const __m128i m1 = XmlEscape16(Load16(data + i + 16), splat);
    if (_mm_movemask_epi8(_mm_or_si128(m0, m1)) != 0) {
      // The second mask moves up by 16, so bit 16 + k stands for byte i + 16 + k and the lowest
      // bit is the earliest hit in either block.
      const uint32_t bits = Bits16<false>(m0) | (Bits16<false>(m1) << 16);
      return i + std::countr_zero(bits);
    }
  }
  for (; i + 16 <= length; i += 16) {
    const uint32_t bits = Bits16<false>(XmlEscape16(Load16(data + i), splat));
    if (bits != 0) return i + std::countr_zero(bits);
  }
  if (i < length) {
    const uint32_t bits = Bits16<false>(XmlEscape16(Load16(data + length - 16), splat));
    if (bits != 0) return length - 16 + std::countr_zero(bits);
  }
  return length;
}

size_t FindByteSse2(const uint8_t* data, size_t length, uint8_t byte) noexcept {
  return ScanSse2<1, false>(data, length, &byte);
}
size_t FindAnySse2(const uint8_t* data, size_t length, const ByteSet& set) noexcept {
  TABULO_SET_DISPATCH(ScanSse2, false, data, length, set)
}
size_t FindNotInSse2(const uint8_t* data, size_t length, const ByteSet& set) noexcept {
  TABULO_SET_DISPATCH(ScanSse2, true, data, length, set)
}

// Tests the first and the last needle byte for 16 start positions at once and
// compares the middle only for the survivors, so a common first byte ('<' in
// markup) costs little.
size_t FindSequenceSse2(const uint8_t* data, size_t length, const uint8_t* needle,
                        size_t needle_length) noexcept {
  if (needle_length == 0) return 0;
  if (needle_length > length) return length;
  // A one-byte needle has no separate first and last byte, and needle_length - 2 in the
  // comparisons below would wrap to a huge count.
  if (needle_length == 1) return FindByteSse2(data, length, needle[0]);
  const size_t starts = length - needle_length + 1;
  const size_t last = needle_length - 1;
  const __m128i first_v = _mm_set1_epi8(static_cast<char>(needle[0]));
  const __m128i last_v = _mm_set1_epi8(static_cast<char>(needle[last]));
  // A block tests starts i..i+15; its second load reads up to
  // data[i + 15 + last], in bounds while i + 16 <= starts.
  size_t i = 0;
  for (; i + 16 <= starts; i += 16) {
    uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(Load16(data + i), first_v),
                      _mm_cmpeq_epi8(Load16(data + i + last), last_v))));
    while (bits != 0) {
      size_t k = static_cast<size_t>(std::countr_zero(bits));
      // The first and last bytes are known to match, so only the needle_length - 2 bytes between
      // them are compared. A two-byte needle compares none and is accepted at once.
      if (std::memcmp(data + i + k + 1, needle + 1, needle_length - 2) == 0) return i + k;
      // Clears the lowest set bit, moving on to the next candidate in ascending order: 0b0110
      // becomes 0b0100.
      bits &= bits - 1;
    }
  }
  if (i < starts && starts >= 16) {
    // Overlapping last block; starts before i were already rejected.
    size_t j = starts - 16;
    uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(Load16(data + j), first_v),
                      _mm_cmpeq_epi8(Load16(data + j + last), last_v))));
    // Drops the starts already rejected, so they are not compared again. With starts = 20 the loop
    // ends at i = 16, j is 4, and the low 12 bits are cleared; bit 12 is start 16. The shift count
    // stays within 1 to 15.
    bits &= ~((1u << (i - j)) - 1u);
    while (bits != 0) {
      size_t k = static_cast<size_t>(std::countr_zero(bits));
      if (std::memcmp(data + j + k + 1, needle + 1, needle_length - 2) == 0) return j + k;
      bits &= bits - 1;
    }
    return length;
  }
  // SequenceTail is reached only with fewer than 16 starts in total, so i is still 0; larger
  // inputs either finished exactly or returned from the block above.
  return i < starts ? SequenceTail(data, length, needle, needle_length, i) : length;
}

// Enables AVX2 code generation for one function while the rest of the file keeps the baseline
// instruction set. Functions marked with it may run only on a CPU that has AVX2, which BuildList
// checks before listing their family.
#define TABULO_AVX2 __attribute__((target("avx2")))

namespace {

template <int N>
TABULO_AVX2 inline __m256i Match32(__m256i x, const __m256i* splat) noexcept {
  __m256i m = _mm256_cmpeq_epi8(x, splat[0]);
  for (int k = 1; k < N; ++k) m = _mm256_or_si256(m, _mm256_cmpeq_epi8(x, splat[k]));
  return m;
}

// Unlike Bits16 this needs no mask after inverting, because movemask fills all 32 bits.
template <bool kNot>
TABULO_AVX2 inline uint32_t Bits32(__m256i m) noexcept {
  uint32_t b = static_cast<uint32_t>(_mm256_movemask_epi8(m));
  return kNot ? ~b : b;
}

TABULO_AVX2 inline __m256i Load32(const uint8_t* p) noexcept {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

template <int N, bool kNot>
TABULO_AVX2 size_t ScanAvx2(const uint8_t* p, size_t n, const uint8_t* set) noexcept {
  // Inputs under 32 bytes step down to SSE2, which itself hands anything under 16 to the scalar
  // scan.
  if (n < 32) return ScanSse2<N, kNot>(p, n, set);
  __m256i splat[N];
  for (int k = 0; k < N; ++k) splat[k] = _mm256_set1_epi8(static_cast<char>(set[k]));
  // As in ScanSse2: unaligned blocks up to the first 128-byte boundary, then
  // aligned steps, so each step touches two whole cache lines.
  size_t i = 0;
  // Checks the first 128 bytes unaligned, then starts at the next boundary, 1 to 128 bytes in: an
  // address with remainder 40 gives i = 88, and bytes 88 to 127 are scanned twice. Below 256 bytes
  // this is skipped and i stays 0.
  if (n >= 256) {
    uint64_t bits = uint64_t{Bits32<kNot>(Match32<N>(Load32(p), splat))} |
                    (uint64_t{Bits32<kNot>(Match32<N>(Load32(p + 32), splat))} << 32);
    if (bits != 0) return std::countr_zero(bits);
    bits = uint64_t{Bits32<kNot>(Match32<N>(Load32(p + 64), splat))} |
           (uint64_t{Bits32<kNot>(Match32<N>(Load32(p + 96), splat))} << 32);
    if (bits != 0) return 64 + std::countr_zero(bits);
    i = 128 - (reinterpret_cast<uintptr_t>(p) & 127);
  }
  if (!kNot && N <= 4) {
    // With up to four compares per block the loop is bound by loads and
    // loop overhead, so take 256 bytes per step (measured: single-byte find
    // from 0.88x to 0.98x of glibc memchr on 1 MiB; sets of 3 and 4 gain
    // about a quarter). A hit leaves the 128-byte loop to locate it.
    for (; i + 256 <= n; i += 256) {
      __m256i m0 = Match32<N>(Load32(p + i), splat);
      __m256i m1 = Match32<N>(Load32(p + i + 32), splat);
      __m256i m2 = Match32<N>(Load32(p + i + 64), splat);
      __m256i m3 = Match32<N>(Load32(p + i + 96), splat);
      __m256i m4 = Match32<N>(Load32(p + i + 128), splat);
      __m256i m5 = Match32<N>(Load32(p + i + 160), splat);
      __m256i m6 = Match32<N>(Load32(p + i + 192), splat);
      __m256i m7 = Match32<N>(Load32(p + i + 224), splat);
      __m256i any = _mm256_or_si256(
          _mm256_or_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m2, m3)),
          _mm256_or_si256(_mm256_or_si256(m4, m5), _mm256_or_si256(m6, m7)));
      // Leaves i at the start of this 256-byte step, so the next loop scans it again and finds the
      // exact position.
      if (_mm256_movemask_epi8(any) != 0) break;  // the 128-byte loop finds it
    }
  }
  for (; i + 128 <= n; i += 128) {
    __m256i m0 = Match32<N>(Load32(p + i), splat);
    __m256i m1 = Match32<N>(Load32(p + i + 32), splat);
    __m256i m2 = Match32<N>(Load32(p + i + 64), splat);
    __m256i m3 = Match32<N>(Load32(p + i + 96), splat);
    bool hit;
    if (kNot) {
      __m256i all = _mm256_and_si256(_mm256_and_si256(m0, m1), _mm256_and_si256(m2, m3));
      // movemask returns a signed int, -1 when all lanes match; the cast makes the comparison with
      // 0xFFFFFFFF an unsigned one.
      hit = static_cast<uint32_t>(_mm256_movemask_epi8(all)) != 0xFFFFFFFFu;
    } else {
      __m256i any = _mm256_or_si256(_mm256_or_si256(m0, m1), _mm256_or_si256(m2, m3));
      hit = _mm256_movemask_epi8(any) != 0;
    }
    if (hit) {
      // The 128 result bits do not fit one word, so the lower 64 bytes are examined first. If they
      // hold no hit, hi must be nonzero, since hit was true.
      uint64_t lo = uint64_t{Bits32<kNot>(m0)} | (uint64_t{Bits32<kNot>(m1)} << 32);
      if (lo != 0) return i + std::countr_zero(lo);
      uint64_t hi = uint64_t{Bits32<kNot>(m2)} | (uint64_t{Bits32<kNot>(m3)} << 32);
      return i + 64 + std::countr_zero(hi);
    }
  }
  for (; i + 32 <= n; i += 32) {
    uint32_t bits = Bits32<kNot>(Match32<N>(Load32(p + i), splat));
    if (bits != 0) return i + std::countr_zero(bits);
  }
  if (i < n) {
    // Overlapping last block. The early return guarantees n >= 32, and bytes before i are known to
    // hold no hit.
    uint32_t bits = Bits32<kNot>(Match32<N>(Load32(p + n - 32), splat));
    if (bits != 0) return n - 32 + std::countr_zero(bits);
  }
  return n;
}

}  // namespace

namespace {

// Class by two nibble lookups (VPSHUFB): a byte is in the set when the bits
// its low nibble selects and the bits its high nibble selects meet.
//   bit 0: 0x00-0x0F but TAB and LF   bit 1: 0x10-0x1F
//   bit 2: " & '                      bit 3: < >
//   bit 4: _ and 0xEF (low nibble F, high nibble 5 or E)
// Five instructions per 32 bytes instead of eleven compares.
TABULO_AVX2 inline __m256i XmlEscapeClass32(__m256i x, __m256i lo_table, __m256i hi_table) noexcept {
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  // The low nibble must be isolated first: VPSHUFB returns zero for an index byte with its top bit
  // set, so 0xEF would otherwise be missed.
  const __m256i lo = _mm256_shuffle_epi8(lo_table, _mm256_and_si256(x, nibble));
  // There is no per-byte shift, so 16-bit lanes are shifted and the bits that arrive from the
  // neighbouring byte are masked away.
  const __m256i hi = _mm256_shuffle_epi8(hi_table, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble));
  // For '<' (0x3C) the lookups give 11 and 8, which meet in bit 3. For 'L' (0x4C) the high lookup
  // is 0, and for TAB (0x09) they give 2 and 1, which share no bit.
  return _mm256_and_si256(lo, hi);
}

// The class bits sit in the low five bits, where movemask cannot see them. Comparing with zero
// marks the bytes outside the set, and inverting leaves one bit for each byte inside it.
TABULO_AVX2 inline uint32_t XmlEscapeBits32(__m256i cls) noexcept {
  return ~static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(cls, _mm256_setzero_si256())));
}

}  // namespace

TABULO_AVX2 size_t FindXmlEscapeAvx2(const uint8_t* data, size_t length) noexcept {
  if (length < 32) return FindXmlEscapeSse2(data, length);
  //                                  0  1  2  3  4  5  6  7  8  9  A   B  C   D  E   F
  const __m256i lo_table = _mm256_setr_epi8(3, 3, 7, 3, 3, 3, 7, 7, 3, 2, 2, 3, 11, 3, 11, 19,
                                            3, 3, 7, 3, 3, 3, 7, 7, 3, 2, 2, 3, 11, 3, 11, 19);
  // Each table is written twice because VPSHUFB looks up within each 128-bit half separately.
  // Index 5 and index E both hold 16, so '_' (0x5F) and 0xEF meet the 16 in the low table's entry
  // F (19 = 16 + 2 + 1), while '/' (0x2F) gives 19 & 4 = 0.
  const __m256i hi_table = _mm256_setr_epi8(1, 2, 4, 8, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0,
                                            1, 2, 4, 8, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0);
  size_t i = 0;
  for (; i + 128 <= length; i += 128) {
    const __m256i c0 = XmlEscapeClass32(Load32(data + i), lo_table, hi_table);
    const __m256i c1 = XmlEscapeClass32(Load32(data + i + 32), lo_table, hi_table);
    const __m256i c2 = XmlEscapeClass32(Load32(data + i + 64), lo_table, hi_table);
    const __m256i c3 = XmlEscapeClass32(Load32(data + i + 96), lo_table, hi_table);
    const __m256i any = _mm256_or_si256(_mm256_or_si256(c0, c1), _mm256_or_si256(c2, c3));
    // testz yields 1 when the vector is all zero, so the branch is taken if any of the 128 bytes
    // has a class bit.
    if (!_mm256_testz_si256(any, any)) {
      const uint64_t lo = uint64_t{XmlEscapeBits32(c0)} | (uint64_t{XmlEscapeBits32(c1)} << 32);
      if (lo != 0) return i + std::countr_zero(lo);
      const uint64_t hi = uint64_t{XmlEscapeBits32(c2)} | (uint64_t{XmlEscapeBits32(c3)} << 32);
      return i + 64 + std::countr_zero(hi);
    }
  }
  for (; i + 32 <= length; i += 32) {
    const uint32_t bits = XmlEscapeBits32(XmlEscapeClass32(Load32(data + i), lo_table, hi_table));
    if (bits != 0) return i + std::countr_zero(bits);
  }
  if (i < length) {
    const uint32_t bits = XmlEscapeBits32(XmlEscapeClass32(Load32(data + length - 32), lo_table, hi_table));
    if (bits != 0) return length - 32 + std::countr_zero(bits);
  }
  return length;
}

TABULO_AVX2 size_t FindByteAvx2(const uint8_t* data, size_t length, uint8_t byte) noexcept {
  return ScanAvx2<1, false>(data, length, &byte);
}
TABULO_AVX2 size_t FindAnyAvx2(const uint8_t* data, size_t length, const ByteSet& set) noexcept {
  TABULO_SET_DISPATCH(ScanAvx2, false, data, length, set)
}
TABULO_AVX2 size_t FindNotInAvx2(const uint8_t* data, size_t length, const ByteSet& set) noexcept {
  TABULO_SET_DISPATCH(ScanAvx2, true, data, length, set)
}

// The 32-start form of FindSequenceSse2: first and last byte are tested together and the middle is
// compared for the survivors.
TABULO_AVX2 size_t FindSequenceAvx2(const uint8_t* data, size_t length, const uint8_t* needle,
                                    size_t needle_length) noexcept {
  if (needle_length == 0) return 0;
  if (needle_length > length) return length;
  if (needle_length == 1) return FindByteAvx2(data, length, needle[0]);
  const size_t starts = length - needle_length + 1;
  // Guarantees room for the overlapping last block below; without it, starts - 32 could wrap
  // around.
  if (starts < 32) return FindSequenceSse2(data, length, needle, needle_length);
  const size_t last = needle_length - 1;
  const __m256i first_v = _mm256_set1_epi8(static_cast<char>(needle[0]));
  const __m256i last_v = _mm256_set1_epi8(static_cast<char>(needle[last]));
  size_t i = 0;
  for (; i + 32 <= starts; i += 32) {
    uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(Load32(data + i), first_v),
                         _mm256_cmpeq_epi8(Load32(data + i + last), last_v))));
    while (bits != 0) {
      size_t k = static_cast<size_t>(std::countr_zero(bits));
      if (std::memcmp(data + i + k + 1, needle + 1, needle_length - 2) == 0) return i + k;
      bits &= bits - 1;
    }
  }
  if (i < starts) {
    size_t j = starts - 32;  // starts >= 32 here
    uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(
        _mm256_and_si256(_mm256_cmpeq_epi8(Load32(data + j), first_v),
                         _mm256_cmpeq_epi8(Load32(data + j + last), last_v))));
    // With starts = 40 the loop ends at i = 32, j is 8, and the low 24 bits are cleared, leaving
    // bit 24 (start 32) upwards. The shift is 1 to 31, so it stays defined for a 32-bit value.
    bits &= ~((1u << (i - j)) - 1u);
    while (bits != 0) {
      size_t k = static_cast<size_t>(std::countr_zero(bits));
      if (std::memcmp(data + j + k + 1, needle + 1, needle_length - 2) == 0) return j + k;
      bits &= bits - 1;
    }
  }
  return length;
}

#endif  // TABULO_BYTE_SCAN_X86

// ---------------------------------------------------------------------------
// aarch64: NEON.
#if defined(TABULO_BYTE_SCAN_NEON)
namespace {

template <int N>
inline uint8x16_t MatchNeon(uint8x16_t x, const uint8x16_t* splat) noexcept {
  uint8x16_t m = vceqq_u8(x, splat[0]);
  for (int k = 1; k < N; ++k) m = vorrq_u8(m, vceqq_u8(x, splat[k]));
  return m;
}

// Four bits per byte (the narrowing-shift form of movemask); index = ctz / 4.
template <bool kNot>
inline uint64_t NibbleBits(uint8x16_t m) noexcept {
  // Shifting each 16-bit lane right by 4 and narrowing it keeps four bits of every byte. A match
  // in byte 5 sets bits 20 to 23, and 20 >> 2 = 5. All 64 bits are used, so the inverted form
  // needs no mask.
  uint64_t b = vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(m), 4)), 0);
  return kNot ? ~b : b;
}

// Works like ScanSse2 but without the step to an aligned address: blocks of 64 bytes, then 16,
// then one overlapping block at the end, which the check for n < 16 makes possible.
template <int N, bool kNot>
size_t ScanNeon(const uint8_t* p, size_t n, const uint8_t* set) noexcept {
  if (n < 16) return ScanSwar<N, kNot>(p, n, set);
  uint8x16_t splat[N];
  for (int k = 0; k < N; ++k) splat[k] = vdupq_n_u8(set[k]);
  size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    uint8x16_t m0 = MatchNeon<N>(vld1q_u8(p + i), splat);
    uint8x16_t m1 = MatchNeon<N>(vld1q_u8(p + i + 16), splat);
    uint8x16_t m2 = MatchNeon<N>(vld1q_u8(p + i + 32), splat);
    uint8x16_t m3 = MatchNeon<N>(vld1q_u8(p + i + 48), splat);
    bool hit;
    if (kNot) {
      // The smallest lane is 0xFF only if every byte in all four blocks is in the set; anything
      // less means a byte outside it.
      hit = vminvq_u8(vandq_u8(vandq_u8(m0, m1), vandq_u8(m2, m3))) != 0xFF;
    } else {
      hit = vmaxvq_u8(vorrq_u8(vorrq_u8(m0, m1), vorrq_u8(m2, m3))) != 0;
    }
    if (hit) {
      uint64_t b;
      if ((b = NibbleBits<kNot>(m0)) != 0) return i + (std::countr_zero(b) >> 2);
      if ((b = NibbleBits<kNot>(m1)) != 0) return i + 16 + (std::countr_zero(b) >> 2);
      if ((b = NibbleBits<kNot>(m2)) != 0) return i + 32 + (std::countr_zero(b) >> 2);
      // The first three blocks held no hit, so this one must, and b needs no zero test.
      b = NibbleBits<kNot>(m3);
      return i + 48 + (std::countr_zero(b) >> 2);
    }
  }
  for (; i + 16 <= n; i += 16) {
    uint64_t b = NibbleBits<kNot>(MatchNeon<N>(vld1q_u8(p + i), splat));
    if (b != 0) return i + (std::countr_zero(b) >> 2);
  }
  if (i < n) {
    uint64_t b = NibbleBits<kNot>(MatchNeon<N>(vld1q_u8(p + n - 16), splat));
    if (b != 0) return n - 16 + (std::countr_zero(b) >> 2);
  }
  return n;
}

}  // namespace

namespace {

inline uint8x16_t XmlEscapeNeon(uint8x16_t x, const uint8x16_t* splat) noexcept {
  const uint8x16_t control = vcleq_u8(x, vdupq_n_u8(0x1F));
  const uint8x16_t tab_lf = vorrq_u8(vceqq_u8(x, vdupq_n_u8(0x09)), vceqq_u8(x, vdupq_n_u8(0x0A)));
  // vbicq_u8 inverts its second operand, the reverse of _mm_andnot_si128, so control comes first
  // here.
  return vorrq_u8(vbicq_u8(control, tab_lf), MatchNeon<7>(x, splat));
}

}  // namespace

size_t FindXmlEscapeNeon(const uint8_t* data, size_t length) noexcept {
  if (length < 16) return FindXmlEscapeScalar(data, length);
  uint8x16_t splat[7];
  for (int k = 0; k < 7; ++k) splat[k] = vdupq_n_u8(kXmlEscapeBytes[k]);
  size_t i = 0;
  for (; i + 32 <= length; i += 32) {
    const uint8x16_t m0 = XmlEscapeNeon(vld1q_u8(data + i), splat);
    const uint8x16_t m1 = XmlEscapeNeon(vld1q_u8(data + i + 16), splat);
    if (vmaxvq_u8(vorrq_u8(m0, m1)) != 0) {
      uint64_t b;
      if ((b = NibbleBits<false>(m0)) != 0) return i + (std::countr_zero(b) >> 2);
      b = NibbleBits<false>(m1);
      return i + 16 + (std::countr_zero(b) >> 2);
    }
  }
  for (; i + 16 <= length; i += 16) {
    const uint64_t b = NibbleBits<false>(XmlEscapeNeon(vld1q_u8(data + i), splat));
    if (b != 0) return i + (std::countr_zero(b) >> 2);
  }
  if (i < length) {
    const uint64_t b = NibbleBits<false>(XmlEscapeNeon(vld1q_u8(data + length - 16), splat));
    if (b != 0) return length - 16 + (std::countr_zero(b) >> 2);
  }
  return length;
}

size_t FindByteNeon(const uint8_t* data, size_t length, uint8_t byte) noexcept {
  return ScanNeon<1, false>(data, length, &byte);
}
size_t FindAnyNeon(const uint8_t* data, size_t length, const ByteSet& set) noexcept {
  TABULO_SET_DISPATCH(ScanNeon, false, data, length, set)
}
size_t FindNotInNeon(const uint8_t* data, size_t length, const ByteSet& set) noexcept {
  TABULO_SET_DISPATCH(ScanNeon, true, data, length, set)
}

size_t FindSequenceNeon(const uint8_t* data, size_t length, const uint8_t* needle,
                        size_t needle_length) noexcept {
  if (needle_length == 0) return 0;
  if (needle_length > length) return length;
  if (needle_length == 1) return FindByteNeon(data, length, needle[0]);
  const size_t starts = length - needle_length + 1;
  const size_t last = needle_length - 1;
  const uint8x16_t first_v = vdupq_n_u8(needle[0]);
  const uint8x16_t last_v = vdupq_n_u8(needle[last]);
  size_t i = 0;
  for (; i + 16 <= starts; i += 16) {
    uint8x16_t m = vandq_u8(vceqq_u8(vld1q_u8(data + i), first_v),
                            vceqq_u8(vld1q_u8(data + i + last), last_v));
    // Keeps one of the four bits per byte, so that clearing the lowest bit moves to the next
    // candidate. With all four kept, each failed candidate would be compared four times.
    uint64_t bits = NibbleBits<false>(m) & 0x1111111111111111ULL;
    while (bits != 0) {
      size_t k = static_cast<size_t>(std::countr_zero(bits)) >> 2;
      if (std::memcmp(data + i + k + 1, needle + 1, needle_length - 2) == 0) return i + k;
      bits &= bits - 1;
    }
  }
  // Fewer than 16 starts remain, and they go to the scalar search rather than to an overlapping
  // block.
  return i < starts ? SequenceTail(data, length, needle, needle_length, i) : length;
}

#endif  // TABULO_BYTE_SCAN_NEON

// ---------------------------------------------------------------------------
// Selection.

namespace {

constexpr ByteScanKernels kScalarKernels{"scalar", &FindByteScalar, &FindAnyScalar,
                                         &FindNotInScalar, &FindSequenceScalar,
                                         &FindXmlEscapeScalar};
#if defined(TABULO_BYTE_SCAN_X86)
constexpr ByteScanKernels kSse2Kernels{"sse2", &FindByteSse2, &FindAnySse2, &FindNotInSse2,
                                       &FindSequenceSse2, &FindXmlEscapeSse2};
constexpr ByteScanKernels kAvx2Kernels{"avx2", &FindByteAvx2, &FindAnyAvx2, &FindNotInAvx2,
                                       &FindSequenceAvx2, &FindXmlEscapeAvx2};
#endif
#if defined(TABULO_BYTE_SCAN_NEON)
constexpr ByteScanKernels kNeonKernels{"neon", &FindByteNeon, &FindAnyNeon, &FindNotInNeon,
                                       &FindSequenceNeon, &FindXmlEscapeNeon};
#endif

// Holds the usable kernel families in ascending order of preference. Three slots are enough for
// the largest case, x86 with scalar, SSE2 and AVX2; another family there needs a larger array.
struct KernelList {
  ByteScanKernels items[3];
  size_t count = 0;
};

KernelList BuildList() noexcept {
  KernelList list{};
  list.items[list.count++] = kScalarKernels;
#if defined(TABULO_BYTE_SCAN_X86)
  list.items[list.count++] = kSse2Kernels;
  // Fills in the CPU data that __builtin_cpu_supports reads. The explicit call matters if a scan
  // runs during static initialization, before the runtime has done it.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) list.items[list.count++] = kAvx2Kernels;
#endif
#if defined(TABULO_BYTE_SCAN_NEON)
  list.items[list.count++] = kNeonKernels;
#endif
  return list;
}

const KernelList& List() noexcept {
  // A function-local static is built on first use, once even when threads race, so the list is
  // also ready for callers that run during static initialization.
  static const KernelList list = BuildList();
  return list;
}

// Relaxed stores are enough: the pointers do not depend on one another, and racing threads write
// the same values. A thread that still sees a resolver merely installs again and gets the same
// result.
void Install() noexcept {
  const ByteScanKernels& k = ActiveByteScanKernels();
  detail::g_find_byte.store(k.find_byte, std::memory_order_relaxed);
  detail::g_find_any.store(k.find_any, std::memory_order_relaxed);
  detail::g_find_not_in.store(k.find_not_in, std::memory_order_relaxed);
  detail::g_find_sequence.store(k.find_sequence, std::memory_order_relaxed);
  detail::g_find_xml_escape.store(k.find_xml_escape, std::memory_order_relaxed);
}

// First calls land here, install the chosen family and forward.
size_t ResolveFindByte(const uint8_t* d, size_t n, uint8_t b) noexcept {
  Install();
  return ActiveByteScanKernels().find_byte(d, n, b);
}
size_t ResolveFindAny(const uint8_t* d, size_t n, const ByteSet& s) noexcept {
  Install();
  return ActiveByteScanKernels().find_any(d, n, s);
}
size_t ResolveFindNotIn(const uint8_t* d, size_t n, const ByteSet& s) noexcept {
  Install();
  return ActiveByteScanKernels().find_not_in(d, n, s);
}
size_t ResolveFindSequence(const uint8_t* d, size_t n, const uint8_t* nd, size_t m) noexcept {
  Install();
  return ActiveByteScanKernels().find_sequence(d, n, nd, m);
}

size_t ResolveFindXmlEscape(const uint8_t* d, size_t n) noexcept {
  Install();
  return ActiveByteScanKernels().find_xml_escape(d, n);
}

}  // namespace

// The span refers to the static list, so it stays valid while the program runs. The scalar family
// is always first, which gives a baseline to compare the others against.
std::span<const ByteScanKernels> AvailableByteScanKernels() noexcept {
  const KernelList& list = List();
  return {list.items, list.count};
}

const ByteScanKernels& ActiveByteScanKernels() noexcept {
  const KernelList& list = List();
  // BuildList appends the widest family last, so the last entry is the preferred one. The scalar
  // entry is added unconditionally, so count is at least 1.
  return list.items[list.count - 1];
}

namespace detail {
// These start as resolver addresses, which are compile-time constants, so a scan called from
// another static initializer already finds a usable function. After Install, calls through them
// reach the kernel directly.
std::atomic<FindByteFn> g_find_byte{&ResolveFindByte};
std::atomic<FindSetFn> g_find_any{&ResolveFindAny};
std::atomic<FindSetFn> g_find_not_in{&ResolveFindNotIn};
std::atomic<FindSequenceFn> g_find_sequence{&ResolveFindSequence};
std::atomic<FindXmlEscapeFn> g_find_xml_escape{&ResolveFindXmlEscape};
}  // namespace detail

}  // namespace tabulo
