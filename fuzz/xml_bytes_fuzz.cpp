// All XML byte helpers on one input. Invariants: decoders never grow their
// input, in-place decoding equals decoding to a copy, a short destination
// either gets the same bytes or an argument failure, views stay inside the
// input, and every byte-scan family agrees with the scalar one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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

  auto rels = PackageRelationships::Parse(in);
  auto targets = PackageRelationships::TargetsOfType(in, AsBytes("/table"));
  Check(rels.size() <= size && targets.size() <= size);
  const std::string lossy = DecodeUtf8(in);
  Check(lossy.size() <= 3 * size);
  return 0;
}
