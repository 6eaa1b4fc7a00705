// Helpers shared by the CSV tests: a stream that hands out its bytes in reads
// of chosen sizes, and text encoders written independently of the library's.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "core/csv/csv_options.h"
#include "core/io/stream.h"

namespace tabulo::testing_csv {

// Non-seekable; read i returns at most sizes[i % sizes.size()] bytes.
class ChunkedStream final : public Stream {
 public:
  ChunkedStream(std::vector<uint8_t> bytes, std::vector<size_t> sizes)
      : bytes_(std::move(bytes)), sizes_(std::move(sizes)) {}
  bool CanRead() const override { return true; }
  bool CanSeek() const override { return false; }
  size_t Read(std::span<uint8_t> dest) override {
    size_t limit = sizes_.empty() ? dest.size() : sizes_[reads_++ % sizes_.size()];
    size_t n = std::min({dest.size(), limit, bytes_.size() - pos_});
    if (n) std::memcpy(dest.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void Dispose() override { disposed = true; }
  bool disposed = false;

 private:
  std::vector<uint8_t> bytes_;
  std::vector<size_t> sizes_;
  size_t pos_ = 0;
  size_t reads_ = 0;
};

inline std::vector<uint8_t> Utf8Of(const std::u32string& text) {
  std::vector<uint8_t> out;
  for (char32_t c : text) {
    uint32_t cp = c;
    if (cp < 0x80) {
      out.push_back(uint8_t(cp));
    } else if (cp < 0x800) {
      out.insert(out.end(), {uint8_t(0xC0 | cp >> 6), uint8_t(0x80 | (cp & 63))});
    } else if (cp < 0x10000) {
      out.insert(out.end(), {uint8_t(0xE0 | cp >> 12), uint8_t(0x80 | (cp >> 6 & 63)),
                             uint8_t(0x80 | (cp & 63))});
    } else {
      out.insert(out.end(), {uint8_t(0xF0 | cp >> 18), uint8_t(0x80 | (cp >> 12 & 63)),
                             uint8_t(0x80 | (cp >> 6 & 63)), uint8_t(0x80 | (cp & 63))});
    }
  }
  return out;
}

inline void PutUnit(std::vector<uint8_t>& out, uint32_t v, int size, bool big) {
  for (int i = 0; i < size; ++i) {
    int shift = big ? 8 * (size - 1 - i) : 8 * i;
    out.push_back(uint8_t(v >> shift));
  }
}

// Encodes code points (surrogates and out-of-range values pass through as
// raw units, for malformed cases).
inline std::vector<uint8_t> Encode(const std::u32string& text, TextEncoding e) {
  std::vector<uint8_t> out;
  const bool big = e == TextEncoding::kUtf16Be || e == TextEncoding::kUtf32Be;
  const bool utf16 = e == TextEncoding::kUtf16Le || e == TextEncoding::kUtf16Be;
  for (char32_t c : text) {
    uint32_t cp = c;
    if (utf16 && cp >= 0x10000 && cp <= 0x10FFFF) {
      PutUnit(out, 0xD800 + ((cp - 0x10000) >> 10), 2, big);
      PutUnit(out, 0xDC00 + ((cp - 0x10000) & 0x3FF), 2, big);
    } else {
      PutUnit(out, cp, utf16 ? 2 : 4, big);
    }
  }
  return out;
}

inline std::vector<uint8_t> B(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace tabulo::testing_csv
