// Builders of DEFLATE bit streams for the decoder tests: a bit writer, the
// fixed codes, canonical codes from lengths, and a byte-by-byte reference of
// what a stream of literals and matches decodes to.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace tabulo::deflate_test {

class BitWriter {
 public:
  // Bits go in least significant first, as DEFLATE packs header fields.
  void Bits(uint32_t value, int n) {
    for (int i = 0; i < n; ++i) Bit((value >> i) & 1);
  }
  // Huffman codewords go in most significant bit first.
  void Code(uint32_t code, int len) {
    for (int i = len - 1; i >= 0; --i) Bit((code >> i) & 1);
  }
  void AlignToByte() {
    while (nbits_ != 0) Bit(0);
  }
  void Byte(uint8_t b) {
    AlignToByte();
    bytes_.push_back(b);
  }
  std::vector<uint8_t> Finish() {
    AlignToByte();
    return bytes_;
  }

 private:
  void Bit(uint32_t b) {
    if (nbits_ == 0) bytes_.push_back(0);
    bytes_.back() |= static_cast<uint8_t>(b << nbits_);
    nbits_ = (nbits_ + 1) & 7;
  }
  std::vector<uint8_t> bytes_;
  int nbits_ = 0;
};

// Canonical codes (RFC 1951 3.2.2) for the given lengths; 0 means unused.
inline std::vector<uint32_t> CanonicalCodes(const std::vector<int>& lens) {
  int bl_count[16] = {};
  for (int l : lens) bl_count[l]++;
  bl_count[0] = 0;
  uint32_t next[16] = {};
  uint32_t code = 0;
  for (int b = 1; b < 16; ++b) {
    code = (code + bl_count[b - 1]) << 1;
    next[b] = code;
  }
  std::vector<uint32_t> codes(lens.size());
  for (size_t s = 0; s < lens.size(); ++s) {
    if (lens[s] != 0) codes[s] = next[lens[s]]++;
  }
  return codes;
}

struct Code {
  std::vector<int> lens;
  std::vector<uint32_t> codes;
  void Put(BitWriter& w, int sym) const {
    if (lens.at(sym) == 0) throw std::logic_error("symbol without a codeword");
    w.Code(codes[sym], lens[sym]);
  }
};

inline Code MakeCode(std::vector<int> lens) {
  Code c;
  c.codes = CanonicalCodes(lens);
  c.lens = std::move(lens);
  return c;
}

inline Code FixedLitLen() {
  std::vector<int> l(288);
  for (int i = 0; i < 288; ++i) l[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
  return MakeCode(l);
}

inline Code FixedOffset() { return MakeCode(std::vector<int>(32, 5)); }

constexpr int kLenBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                              31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr int kLenExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr int kDistBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,   65,    97,    129,
                               193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};

inline int DistExtra(int sym) { return sym < 4 ? 0 : (sym - 2) / 2; }

// Writes one match with the given codes.
inline void PutMatch(BitWriter& w, const Code& lit, const Code& dist, int length, int distance) {
  int ls = 28;
  while (kLenBase[ls] > length) --ls;
  if (length == 258) ls = 28;
  lit.Put(w, 257 + ls);
  w.Bits(length - kLenBase[ls], kLenExtra[ls]);
  int ds = 29;
  while (kDistBase[ds] > distance) --ds;
  dist.Put(w, ds);
  w.Bits(distance - kDistBase[ds], DistExtra(ds));
}

// Header of a dynamic block with the given lengths, using a fixed precode
// that writes every length literally (symbols 0-15 at 5 bits; 16, 17, 18 at
// 2, 3, 3 bits: a complete code).
inline void PutDynamicHeader(BitWriter& w, bool final_block, const std::vector<int>& litlen,
                             const std::vector<int>& offset) {
  w.Bits(final_block ? 1 : 0, 1);
  w.Bits(2, 2);
  w.Bits(static_cast<uint32_t>(litlen.size() - 257), 5);
  w.Bits(static_cast<uint32_t>(offset.size() - 1), 5);
  w.Bits(19 - 4, 4);
  std::vector<int> pre(19, 5);
  pre[16] = 2;
  pre[17] = 3;
  pre[18] = 3;
  static const int order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  for (int i = 0; i < 19; ++i) w.Bits(pre[order[i]], 3);
  Code pc = MakeCode(pre);
  for (int l : litlen) pc.Put(w, l);
  for (int l : offset) pc.Put(w, l);
}

}  // namespace tabulo::deflate_test
