#include "core/zip/deflate_decoder.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/io/endian.h"
#include "core/io/errors.h"

#if !defined(TABULO_FORCE_SCALAR) && defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tabulo {

// Decode-table entries (32 bits). Bits 0-7 always hold the bits one lookup
// consumes, bits 8-11 the codeword length, so that consuming is one shift by
// the low byte and the extra bits of a length or offset are
// (saved_bits & low_mask(bits 0-7)) >> (bits 8-11).
//   literal:  bit 31 | byte << 16
//   length:   base << 16 (3..258); bits 0-7 also count the extra bits
//   end:      bits 15 and 13
//   pointer:  bits 15 and 14 | first index << 16 | S << 8 | T, where T main
//             bits are consumed first and S more index the sub-table
//   offset:   base << 16 (1..24577); bits 0-7 also count the extra bits
//   precode:  symbol << 16
// Every entry is result + length * 257: the length lands in bits 8-11 and in
// bits 0-7, and the extra-bit count is already in the result's low bits.
namespace {

constexpr uint32_t kLiteral = 0x80000000u;
constexpr uint32_t kExceptional = 0x8000u;
constexpr uint32_t kSubtable = 0x4000u;
constexpr uint32_t kEndOfBlock = 0xA000u;

constexpr int kLitLenBits = 11;
constexpr int kOffsetBits = 8;
constexpr int kPrecodeBits = 7;
constexpr int kMaxCodewordLen = 15;
constexpr int kMaxPrecodeLen = 7;

constexpr uint32_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10,  11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint32_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                       2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint32_t kOffsetBase[30] = {1,    2,    3,    4,    5,    7,     9,     13,    17,  25,
                                      33,   49,   65,   97,   129,  193,   257,   385,   513, 769,
                                      1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};

struct ResultTables {
  uint32_t litlen[288];
  uint32_t offset[32];
  uint32_t precode[19];
};

constexpr ResultTables MakeResults() {
  ResultTables r{};
  for (uint32_t s = 0; s < 256; ++s) r.litlen[s] = kLiteral | (s << 16);
  r.litlen[256] = kEndOfBlock;
  // 286 and 287 never occur in valid streams; they decode as 285 (length
  // 258) rather than fail, like the other tolerant decoders.
  for (uint32_t s = 257; s < 288; ++s) {
    uint32_t i = s - 257 < 29 ? s - 257 : 28;
    r.litlen[s] = (kLengthBase[i] << 16) | kLengthExtra[i];
  }
  // Offset symbols 30 and 31 likewise decode as 29.
  for (uint32_t s = 0; s < 32; ++s) {
    uint32_t i = s < 30 ? s : 29;
    uint32_t extra = i < 4 ? 0 : (i - 2) / 2;
    r.offset[s] = (kOffsetBase[i] << 16) | extra;
  }
  for (uint32_t s = 0; s < 19; ++s) r.precode[s] = s << 16;
  return r;
}

constexpr ResultTables kResults = MakeResults();

constexpr uint8_t kPrecodeOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

constexpr uint32_t MakeEntry(uint32_t result, uint32_t len) { return result + len * 257; }

[[noreturn, gnu::cold, gnu::noinline]] void Fail(const char* message) { throw InvalidDataError(message); }

constexpr const char* kTruncated = "The deflate stream is truncated.";

// Builds a canonical-Huffman decode table. Returns false when the lengths do
// not form a usable code. `table_bits` may shrink (literal/length table) to
// the longest codeword when that is shorter, so a small code needs a small
// table to fill. Codes with no codeword decode symbol 0 everywhere, and a
// single codeword of length 1 decodes for either bit value; every other
// incomplete or over-subscribed code is rejected.
bool BuildTable(uint32_t* table, const uint8_t* lens, uint32_t num_syms, const uint32_t* results,
                uint32_t& table_bits, uint32_t max_len, bool may_shrink) {
  uint32_t len_counts[kMaxCodewordLen + 1] = {};
  for (uint32_t s = 0; s < num_syms; ++s) ++len_counts[lens[s]];

  uint32_t max = max_len;
  while (max > 1 && len_counts[max] == 0) --max;
  if (may_shrink && max < table_bits) table_bits = max;

  // Canonical order: by length, then by symbol. offsets[len] is where the
  // symbols of each length start.
  uint32_t offsets[kMaxCodewordLen + 2];
  offsets[0] = 0;
  offsets[1] = len_counts[0];
  uint64_t used = 0;
  for (uint32_t len = 1; len < max; ++len) {
    offsets[len + 1] = offsets[len] + len_counts[len];
    used = (used << 1) + len_counts[len];
  }
  used = (used << 1) + len_counts[max];
  uint16_t sorted[288];
  for (uint32_t s = 0; s < num_syms; ++s) sorted[offsets[lens[s]]++] = static_cast<uint16_t>(s);
  const uint16_t* sym = sorted + len_counts[0];

  const uint64_t full = uint64_t{1} << max;
  if (used > full) return false;
  const uint32_t table_size = 1u << table_bits;
  if (used < full) {
    uint32_t entry;
    if (used == 0) {
      entry = MakeEntry(results[0], 1);
    } else {
      if (used != (full >> 1) || len_counts[1] != 1) return false;
      entry = MakeEntry(results[*sym], 1);
    }
    for (uint32_t i = 0; i < table_size; ++i) table[i] = entry;
    return true;
  }

  // Complete code. Codewords are counted in bit-reversed order (the stream
  // sends them most significant bit first, the buffer reads least significant
  // first); the entries of each length are written into a table of 2^len
  // entries that doubles by copying as the length grows.
  uint32_t codeword = 0;
  uint32_t len = 1;
  uint32_t count;
  while ((count = len_counts[len]) == 0) ++len;
  uint32_t cur_end = 1u << len;
  while (len <= table_bits) {
    do {
      table[codeword] = MakeEntry(results[*sym++], len);
      if (codeword == cur_end - 1) {
        for (; len < table_bits; ++len) {
          std::memcpy(&table[cur_end], table, cur_end * sizeof(uint32_t));
          cur_end <<= 1;
        }
        return true;
      }
      uint32_t bit = 1u << (31 - std::countl_zero(codeword ^ (cur_end - 1)));
      codeword &= bit - 1;
      codeword |= bit;
    } while (--count != 0);
    do {
      if (++len <= table_bits) {
        std::memcpy(&table[cur_end], table, cur_end * sizeof(uint32_t));
        cur_end <<= 1;
      }
    } while ((count = len_counts[len]) == 0);
  }

  // Longer codewords go to sub-tables after the main table, one per T-bit
  // prefix, each sized to hold exactly the codewords sharing that prefix.
  cur_end = table_size;
  uint32_t prefix = ~0u;
  uint32_t sub_start = 0;
  for (;;) {
    if ((codeword & (table_size - 1)) != prefix) {
      prefix = codeword & (table_size - 1);
      sub_start = cur_end;
      uint32_t sub_bits = len - table_bits;
      uint64_t space = count;
      while (space < (uint64_t{1} << sub_bits)) {
        ++sub_bits;
        space = (space << 1) + len_counts[table_bits + sub_bits];
      }
      cur_end = sub_start + (1u << sub_bits);
      table[prefix] = kExceptional | kSubtable | (sub_start << 16) | (sub_bits << 8) | table_bits;
    }
    const uint32_t entry = MakeEntry(results[*sym++], len - table_bits);
    const uint32_t stride = 1u << (len - table_bits);
    for (uint32_t i = sub_start + (codeword >> table_bits); i < cur_end; i += stride) table[i] = entry;
    if (codeword == (1u << len) - 1) return true;
    uint32_t bit = 1u << (31 - std::countl_zero(codeword ^ ((1u << len) - 1)));
    codeword &= bit - 1;
    codeword |= bit;
    --count;
    while (count == 0) count = len_counts[++len];
  }
}

inline void CopyWord(uint8_t* dst, const uint8_t* src) { std::memcpy(dst, src, 8); }

// 16 bytes in one move: through a temporary so the load is complete before
// the store, which callers rely on only at distance >= 16 anyway.
inline void CopyVec(uint8_t* dst, const uint8_t* src) {
  uint8_t tmp[16];
  std::memcpy(tmp, src, 16);
  std::memcpy(dst, tmp, 16);
}

inline void CopyVec32(uint8_t* dst, const uint8_t* src) {
  uint8_t tmp[32];
  std::memcpy(tmp, src, 32);
  std::memcpy(dst, tmp, 32);
}

}  // namespace

// Bit input. The buffer holds `bl` valid bits at its low end; the stream bit
// at buffer bit bl is bit 0 of byte *in. A refill ORs in the 8 bytes at `in`
// above the valid bits and advances `in` by the whole bytes that fitted, so
// that at least 56 bits are valid afterwards. The bits it loads above bl are
// the true stream bits, so a later refill ORs the same values in again.
#define TABULO_REFILL(bb, bl, in)                         \
  do {                                                    \
    (bb) |= LoadLeUnchecked<uint64_t>(in) << (bl);        \
    (in) += (63 - (bl)) >> 3;                             \
    (bl) |= 56;                                           \
  } while (0)

InflateDecoder::InflateDecoder() : table_(kLitLenTableSize + kOffsetTableSize) {}

void InflateDecoder::Dispose() noexcept {
  disposed_ = true;
  table_.Return();
}

InflateResult InflateDecoder::Decode(std::span<const uint8_t> input, size_t& input_position,
                                     size_t input_end, bool input_ended, std::span<uint8_t> window,
                                     size_t& output_position, size_t output_limit) {
  if (disposed_) throw ObjectDisposedError("InflateDecoder");
  if (state_ == kFailed) {
    throw InvalidOperationError("The inflate decoder cannot continue after a failure of its input.");
  }
  const size_t in_margin = input_ended ? kEndedInputMargin : kInputMargin;
  // After an ended input the position may sit a few bytes past the end (those
  // bytes are held in the bit buffer).
  if (input_end > input.size() || input.size() - input_end < in_margin ||
      input_position > input_end + (input_ended ? in_margin - kInputMargin : 0)) {
    throw ArgumentError("The inflate input does not leave the required margin after its end.", "input");
  }
  if (output_position > output_limit || output_limit > window.size() ||
      window.size() - output_limit < kOutputMargin) {
    throw ArgumentError("The inflate window does not leave the required margin after its limit.", "window");
  }

  const uint8_t* in = input.data() + input_position;
  const uint8_t* in_end = input.data() + input_end;
  uint8_t* out_begin = window.data();
  uint8_t* out = out_begin + output_position;
  uint8_t* out_limit = out_begin + output_limit;
  InflateResult result;
  try {
    for (;;) {
      if (state_ == kDone) {
        result = InflateResult::kFinished;
        break;
      }
      if (out >= out_limit) {
        result = InflateResult::kOutputFull;
        break;
      }
      bool progressed;
      switch (state_) {
        case kHeader:
          progressed = StepHeader(in, in_end, input_ended);
          break;
        case kStored:
          progressed = StepStored(in, in_end, input_ended, out, out_limit);
          break;
        default:
          progressed = StepHuffman(in, in_end, input_ended, out_begin, out, out_limit);
          break;
      }
      if (!progressed) {
        result = InflateResult::kNeedsInput;
        break;
      }
    }
  } catch (...) {
    state_ = kFailed;
    throw;
  }
  input_position = static_cast<size_t>(in - input.data());
  output_position = static_cast<size_t>(out - out_begin);
  return result;
}

bool InflateDecoder::StepHeader(const uint8_t*& in, const uint8_t* in_end, bool ended) {
  uint64_t bb = bitbuf_;
  uint32_t bl = bitsleft_;
  // The largest dynamic header is under 300 bytes; asking for 1024 keeps a
  // header from ever straddling two calls.
  if (!ended && in_end - in < 1024) {
    in -= bl >> 3;
    bl &= 7;
    bitbuf_ = bb & ((uint64_t{1} << bl) - 1);
    bitsleft_ = bl;
    return false;
  }
  if (ended && in - (bl >> 3) > in_end) Fail(kTruncated);
  TABULO_REFILL(bb, bl, in);
  final_block_ = (bb & 1) != 0;
  const uint32_t type = static_cast<uint32_t>(bb >> 1) & 3;
  bb >>= 3;
  bl -= 3;
  switch (type) {
    case 0: {
      // Stored: the length fields start at the next byte boundary.
      in -= bl >> 3;
      bb = 0;
      bl = 0;
      const uint16_t len = LoadLeUnchecked<uint16_t>(in);
      const uint16_t nlen = LoadLeUnchecked<uint16_t>(in + 2);
      in += 4;
      if (len != static_cast<uint16_t>(~nlen)) Fail("A stored deflate block has mismatched length fields.");
      stored_remaining_ = len;
      state_ = kStored;
      break;
    }
    case 1:
      bitbuf_ = bb;
      bitsleft_ = bl;
      if (!fixed_loaded_) LoadFixedCodes();
      state_ = kHuffman;
      bb = bitbuf_;
      bl = bitsleft_;
      break;
    case 2:
      fixed_loaded_ = false;
      bitbuf_ = bb;
      bitsleft_ = bl;
      ReadDynamicHeader(in);
      bb = bitbuf_;
      bl = bitsleft_;
      state_ = kHuffman;
      break;
    default:
      Fail("The deflate stream uses a reserved block type.");
  }
  if (ended && in - (bl >> 3) > in_end) Fail(kTruncated);
  bitbuf_ = bb;
  bitsleft_ = bl;
  return true;
}

void InflateDecoder::LoadFixedCodes() {
  for (int i = 0; i < 144; ++i) lens_[i] = 8;
  for (int i = 144; i < 256; ++i) lens_[i] = 9;
  for (int i = 256; i < 280; ++i) lens_[i] = 7;
  for (int i = 280; i < 288; ++i) lens_[i] = 8;
  for (int i = 288; i < 320; ++i) lens_[i] = 5;
  uint32_t* table = table_.data();
  uint32_t offset_bits = kOffsetBits;
  uint32_t litlen_bits = kLitLenBits;
  // The fixed lengths form complete codes; the builder cannot reject them.
  if (!BuildTable(table + kLitLenTableSize, lens_.data() + 288, 32, kResults.offset, offset_bits,
                  kMaxCodewordLen, false) ||
      !BuildTable(table, lens_.data(), 288, kResults.litlen, litlen_bits, kMaxCodewordLen, true)) {
    throw InternalError("The fixed deflate codes could not be built.");
  }
  litlen_mask_ = (1u << litlen_bits) - 1;
  fixed_loaded_ = true;
}

void InflateDecoder::ReadDynamicHeader(const uint8_t*& in) {
  uint64_t bb = bitbuf_;
  uint32_t bl = bitsleft_;
  if (bl < 14) TABULO_REFILL(bb, bl, in);
  const uint32_t hlit = static_cast<uint32_t>(bb & 0x1F) + 257;
  const uint32_t hdist = static_cast<uint32_t>((bb >> 5) & 0x1F) + 1;
  const uint32_t hclen = static_cast<uint32_t>((bb >> 10) & 0xF) + 4;
  bb >>= 14;
  bl -= 14;

  uint8_t pre_lens[19] = {};
  for (uint32_t i = 0; i < hclen; ++i) {
    if (bl < 3) TABULO_REFILL(bb, bl, in);
    pre_lens[kPrecodeOrder[i]] = static_cast<uint8_t>(bb & 7);
    bb >>= 3;
    bl -= 3;
  }
  // The precode table borrows the start of the literal/length table, which
  // is built only after every length has been read.
  uint32_t* table = table_.data();
  uint32_t pre_bits = kPrecodeBits;
  if (!BuildTable(table, pre_lens, 19, kResults.precode, pre_bits, kMaxPrecodeLen, false)) {
    Fail("A deflate block has an invalid code-length code.");
  }

  const uint32_t total = hlit + hdist;
  uint32_t i = 0;
  while (i < total) {
    // A precode codeword (<= 7 bits) and its repeat count (<= 7 bits).
    if (bl < 14) TABULO_REFILL(bb, bl, in);
    const uint32_t e = table[bb & 0x7F];
    bb >>= static_cast<uint8_t>(e);
    bl -= static_cast<uint8_t>(e);
    const uint32_t sym = e >> 16;
    if (sym < 16) {
      lens_[i++] = static_cast<uint8_t>(sym);
      continue;
    }
    uint32_t rep;
    uint8_t value = 0;
    if (sym == 16) {
      if (i == 0) Fail("A deflate block repeats a code length before defining one.");
      value = lens_[i - 1];
      rep = 3 + static_cast<uint32_t>(bb & 3);
      bb >>= 2;
      bl -= 2;
    } else if (sym == 17) {
      rep = 3 + static_cast<uint32_t>(bb & 7);
      bb >>= 3;
      bl -= 3;
    } else {
      rep = 11 + static_cast<uint32_t>(bb & 0x7F);
      bb >>= 7;
      bl -= 7;
    }
    if (rep > total - i) Fail("A deflate block's code lengths overrun its header.");
    std::memset(&lens_[i], value, rep);
    i += rep;
  }

  uint32_t offset_bits = kOffsetBits;
  if (!BuildTable(table + kLitLenTableSize, lens_.data() + hlit, hdist, kResults.offset, offset_bits,
                  kMaxCodewordLen, false)) {
    Fail("A deflate block has an invalid offset code.");
  }
  uint32_t litlen_bits = kLitLenBits;
  if (!BuildTable(table, lens_.data(), hlit, kResults.litlen, litlen_bits, kMaxCodewordLen, true)) {
    Fail("A deflate block has an invalid literal/length code.");
  }
  litlen_mask_ = (1u << litlen_bits) - 1;
  bitbuf_ = bb;
  bitsleft_ = bl;
}

bool InflateDecoder::StepStored(const uint8_t*& in, const uint8_t* in_end, bool ended, uint8_t*& out,
                                uint8_t* out_limit) {
  for (;;) {
    if (stored_remaining_ == 0) {
      state_ = final_block_ ? kDone : kHeader;
      return true;
    }
    const size_t room = static_cast<size_t>(out_limit - out);
    if (room == 0) return true;
    const size_t avail = in < in_end ? static_cast<size_t>(in_end - in) : 0;
    if (avail == 0) {
      if (ended) Fail(kTruncated);
      return false;
    }
    const size_t n = std::min({avail, room, static_cast<size_t>(stored_remaining_)});
    std::memcpy(out, in, n);
    out += n;
    in += n;
    stored_remaining_ -= static_cast<uint32_t>(n);
  }
}

// The decode loop. Each turn starts with at least 56 valid bits and the
// next literal/length entry already looked up, below the output limit and
// (unless the input has ended) at least 64 bytes before the end of the valid
// input, so no test inside a turn is needed:
//  - bits: two literals from the main table (<= 11 bits each), then a length
//    through a sub-table (11-bit pointer, then 4 codeword bits + 5 extra)
//    use at most 42 bits; an offset (15 + 13 bits) is preceded by a refill
//    when fewer than 28 remain;
//  - input: a turn refills at most twice, advancing `in` by at most 14 bytes
//    and loading 8 bytes from there, so it reads at most 22 bytes past its
//    start (within the 64 bytes, or within the zero margin after an ended
//    input, where the loop stops 8 bytes past the end);
//  - output: the turn writes at most two literals and then one match, whose
//    copy writes at most 272 bytes from the match start (a 32-byte first
//    step then 16-byte steps: 258 -> 272, and a 3-byte match writes 32;
//    8-byte words at distances below 16: at most 265), so it ends before
//    output_limit + 2 + 272 < output_limit + kOutputMargin.
// Every entry is consumed (shift by its low byte) as soon as it is looked
// up, whatever it is: pointer entries hold their main-table bits there, so
// type tests come off the critical path of the bit buffer.
//
// `bl` keeps the valid bit count in its low byte only: consuming subtracts
// whole entries, whose upper bits land above bit 7, so every use of the count
// takes its low byte (libdeflate's trick; it saves a zero-extension per
// consumed item).
namespace {

enum LoopEnd { kEndBlock, kOutFull, kInStop, kBadDistance };

struct LoopState {
  uint64_t bb;
  uint32_t bl;
  const uint8_t* in;
  uint8_t* out;
};

#define TABULO_REFILL_FAST(bb, bl, in)                               \
  do {                                                               \
    (bb) |= LoadLeUnchecked<uint64_t>(in) << static_cast<uint8_t>(bl); \
    (in) += 7 - (((bl) >> 3) & 7);                                   \
    (bl) |= 56;                                                      \
  } while (0)

#define TABULO_CONSUME(bb, bl, e)          \
  do {                                     \
    (bb) >>= static_cast<uint8_t>(e);      \
    (bl) -= (e);                           \
  } while (0)

// The value of an entry's extra bits: the low (bits 0-7) bits of the buffer
// as it was before consuming, above the codeword (bits 8-11).
#define TABULO_EXTRA(saved, e) \
  static_cast<uint32_t>(TABULO_LOW_BITS((saved), static_cast<uint8_t>(e)) >> (((e) >> 8) & 0xF))

#define TABULO_LOOP_NAME HuffmanLoopGeneric
#define TABULO_LOOP_ATTR
#define TABULO_LOW_BITS(x, n) ((x) & ((uint64_t{1} << (n)) - 1))
#include "core/zip/deflate_loop.inc"
#undef TABULO_LOOP_NAME
#undef TABULO_LOOP_ATTR
#undef TABULO_LOW_BITS

#if !defined(TABULO_FORCE_SCALAR) && defined(__x86_64__)
// The same loop for BMI2: shifts by a register (SHRX) and the extra-bit
// masks (BZHI) become single flag-free instructions on the bit buffer's
// critical path.
#define TABULO_LOOP_NAME HuffmanLoopBmi2
#define TABULO_LOOP_ATTR __attribute__((target("bmi2")))
#define TABULO_LOW_BITS(x, n) _bzhi_u64((x), static_cast<uint32_t>(n))
#include "core/zip/deflate_loop.inc"
#undef TABULO_LOOP_NAME
#undef TABULO_LOOP_ATTR
#undef TABULO_LOW_BITS
#endif

using HuffmanLoopFn = LoopEnd (*)(LoopState&, const uint32_t*, const uint32_t*, uint64_t, const uint8_t*,
                                  uint8_t*, uint8_t*);

HuffmanLoopFn SelectHuffmanLoop() noexcept {
#if !defined(TABULO_FORCE_SCALAR) && defined(__x86_64__)
  __builtin_cpu_init();  // harmless if done; needed if this runs from a constructor
  if (__builtin_cpu_supports("bmi2")) return HuffmanLoopBmi2;
#endif
  return HuffmanLoopGeneric;
}

#undef TABULO_REFILL_FAST
#undef TABULO_CONSUME
#undef TABULO_EXTRA

}  // namespace

bool InflateDecoder::StepHuffman(const uint8_t*& in_ref, const uint8_t* in_end, bool ended,
                                 uint8_t* out_begin, uint8_t*& out_ref, uint8_t* out_limit) {
  static const HuffmanLoopFn loop = SelectHuffmanLoop();
  const uint32_t* const lt = table_.data();
  // Turns run while `in` is below this: 64 bytes before the end of the valid
  // input, or 8 bytes into the zero margin once the input has ended (a turn
  // started there has already consumed past the end: truncated).
  const uint8_t* const in_stop = ended ? in_end + 8 : (in_end - in_ref > 64 ? in_end - 64 : in_ref);
  LoopState st{bitbuf_, bitsleft_, in_ref, out_ref};
  const LoopEnd why = loop(st, lt, lt + kLitLenTableSize, litlen_mask_, in_stop, out_begin, out_limit);
  uint64_t bb = st.bb;
  uint32_t bl = st.bl;
  const uint8_t* in = st.in;

  bool progressed = true;
  switch (why) {
    case kBadDistance:
      Fail("A deflate match reaches before the start of the output.");
    case kEndBlock:
      if (ended && in - (bl >> 3) > in_end) Fail(kTruncated);
      state_ = final_block_ ? kDone : kHeader;
      break;
    case kOutFull:
      if (ended && in - (bl >> 3) > in_end) Fail(kTruncated);
      break;
    case kInStop:
      if (ended) Fail(kTruncated);
      in -= bl >> 3;
      bl &= 7;
      bb &= (uint64_t{1} << bl) - 1;
      progressed = false;
      break;
  }
  bitbuf_ = bb;
  bitsleft_ = bl;
  in_ref = in;
  out_ref = st.out;
  return progressed;
}

#undef TABULO_REFILL

}  // namespace tabulo
