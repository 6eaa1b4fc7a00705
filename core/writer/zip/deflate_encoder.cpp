#include "core/writer/zip/deflate_encoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "core/io/endian.h"
#include "core/io/errors.h"

namespace tabulo {

namespace {

// Every table entry is (bit pattern, least significant bit first) x 32 +
// pattern length: a symbol's reversed Huffman code with its extra bits
// already placed above it, ready to be ORed into the bit buffer.
constexpr uint32_t Reverse(uint32_t code, int len) {
  uint32_t r = 0;
  for (int i = 0; i < len; ++i) r |= ((code >> i) & 1u) << (len - 1 - i);
  return r;
}

// The fixed literal/length code of RFC 1951 3.2.6: (code, length).
constexpr std::pair<uint32_t, int> FixedCode(int s) {
  if (s < 144) return {0x30u + static_cast<uint32_t>(s), 8};
  if (s < 256) return {0x190u + static_cast<uint32_t>(s - 144), 9};
  if (s < 280) return {static_cast<uint32_t>(s - 256), 7};
  return {0xC0u + static_cast<uint32_t>(s - 280), 8};
}

constexpr std::array<int, 29> kLengthBase = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,
                                             15, 17, 19, 23, 27, 31, 35, 43, 51,  59,
                                             67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr std::array<int, 29> kLengthExtra = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                              2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<int, 30> kDistBase = {1,    2,    3,    4,    5,    7,     9,     13,
                                           17,   25,   33,   49,   65,   97,    129,   193,
                                           257,  385,  513,  769,  1025, 1537,  2049,  3073,
                                           4097, 6145, 8193, 12289, 16385, 24577};
constexpr std::array<int, 30> kDistExtra = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

struct CodeTables {
  std::array<uint32_t, 256> literal{};
  std::array<uint32_t, 259> length{};
  uint32_t end_of_block = 0;
};

constexpr CodeTables BuildTables() {
  CodeTables t;
  for (int s = 0; s < 256; ++s) {
    auto [code, len] = FixedCode(s);
    t.literal[s] = (Reverse(code, len) << 5) | static_cast<uint32_t>(len);
  }
  // Ascending symbols: length 258 is first filled by symbol 284 with extra
  // value 31 and then taken over by symbol 285, the form inflaters expect.
  for (int i = 0; i < 29; ++i) {
    auto [code, len] = FixedCode(257 + i);
    const uint32_t rev = Reverse(code, len);
    const int e = kLengthExtra[i];
    for (int j = 0; j < (1 << e) && kLengthBase[i] + j <= 258; ++j) {
      t.length[kLengthBase[i] + j] =
          ((rev + (static_cast<uint32_t>(j) << len)) << 5) | static_cast<uint32_t>(len + e);
    }
  }
  t.end_of_block = 7;  // symbol 256: seven zero bits
  return t;
}

constexpr CodeTables kTables = BuildTables();

// Distance patterns without a 32,769-entry table (128 KiB that would
// compete with the hash table for the second-level cache): for x = distance
// - 1, the code comes from x itself below 256 and from x >> 7 above (codes
// 16 and up have at least 7 extra bits), and the extra value is x less the
// code's first x.
struct DistanceCodes {
  std::array<uint8_t, 512> code{};
  std::array<uint32_t, 30> head{};   // reversed code x 32 + pattern length
  std::array<uint32_t, 30> first{};  // the code's first x
};

constexpr DistanceCodes BuildDistanceCodes() {
  DistanceCodes t;
  for (int d = 0; d < 30; ++d) {
    t.head[d] = (Reverse(static_cast<uint32_t>(d), 5) << 5) | static_cast<uint32_t>(5 + kDistExtra[d]);
    t.first[d] = static_cast<uint32_t>(kDistBase[d] - 1);
    for (int j = 0; j < (1 << kDistExtra[d]); ++j) {
      const int x = kDistBase[d] - 1 + j;
      if (x < 256) t.code[x] = static_cast<uint8_t>(d);
      else t.code[256 + (x >> 7)] = static_cast<uint8_t>(d);
    }
  }
  return t;
}

constexpr DistanceCodes kDistanceCodes = BuildDistanceCodes();

inline uint32_t DistancePattern(uint32_t dist) noexcept {
  const uint32_t x = dist - 1u;
  const uint32_t c = kDistanceCodes.code[x < 256 ? x : 256 + (x >> 7)];
  return kDistanceCodes.head[c] + ((x - kDistanceCodes.first[c]) << 10);
}

constexpr uint32_t kHashMultiplier = 0x9E3779B1u;
constexpr int32_t kMaxMatch = 258;
constexpr int32_t kMinMatch = 4;

}  // namespace

DeflateEncoder::DeflateEncoder() : window_(kWindowSize), hash_(kHashSize) {
  std::memset(hash_.data(), 0, sizeof(uint32_t) * kHashSize);
}

void DeflateEncoder::Dispose() noexcept {
  window_.Return();
  hash_.Return();
}

void DeflateEncoder::Write(std::span<const uint8_t> input, BiffBuffer& out) {
  if (window_.size() < static_cast<size_t>(kWindowSize) || hash_.size() < static_cast<size_t>(kHashSize)) {
    throw ObjectDisposedError("DeflateEncoder");
  }
  while (!input.empty()) {
    if (fill_ == kWindowSize) Slide();
    // Copy no more than completes the current block, so that the block is
    // compressed while its bytes are still in cache.
    const int32_t room = std::min(kWindowSize - fill_, block_start_ + kBlockSize - fill_);
    const size_t n = std::min(static_cast<size_t>(room), input.size());
    std::memcpy(window_.data() + fill_, input.data(), n);
    fill_ += static_cast<int32_t>(n);
    input = input.subspan(n);
    while (fill_ - block_start_ >= kBlockSize) CompressBlock(block_start_ + kBlockSize, false, out);
  }
}

void DeflateEncoder::Finish(BiffBuffer& out) {
  if (window_.size() < static_cast<size_t>(kWindowSize) || hash_.size() < static_cast<size_t>(kHashSize)) {
    throw ObjectDisposedError("DeflateEncoder");
  }
  CompressBlock(fill_, true, out);
  StoreLe<uint64_t>(out.Reserve(8), bitbuf_);
  out.Advance((bitcount_ + 7) / 8);
  bitbuf_ = 0;
  bitcount_ = 0;
}

// Keeps the 32 KiB before the block start (matches reach that far back) and
// moves it with the pending input to the front; the hash entries stay valid
// because they are absolute positions and `base_` absorbs the cut.
void DeflateEncoder::Slide() noexcept {
  const int32_t cut = std::max(block_start_ - kHistory, 0);
  if (cut == 0) return;
  std::memmove(window_.data(), window_.data() + cut, static_cast<size_t>(fill_ - cut));
  base_ += static_cast<uint32_t>(cut);
  block_start_ -= cut;
  fill_ -= cut;
}

void DeflateEncoder::CompressBlock(int32_t end, bool final, BiffBuffer& out) {
  uint8_t* const begin = out.Reserve(kMaxBlockOutput);
  uint8_t* dst = begin;
  const uint8_t* const win = window_.data();
  uint32_t* const hash = hash_.data();
  const int32_t start = block_start_;
  const int32_t carried = bitcount_;

  uint64_t bb = bitbuf_ | (uint64_t{final ? 3u : 2u} << carried);
  int32_t bc = carried + 3;
  if (bc >= 32) {
    StoreLe<uint32_t>(dst, static_cast<uint32_t>(bb));
    dst += 4;
    bb >>= 32;
    bc -= 32;
  }

  // Entering with fewer than 32 bits, one symbol adds at most 31 (a 13-bit
  // length pattern and an 18-bit distance pattern), so the 64-bit buffer
  // never overflows; after each symbol every whole byte is stored.
  int32_t pos = start;
  while (pos <= end - kMinMatch) {
    const uint32_t v = LoadLeUnchecked<uint32_t>(win + pos);
    const uint32_t h = (v * kHashMultiplier) >> 16;
    const uint32_t abs = base_ + static_cast<uint32_t>(pos);
    const uint32_t dist = abs - hash[h];
    hash[h] = abs;
    if (dist <= static_cast<uint32_t>(pos) && dist - 1u < static_cast<uint32_t>(kHistory) &&
        LoadLeUnchecked<uint32_t>(win + pos - dist) == v) {
      const uint8_t* a = win + pos;
      const uint8_t* b = a - dist;
      const int32_t limit = std::min(end - pos, kMaxMatch);
      int32_t len = kMinMatch;
      bool differs = false;
      while (len + 8 <= limit) {
        const uint64_t x = LoadLeUnchecked<uint64_t>(a + len) ^ LoadLeUnchecked<uint64_t>(b + len);
        if (x != 0) {
          len += std::countr_zero(x) >> 3;
          differs = true;
          break;
        }
        len += 8;
      }
      if (!differs) {
        while (len < limit && a[len] == b[len]) ++len;
      }
      const uint32_t le = kTables.length[len];
      const uint32_t de = DistancePattern(dist);
      const int32_t lbits = static_cast<int32_t>(le & 31u);
      const uint64_t pattern = uint64_t{le >> 5} | (uint64_t{de >> 5} << lbits);
      bb |= pattern << bc;
      bc += lbits + static_cast<int32_t>(de & 31u);
      pos += len;
    } else {
      const uint32_t e = kTables.literal[win[pos]];
      bb |= uint64_t{e >> 5} << bc;
      bc += static_cast<int32_t>(e & 31u);
      ++pos;
    }
    StoreLe<uint64_t>(dst, bb);
    dst += bc >> 3;
    bb >>= (bc & ~7);
    bc &= 7;
  }
  for (; pos < end; ++pos) {
    const uint32_t e = kTables.literal[win[pos]];
    bb |= uint64_t{e >> 5} << bc;
    bc += static_cast<int32_t>(e & 31u);
    if (bc >= 32) {
      StoreLe<uint32_t>(dst, static_cast<uint32_t>(bb));
      dst += 4;
      bb >>= 32;
      bc -= 32;
    }
  }
  bc += static_cast<int32_t>(kTables.end_of_block);
  if (bc >= 32) {
    StoreLe<uint32_t>(dst, static_cast<uint32_t>(bb));
    dst += 4;
    bb >>= 32;
    bc -= 32;
  }

  const int64_t n = end - start;
  const int64_t fixed_bits = 8 * static_cast<int64_t>(dst - begin) + bc - carried;
  const int64_t stored_bits = 8 * n + ((8 - ((carried + 3) % 8)) % 8) + 35;
  if (stored_bits < fixed_bits) {
    // The carried bits, then BFINAL and BTYPE 00, padded to a byte.
    StoreLe<uint64_t>(begin, bitbuf_ | (uint64_t{final ? 1u : 0u} << carried));
    uint8_t* p = begin + (carried + 10) / 8;
    StoreLe<uint16_t>(p, static_cast<uint16_t>(n));
    StoreLe<uint16_t>(p + 2, static_cast<uint16_t>(~n));
    std::memcpy(p + 4, win + start, static_cast<size_t>(n));
    out.Advance(static_cast<int32_t>(p + 4 + n - begin));
    bitbuf_ = 0;
    bitcount_ = 0;
  } else {
    out.Advance(static_cast<int32_t>(dst - begin));
    bitbuf_ = bb;
    bitcount_ = bc;
  }
  block_start_ = end;
}

}  // namespace tabulo
