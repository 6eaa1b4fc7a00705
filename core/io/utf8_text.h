// The library's one reading of UTF-8 and the facts built on it: where each
// sequence ends and what an ill-formed one reads as (one U+FFFD per maximal
// ill-formed subpart, the Unicode practice), its length in UTF-16 code units
// (the unit in which the formats state their limits), its UTF-16 form when a
// format or a key derivation wants one, and simple case folding for names
// that must differ in more than letter case. Every UTF-8 decode of outside
// text goes through SequenceLength, so that a byte string reads as the same
// text everywhere: in a cell, a sheet name, a stream name or a password.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace tabulo {

struct Utf8Text {
  static std::span<const uint8_t> Bytes(std::string_view text) noexcept {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
  }

  // The bytes of the well-formed sequence at p (p < end), or 0 when it is
  // ill-formed; `bad` then receives the length of its maximal ill-formed
  // subpart (at least 1), the bytes one U+FFFD replaces. Inline: the
  // validators run it per sequence of every cell text.
  static size_t SequenceLength(const uint8_t* p, const uint8_t* end, size_t& bad) noexcept {
    const uint8_t b0 = p[0];
    if (b0 < 0x80) return 1;
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte (Unicode table 3-7)
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      need = 3;
      if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
      if (b0 == 0xED) hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      need = 4;
      if (b0 == 0xF0) lo = 0x90;
      if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      bad = 1;
      return 0;
    }
    const size_t have = static_cast<size_t>(end - p);
    for (size_t i = 1; i < need; ++i) {
      if (i >= have) {
        bad = i;
        return 0;
      }
      const uint8_t b = p[i];
      const uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
      if (b < l || b > h) {
        bad = i;
        return 0;
      }
    }
    return need;
  }
  // After SequenceLength returned 0 with `bad`: whether the subpart is the
  // well-formed start of a sequence that the end cut short (more bytes could
  // still complete it), rather than ill-formed whatever follows.
  static bool CutShort(const uint8_t* p, const uint8_t* end, size_t bad) noexcept {
    return p + bad == end && p[0] >= 0xC2 && p[0] <= 0xF4;
  }

  // Whether every byte is ASCII, read eight bytes at a time (a short text as
  // two overlapping loads). Inline: string columns ask it of every cell.
  static bool IsAscii(std::span<const uint8_t> bytes) noexcept {
    const uint8_t* p = bytes.data();
    const size_t n = bytes.size();
    if (n >= 8) {
      uint64_t high = 0;
      size_t i = 0;
      for (; i + 16 <= n; i += 16) high |= Load64(p + i) | Load64(p + i + 8);
      if (i + 8 <= n) high |= Load64(p + i);
      high |= Load64(p + n - 8);  // the tail, overlapping what was read
      return (high & 0x8080808080808080ull) == 0;
    }
    if (n >= 4) return ((Load32(p) | Load32(p + n - 4)) & 0x80808080u) == 0;
    uint32_t high = 0;
    for (size_t i = 0; i < n; ++i) high |= p[i];
    return high < 0x80;
  }
  // Whether the bytes are well-formed UTF-8, so that they can be handed on
  // as they are: ASCII answers inline, anything else by the sequence rules.
  static bool IsWellFormed(std::span<const uint8_t> bytes) noexcept {
    return IsAscii(bytes) || IsWellFormedBySequences(bytes);
  }

  // The code point of the sequence at utf8[i] (i < size), i moved past it;
  // an ill-formed subpart reads as one U+FFFD.
  static uint32_t NextCodePoint(std::span<const uint8_t> utf8, size_t& i) noexcept;

  // UTF-16 code units of well-formed UTF-8: one per sequence, two for a
  // 4-byte one. (Every byte that does not continue a sequence starts one.)
  static int64_t Utf16Length(std::span<const uint8_t> utf8) noexcept;
  static int64_t Utf16Length(std::string_view utf8) noexcept { return Utf16Length(Bytes(utf8)); }

  // UTF-16 form of UTF-8, each ill-formed subpart read as U+FFFD. `out` has
  // room for utf8.size() units (never more are written); returns the count.
  // It allocates nothing and writes only `out`, so a secret decoded into a
  // buffer that its owner zeroes leaves no other copy behind.
  static size_t ToUtf16(std::span<const uint8_t> utf8, char16_t* out) noexcept;
  // The same as a string, for names and other short texts. Not for secrets:
  // a returned string moved into its holder can leave a copy in the moved-
  // from inline buffer, so a password decodes into its holder's own buffer.
  static std::u16string ToUtf16(std::string_view utf8);

  // Simple case folding (one code point to one, Unicode's C and S mappings).
  static uint32_t FoldCodePoint(uint32_t code_point) noexcept;
  // Well-formed UTF-8 with every code point folded.
  static std::string CaseFold(std::string_view utf8);

 private:
  static bool IsWellFormedBySequences(std::span<const uint8_t> bytes) noexcept;
  static uint64_t Load64(const uint8_t* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static uint32_t Load32(const uint8_t* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
};

}  // namespace tabulo
