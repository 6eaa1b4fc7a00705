// All XML byte helpers on one input. Invariants: decoders never grow their
// input, in-place decoding equals decoding to a copy, a short destination
// either gets the same bytes or an argument failure, views stay inside the
// input, every byte-scan family agrees with the scalar one, and the tag
// scanner, plain and quote-aware, yields the tags of a reference scanner
// written one byte at a time.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/io/byte_scan.h"
#include "core/io/errors.h"
#include "core/io/string_cache.h"
#include "core/reader/package_relationships.h"
#include "core/reader/xml_bytes.h"

using namespace tabulo;

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool Same(const uint8_t* a, const uint8_t* b, size_t n) { return n == 0 || std::memcmp(a, b, n) == 0; }

bool Inside(ByteView view, const uint8_t* data, size_t size) {
  return view.empty() || (view.data() >= data && view.data() + view.size() <= data + size);
}

void CheckKernels(const uint8_t* data, size_t size) {
  const ByteSet sets[] = {ByteSet{'<'}, ByteSet{'<', '>'}, XmlBytes::TextSpecialBytes,
                          ByteSet{' ', '\t', '\r', '\n', '"', '\'', '=', '/'}};
  const size_t m = size == 0 ? 0 : data[0] % 9;
  const uint8_t* needle = data + (size > 1 ? 1 : 0);
  const size_t needle_len = m <= (size > 1 ? size - 1 : 0) ? m : 0;
  for (const ByteScanKernels& k : AvailableByteScanKernels()) {
    Check(k.find_byte(data, size, '<') == FindByteScalar(data, size, '<'));
    for (const ByteSet& s : sets) {
      Check(k.find_any(data, size, s) == FindAnyScalar(data, size, s));
      Check(k.find_not_in(data, size, s) == FindNotInScalar(data, size, s));
    }
    Check(k.find_sequence(data, size, needle, needle_len) ==
          FindSequenceScalar(data, size, needle, needle_len));
  }
}

// The tag scanner, written one byte at a time from its rules, to check the
// scanner's searches against.
bool RefDelimiter(uint8_t b) { return b == '\r' || b == '\n' || b == '\t' || b == ' ' || b == '/' || b == '>'; }

size_t RefFirst(const uint8_t* p, size_t n, uint8_t b) {
  size_t i = 0;
  while (i < n && p[i] != b) ++i;
  return i;
}

// Where a tag starting at p ends when its values are free text: a quoted
// value is stepped over whole, so a '>' inside it does not end the tag; a
// quote that never closes is a plain byte, and the tag ends at the first '>'
// after it. No value holds a '<', so a first '>' that is the only one before
// the next '<' (or the end) ends the tag whatever the quotes around it.
size_t RefQuotedEnd(const uint8_t* p, size_t n) {
  const size_t first = RefFirst(p, n, '>');
  if (first == n) return n;
  size_t i = first + 1;
  while (i < n && p[i] != '<' && p[i] != '>') ++i;
  if (i == n || p[i] == '<') return first;
  for (i = 0; i < n; ++i) {
    if (p[i] == '>') return i;
    if (p[i] != '"' && p[i] != '\'') continue;
    const size_t close = i + 1 + RefFirst(p + i + 1, n - i - 1, p[i]);
    if (close == n) return i + 1 + RefFirst(p + i + 1, n - i - 1, '>');
    i = close;
  }
  return n;
}

// Every tag of the bytes that begins with the token, as (offset, length).
std::vector<std::pair<size_t, size_t>> RefTags(ByteView in, ByteView token, bool quoted, size_t most) {
  std::vector<std::pair<size_t, size_t>> tags;
  if (token.empty()) return tags;
  const bool require = !RefDelimiter(token.back());
  const size_t n = in.size();
  size_t at = 0;
  while (tags.size() < most && at < n && n - at >= token.size()) {
    if (!Same(in.data() + at, token.data(), token.size())) {
      ++at;
      continue;
    }
    const size_t after = at + token.size();
    if (require && (after >= n || !RefDelimiter(in[after]))) {
      ++at;
      continue;
    }
    const size_t end = quoted ? RefQuotedEnd(in.data() + at, n - at) : RefFirst(in.data() + at, n - at, '>');
    if (end == n - at) break;
    tags.emplace_back(at, end + 1);
    at += end + 1;
  }
  return tags;
}

// The scanner in both modes against the reference, and the attributes the
// readers take from such tags.
void CheckTagScans(ByteView in, ByteView token) {
  constexpr size_t kMostTags = 10000;
  for (bool quoted : {false, true}) {
    const auto expected = RefTags(in, token, quoted, kMostTags);
    TagScanner scanner(in, token);
    scanner.quoted_values = quoted;
    size_t i = 0;
    while (i < expected.size() && scanner.Next()) {
      const ByteView tag = scanner.current;
      Check(tag.data() == in.data() + expected[i].first && tag.size() == expected[i].second);
      for (const char* key : {" name=", " formatCode=", " r:id="}) {
        ByteView v = XmlBytes::FindAttribute(tag, key);
        Check(Inside(v, tag.data(), tag.size()));
        std::string text = XmlBytes::AttributeString(v, true);
        Check(text.size() <= 3 * v.size());
      }
      ++i;
    }
    Check(i == expected.size());
    if (expected.size() < kMostTags) Check(!scanner.Next());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  static const uint8_t kEmpty = 0;
  if (data == nullptr) data = &kEmpty;
  ByteView in(data, size);
  CheckKernels(data, size);

  // Text decoding: copy, in place, short destination.
  std::vector<uint8_t> copy(size);
  const int32_t n = XmlBytes::DecodeText(in, copy);
  Check(n >= 0 && static_cast<size_t>(n) <= size);
  std::vector<uint8_t> place(data, data + size);
  Check(XmlBytes::DecodeTextInPlace(place) == n);
  Check(Same(place.data(), copy.data(), static_cast<size_t>(n)));
  std::vector<uint8_t> half(size / 2);
  try {
    int32_t h = XmlBytes::DecodeText(in, half);
    Check(h == n && Same(half.data(), copy.data(), static_cast<size_t>(n)));
  } catch (const ArgumentError&) {
    Check(static_cast<size_t>(n) > half.size());
  }

  // Escapes, in place, after text decoding as the readers apply them.
  const int32_t e = XmlBytes::DecodeXEscapes(std::span<uint8_t>(copy.data(), static_cast<size_t>(n)));
  Check(e >= 0 && e <= n);

  // Rich text runs, copy and in place.
  std::vector<uint8_t> runs(size);
  const int32_t r = XmlBytes::JoinTextRuns(in, runs);
  Check(r >= 0 && static_cast<size_t>(r) <= size);
  std::vector<uint8_t> runs_place(data, data + size);
  Check(XmlBytes::JoinTextRuns(ByteView(runs_place), runs_place) == r);
  Check(Same(runs_place.data(), runs.data(), static_cast<size_t>(r)));

  // Prefix, tags and attributes.
  ByteView prefix = XmlBytes::DetectPrefix(in);
  Check(Inside(prefix, data, size));
  Check(prefix.empty() || prefix.back() == ':');
  std::vector<uint8_t> token = XmlBytes::Token(AsBytes("<"), prefix, AsBytes("c"));
  TagScanner scanner(in, token);
  int tags = 0;
  while (scanner.Next() && tags < 10000) {
    ByteView tag = scanner.current;
    Check(Inside(tag, data, size));
    Check(tag.size() > token.size() && Same(tag.data(), token.data(), token.size()));
    Check(tag.back() == '>');
    for (const char* key : {" r=", " s=", " t="}) {
      ByteView v = XmlBytes::FindAttribute(tag, key);
      Check(Inside(v, tag.data(), tag.size()));
      std::string text = XmlBytes::AttributeString(v, true);
      Check(text.size() <= 3 * v.size());  // U+FFFD per byte at worst
    }
    ++tags;
  }

  // Tokens with and without the delimiter test, as the readers build them.
  CheckTagScans(in, token);
  for (const char* name : {"sheet ", "numFmt", "tableColumn "}) {
    CheckTagScans(in, XmlBytes::Token(AsBytes("<"), prefix, AsBytes(name)));
  }

  // A start tag's end is a '>' inside the bytes, or their end.
  const size_t tag_end = XmlBytes::StartTagEnd(in);
  Check(tag_end == size || in[tag_end] == '>');

  auto rels = PackageRelationships::Parse(in);
  auto targets = PackageRelationships::TargetsOfType(in, AsBytes("/table"));
  Check(rels.size() <= size && targets.size() <= size);
  const std::string lossy = DecodeUtf8(in);
  Check(lossy.size() <= 3 * size);
  return 0;
}
