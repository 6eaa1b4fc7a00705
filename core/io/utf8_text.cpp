/*
 * Walks UTF-8 text to count or produce UTF-16 and to fold case. The fast decoder DecodeOne checks
 * nothing, so callers first establish that the bytes are well-formed, through ValidUtf8Prefix or
 * SequenceLength. ToUtf16 switches to the checked NextCodePoint after the valid prefix, whereas
 * CaseFold repairs the whole text first and then decodes it unchecked. Folding looks code points
 * up in a table of runs.
 */
#include "core/io/utf8_text.h"

#include <algorithm>
#include <iterator>

#include "core/io/string_cache.h"

namespace tabulo {

namespace {

// One run of code points that fold by the same signed delta: count of them, stride apart,
// beginning at first. With first 0x100, count 3, stride 2 and delta 1 it would map 0x100, 0x102
// and 0x104 one higher and leave 0x101 alone.
struct FoldRun {
  uint32_t first;
  uint16_t count;
  uint8_t stride;
  int32_t delta;
};

// Must be sorted by first for the binary search. FoldCodePoint examines a single run per code
// point, so one run must not start inside the span of another that still has members beyond that
// point.
constexpr FoldRun kFoldRuns[] = {
#include "core/io/case_fold_table.inc"
};

// Decodes one sequence of well-formed UTF-8 at p.
uint32_t DecodeOne(const uint8_t*& p) noexcept {
  // No bounds or validity checks: the lead byte alone decides how many bytes are read, so a
  // truncated sequence would read past the end.
  const uint8_t b0 = *p++;
  if (b0 < 0x80) return b0;
  if (b0 < 0xE0) return (uint32_t{b0 & 0x1Fu} << 6) | (*p++ & 0x3Fu);
  if (b0 < 0xF0) {
    uint32_t c = uint32_t{b0 & 0x0Fu} << 12;
    // E2 82 AC gives 0x2000 | 0x80 | 0x2C = U+20AC.
    c |= uint32_t{*p++ & 0x3Fu} << 6;
    return c | (*p++ & 0x3Fu);
  }
  uint32_t c = uint32_t{b0 & 0x07u} << 18;
  c |= uint32_t{*p++ & 0x3Fu} << 12;
  c |= uint32_t{*p++ & 0x3Fu} << 6;
  return c | (*p++ & 0x3Fu);
}

void AppendUtf8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

char16_t* PutUtf16(uint32_t c, char16_t* o) noexcept {
  // Above U+FFFF the value less 0x10000 is split into two ten-bit halves: U+1F600 leaves 0xF600,
  // giving D83D and DE00.
  if (c < 0x10000) {
    *o++ = static_cast<char16_t>(c);
  } else {
    *o++ = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
    *o++ = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
  }
  return o;
}

}  // namespace

// The caller must keep i below utf8.size(). On ill-formed input i moves past the bad subpart, so a
// loop over the text goes on.
uint32_t Utf8Text::NextCodePoint(std::span<const uint8_t> utf8, size_t& i) noexcept {
  const uint8_t* p = utf8.data() + i;
  size_t bad = 0;
  if (SequenceLength(p, utf8.data() + utf8.size(), bad) == 0) {
    i += bad;
    return 0xFFFD;
  }
  const uint8_t* start = p;
  const uint32_t c = DecodeOne(p);
  i += static_cast<size_t>(p - start);
  return c;
}

bool Utf8Text::IsWellFormedBySequences(std::span<const uint8_t> bytes) noexcept {
  return ValidUtf8Prefix(bytes) == bytes.size();
}

int64_t Utf8Text::Utf16Length(std::span<const uint8_t> utf8) noexcept {
  int64_t units = 0;
  for (uint8_t b : utf8) {
    // Each byte that is not a continuation counts one unit, and a lead from 0xF0 one more for its
    // surrogate pair: F0 9F 98 80 gives 2. Nothing is validated, so the count is sure to match
    // ToUtf16 only for well-formed text.
    units += (b & 0xC0) != 0x80;
    units += b >= 0xF0;
  }
  return units;
}

size_t Utf8Text::ToUtf16(std::span<const uint8_t> utf8, char16_t* out) noexcept {
  // The well-formed prefix (all of nearly every text) is validated eight
  // ASCII bytes at a time and then decoded unchecked; the rest goes sequence
  // by sequence. A sequence of n bytes gives at most n units and an
  // ill-formed subpart (at least one byte) one, so utf8.size() units suffice.
  const size_t valid = ValidUtf8Prefix(utf8);
  const uint8_t* p = utf8.data();
  const uint8_t* const prefix_end = p + valid;
  char16_t* o = out;
  while (p < prefix_end) o = PutUtf16(DecodeOne(p), o);
  for (size_t i = valid; i < utf8.size();) o = PutUtf16(NextCodePoint(utf8, i), o);
  return static_cast<size_t>(o - out);
}

std::u16string Utf8Text::ToUtf16(std::string_view utf8) {
  // One unit per byte is the upper bound ToUtf16 needs; the string is then cut to what was
  // written.
  std::u16string units(utf8.size(), u'\0');
  units.resize(ToUtf16(Bytes(utf8), units.data()));
  return units;
}

uint32_t Utf8Text::FoldCodePoint(uint32_t c) noexcept {
  if (c < 0x41) return c;
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  // The last run starting at or before c.
  const FoldRun* it = std::upper_bound(std::begin(kFoldRuns), std::end(kFoldRuns), c,
                                       [](uint32_t v, const FoldRun& r) { return v < r.first; });
  // c lies before the first run, so there is no earlier run to look at.
  if (it == std::begin(kFoldRuns)) return c;
  const FoldRun& r = *(it - 1);
  const uint32_t offset = c - r.first;
  // Rejects code points that fall between the strides or past the end of the run.
  if (offset % r.stride != 0 || offset / r.stride >= r.count) return c;
  // Computed in signed 64 bits because delta may be negative.
  return static_cast<uint32_t>(static_cast<int64_t>(c) + r.delta);
}

std::string Utf8Text::CaseFold(std::string_view utf8) {
  // Recurses at most once, since DecodeUtf8 returns well-formed text. The temporary lives until
  // the inner call has built its own result.
  if (ValidUtf8Prefix(Bytes(utf8)) != utf8.size()) return CaseFold(DecodeUtf8(Bytes(utf8)));
  std::string out;
  // Only a starting size: a folded code point may need a different number of bytes, and the string
  // grows if it must.
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
  const auto* end = p + utf8.size();
  while (p < end) AppendUtf8(out, FoldCodePoint(DecodeOne(p)));
  return out;
}

}  // namespace tabulo
