// Byte searches shared by every parser: one byte, any byte of a small set,
// the first byte outside a small set, and a byte sequence.
//
// Every kernel returns the index of the first match, or `length` when there
// is none, so a caller can slice with the result either way. Kernels read
// only bytes inside [data, data + length): cursors scan the caller's own
// unpadded memory, so the last partial block is handled by an overlapping
// in-bounds load or by the scalar twin, never by reading past the end.
//
// Each kernel has same-signature twins (Scalar, Sse2, Avx2, Neon). The public
// functions use the best twin: NEON and SSE2 are fixed at compile time, AVX2
// is chosen once at run time. TABULO_FORCE_SCALAR=1 compiles out every SIMD
// twin.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>

namespace tabulo {

// A set of 1 to 8 bytes. Sets this small are faster as a few equality
// compares per block than as a nibble table, and need no SSSE3.
struct ByteSet {
  static constexpr int kMaxCount = 8;
  uint8_t bytes[kMaxCount] = {};
  int count = 0;

  constexpr ByteSet() = default;
  // Bytes beyond kMaxCount are a caller bug; the list is cut there.
  constexpr ByteSet(std::initializer_list<uint8_t> list) {
    for (uint8_t b : list) {
      if (count == kMaxCount) break;
      bytes[count++] = b;
    }
  }
  constexpr bool Contains(uint8_t b) const noexcept {
    for (int i = 0; i < count; ++i) {
      if (bytes[i] == b) return true;
    }
    return false;
  }
};

// Whether a short span is plain ASCII without a byte of a set of up to
// four: the CSV writer's test of each field against its delimiter, quote,
// CR and LF, where most fields are a few bytes long and the search kernels'
// dispatch, set expansion and tail handling cost more than the bytes. The
// set's words are built once; a span is read in whole 8-byte words
// (overlapping at the end, two 4-byte halves below 8 bytes) that are OR-ed
// together and tested once, without looking for a position. A false answer
// only says the span needs the full path (a UTF-8 check, a search for the
// first special byte). It reads every byte of the span however early a
// special one stands, so callers keep long spans for the search kernels.
//
// Portable scalar code, so it is its own scalar twin and the same on every
// processor.
class PlainAsciiSet {
 public:
  static constexpr int kMaxCount = 4;
  // Bytes of `set` beyond the fourth are a caller bug; they are not looked for.
  explicit constexpr PlainAsciiSet(const ByteSet& set) noexcept {
    for (int k = 0; k < kMaxCount; ++k) {
      // 0x80 pads a smaller set: a byte at or above 0x80 fails the test anyway.
      const uint8_t b = k < set.count ? set.bytes[k] : 0x80;
      splat_[k] = b * 0x0101010101010101ULL;
    }
  }

  bool IsPlain(const uint8_t* data, size_t length) const noexcept {
    uint64_t marks = 0;
    if (length >= 8) {
      size_t i = 0;
      for (; i + 8 < length; i += 8) marks |= Marks(Load8(data + i));
      marks |= Marks(Load8(data + length - 8));
    } else if (length >= 4) {
      marks = Marks(Load4(data) | (Load4(data + length - 4) << 32));
    } else if (length > 0) {
      // Every byte of the word is one of the span's, so repeats change nothing.
      const uint64_t word = (data[0] * 0x0101010101010101ULL & ~0xFFFF00ULL) |
                            uint64_t{data[length / 2]} << 8 | uint64_t{data[length - 1]} << 16;
      marks = Marks(word);
    }
    return (marks & 0x8080808080808080ULL) == 0;
  }

 private:
  static uint64_t Load8(const uint8_t* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  }
  static uint64_t Load4(const uint8_t* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
  }
  // The high bit of a byte is set at or above 0x80 and where a byte equals
  // one of the set. (t - 1) & ~t marks bytes above a zero byte too, but
  // only ever beside a true match, so the word's yes or no is exact.
  uint64_t Marks(uint64_t word) const noexcept {
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    uint64_t marks = word;
    for (uint64_t splat : splat_) {
      const uint64_t t = word ^ splat;
      marks |= (t - kOnes) & ~t;
    }
    return marks;
  }

  uint64_t splat_[kMaxCount] = {};
};

using FindByteFn = size_t (*)(const uint8_t* data, size_t length, uint8_t byte) noexcept;
using FindSetFn = size_t (*)(const uint8_t* data, size_t length, const ByteSet& set) noexcept;
// Index of the first byte that text inside an XML element cannot carry as
// it is: below 0x20 except TAB and LF, one of & < > " ' _, or 0xEF (the
// lead byte of U+FFFE and U+FFFF), or `length` when there is none.
using FindXmlEscapeFn = size_t (*)(const uint8_t* data, size_t length) noexcept;
// Index of the first occurrence of needle[0, needle_length) in the data, or
// `length` when there is none. An empty needle matches at 0.
using FindSequenceFn = size_t (*)(const uint8_t* data, size_t length, const uint8_t* needle,
                                  size_t needle_length) noexcept;

// One family of twins. FindAny returns the first byte in the set; FindNotIn
// the first byte outside it. An empty set: FindAny finds nothing, FindNotIn
// stops at 0.
struct ByteScanKernels {
  const char* name;
  FindByteFn find_byte;
  FindSetFn find_any;
  FindSetFn find_not_in;
  FindSequenceFn find_sequence;
  FindXmlEscapeFn find_xml_escape;
};

// The class FindXmlEscape looks for, one byte at a time.
constexpr bool IsXmlEscapeByte(uint8_t b) noexcept {
  return (b < 0x20 && b != 0x09 && b != 0x0A) || b == '&' || b == '<' || b == '>' || b == '"' ||
         b == '\'' || b == '_' || b == 0xEF;
}

size_t FindByteScalar(const uint8_t* data, size_t length, uint8_t byte) noexcept;
size_t FindAnyScalar(const uint8_t* data, size_t length, const ByteSet& set) noexcept;
size_t FindNotInScalar(const uint8_t* data, size_t length, const ByteSet& set) noexcept;
size_t FindSequenceScalar(const uint8_t* data, size_t length, const uint8_t* needle,
                          size_t needle_length) noexcept;
size_t FindXmlEscapeScalar(const uint8_t* data, size_t length) noexcept;

#if !defined(TABULO_FORCE_SCALAR) && defined(__SSE2__)
#define TABULO_BYTE_SCAN_X86 1
size_t FindByteSse2(const uint8_t* data, size_t length, uint8_t byte) noexcept;
size_t FindAnySse2(const uint8_t* data, size_t length, const ByteSet& set) noexcept;
size_t FindNotInSse2(const uint8_t* data, size_t length, const ByteSet& set) noexcept;
size_t FindSequenceSse2(const uint8_t* data, size_t length, const uint8_t* needle,
                        size_t needle_length) noexcept;
size_t FindXmlEscapeSse2(const uint8_t* data, size_t length) noexcept;
// Callable only where the processor reports AVX2 (see AvailableByteScanKernels).
size_t FindByteAvx2(const uint8_t* data, size_t length, uint8_t byte) noexcept;
size_t FindAnyAvx2(const uint8_t* data, size_t length, const ByteSet& set) noexcept;
size_t FindNotInAvx2(const uint8_t* data, size_t length, const ByteSet& set) noexcept;
size_t FindSequenceAvx2(const uint8_t* data, size_t length, const uint8_t* needle,
                        size_t needle_length) noexcept;
size_t FindXmlEscapeAvx2(const uint8_t* data, size_t length) noexcept;
#endif

#if !defined(TABULO_FORCE_SCALAR) && defined(__ARM_NEON)
#define TABULO_BYTE_SCAN_NEON 1
size_t FindByteNeon(const uint8_t* data, size_t length, uint8_t byte) noexcept;
size_t FindAnyNeon(const uint8_t* data, size_t length, const ByteSet& set) noexcept;
size_t FindNotInNeon(const uint8_t* data, size_t length, const ByteSet& set) noexcept;
size_t FindSequenceNeon(const uint8_t* data, size_t length, const uint8_t* needle,
                        size_t needle_length) noexcept;
size_t FindXmlEscapeNeon(const uint8_t* data, size_t length) noexcept;
#endif

// Every family this processor can run, scalar first, best last (tests run
// each against the scalar one).
std::span<const ByteScanKernels> AvailableByteScanKernels() noexcept;
// The family the public functions use.
const ByteScanKernels& ActiveByteScanKernels() noexcept;

namespace detail {
// Filled on first use with the best family; relaxed atomics because every
// thread computes the same value and plain loads are all that is emitted.
extern std::atomic<FindByteFn> g_find_byte;
extern std::atomic<FindSetFn> g_find_any;
extern std::atomic<FindSetFn> g_find_not_in;
extern std::atomic<FindSequenceFn> g_find_sequence;
extern std::atomic<FindXmlEscapeFn> g_find_xml_escape;
}  // namespace detail

inline size_t FindByte(const uint8_t* data, size_t length, uint8_t byte) noexcept {
  return detail::g_find_byte.load(std::memory_order_relaxed)(data, length, byte);
}
inline size_t FindAny(const uint8_t* data, size_t length, const ByteSet& set) noexcept {
  return detail::g_find_any.load(std::memory_order_relaxed)(data, length, set);
}
inline size_t FindNotIn(const uint8_t* data, size_t length, const ByteSet& set) noexcept {
  return detail::g_find_not_in.load(std::memory_order_relaxed)(data, length, set);
}
inline size_t FindSequence(const uint8_t* data, size_t length, const uint8_t* needle,
                           size_t needle_length) noexcept {
  return detail::g_find_sequence.load(std::memory_order_relaxed)(data, length, needle,
                                                                  needle_length);
}

inline size_t FindXmlEscape(const uint8_t* data, size_t length) noexcept {
  return detail::g_find_xml_escape.load(std::memory_order_relaxed)(data, length);
}
inline size_t FindXmlEscape(std::span<const uint8_t> bytes) noexcept {
  return FindXmlEscape(bytes.data(), bytes.size());
}

inline size_t FindByte(std::span<const uint8_t> bytes, uint8_t byte) noexcept {
  return FindByte(bytes.data(), bytes.size(), byte);
}
inline size_t FindAny(std::span<const uint8_t> bytes, const ByteSet& set) noexcept {
  return FindAny(bytes.data(), bytes.size(), set);
}
inline size_t FindNotIn(std::span<const uint8_t> bytes, const ByteSet& set) noexcept {
  return FindNotIn(bytes.data(), bytes.size(), set);
}
inline size_t FindSequence(std::span<const uint8_t> bytes, std::span<const uint8_t> needle) noexcept {
  return FindSequence(bytes.data(), bytes.size(), needle.data(), needle.size());
}
inline size_t FindSequence(std::span<const uint8_t> bytes, std::string_view needle) noexcept {
  return FindSequence(bytes.data(), bytes.size(), reinterpret_cast<const uint8_t*>(needle.data()),
                      needle.size());
}

}  // namespace tabulo
