// Byte classifiers for CSV data.
//
// CsvStructuralScanner classifies 64 bytes at a time for the row parser's
// batch path: per block it yields the structural positions (delimiters and
// record terminators outside quoted fields, the LF of a CR LF pair dropped)
// and the escaped quotes (the second quote of each doubled pair inside a
// quoted field), carrying the quote state across blocks. Quote state is the
// prefix XOR of the quote mask, one carry-less multiply by all ones (or six
// shift-XOR steps without one). The scan stops at the first byte that leaves
// the well-formed quoting pattern (a quote opening mid-field, text after a
// closing quote), so that everything it yields can be cut into fields by
// position alone; the row parser hands the rest of that record to its scalar
// path.
//
// CsvByteScanner classifies 16 bytes at a time for the dialect sniffer: every
// delimiter, quote, CR and LF in order, context-free; the bytes that do not
// fill a 16-byte block are examined one by one.
//
// Bit i of every mask stands for byte (base + i). Kernels (portable SWAR,
// SSE2 + PCLMULQDQ, AVX2 + PCLMULQDQ, NEON + PMULL) give identical masks; the
// best one the processor has is picked once. Full blocks are classified in
// place; only a final partial block is copied into a zeroed 64-byte block and
// its masks are cut to the real bytes, so a zero delimiter never matches the
// fill and no kernel reads past the end of the data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tabulo {

// Classification kernels. kSse2 and kAvx2 also use PCLMULQDQ (kAvx2 BMI1 and
// POPCNT too); kNeon uses PMULL where the target has it (compile-time), else
// the shift-XOR prefix.
enum class CsvKernel : uint8_t { kScalar, kSse2, kAvx2, kNeon };

// Kernels this build and processor can run, kScalar first.
std::span<const CsvKernel> AvailableCsvKernels();
// The fastest available kernel, chosen once (a pure function of the CPU, so a
// forked child agrees with its parent).
CsvKernel BestCsvKernel();
const char* CsvKernelName(CsvKernel kernel);

// The byte classes of one 64-byte block. `separator` is delimiter | CR | LF:
// the step only ever needs that union, so kernels OR the compares before
// packing them and save two mask extractions per 32 bytes.
struct CsvBlockMasks {
  uint64_t quote = 0;
  uint64_t separator = 0;
  uint64_t cr = 0;
  uint64_t lf = 0;
  bool operator==(const CsvBlockMasks&) const = default;
};

// Classify exactly 64 readable bytes at `block`. Same-signature twins.
CsvBlockMasks ClassifyCsvBlockScalar(const uint8_t* block, uint8_t delimiter, uint8_t quote);
#if !defined(TABULO_FORCE_SCALAR) && defined(__x86_64__)
CsvBlockMasks ClassifyCsvBlockSse2(const uint8_t* block, uint8_t delimiter, uint8_t quote);
CsvBlockMasks ClassifyCsvBlockAvx2(const uint8_t* block, uint8_t delimiter, uint8_t quote);
#endif
#if !defined(TABULO_FORCE_SCALAR) && defined(__ARM_NEON)
CsvBlockMasks ClassifyCsvBlockNeon(const uint8_t* block, uint8_t delimiter, uint8_t quote);
#endif
CsvBlockMasks ClassifyCsvBlock(CsvKernel kernel, const uint8_t* block, uint8_t delimiter,
                               uint8_t quote);

// Prefix XOR: bit i of the result is the XOR of bits 0..i of x.
uint64_t PrefixXorScalar(uint64_t x);
#if !defined(TABULO_FORCE_SCALAR) && defined(__x86_64__)
uint64_t PrefixXorClmul(uint64_t x);  // needs PCLMULQDQ
#endif
#if !defined(TABULO_FORCE_SCALAR) && defined(__ARM_NEON)
uint64_t PrefixXorNeon(uint64_t x);  // PMULL when compiled with crypto, else shifts
#endif

// Mask of the delimiter, quote, CR and LF bytes among exactly 16 readable bytes.
uint16_t ClassifyCsv16Scalar(const uint8_t* p, uint8_t delimiter, uint8_t quote);
#if !defined(TABULO_FORCE_SCALAR) && defined(__x86_64__)
uint16_t ClassifyCsv16Sse2(const uint8_t* p, uint8_t delimiter, uint8_t quote);
#endif
#if !defined(TABULO_FORCE_SCALAR) && defined(__ARM_NEON)
uint16_t ClassifyCsv16Neon(const uint8_t* p, uint8_t delimiter, uint8_t quote);
#endif

class CsvStructuralScanner {
 public:
  CsvStructuralScanner(uint8_t delimiter, uint8_t quote, CsvKernel kernel = BestCsvKernel());

  // Starts a scan of data[position, data.size()) with the start-of-field
  // carries (not in quotes, previous byte structural, no closing quote, no CR).
  // The view must stay valid while blocks are taken.
  void Reset(std::span<const uint8_t> data, size_t position);

  // Classifies the next block; false once stopped or at the end (outputs then
  // unchanged).
  bool NextBlock() { return next_block_(*this); }

  // Bulk form of NextBlock: classifies up to `max` blocks into the arrays and
  // returns how many (0 once stopped or at the end). The outputs of the last
  // block are also left in the state, as NextBlock leaves them.
  struct BlockBits {
    uint64_t structural;
    uint64_t escaped;
  };
  size_t NextBlocks(BlockBits* out, size_t max) { return next_blocks_(*this, out, max); }

  uint64_t Structural() const { return structural_; }
  uint64_t Escaped() const { return escaped_; }
  size_t BlockBase() const { return block_base_; }
  size_t Position() const { return position_; }
  bool Stopped() const { return stopped_; }
  // The last block ended inside a quoted field.
  bool InQuote() const { return in_quote_ != 0; }
  CsvKernel Kernel() const { return kernel_; }

  // The whole scanner state, for comparing kernels.
  struct State {
    uint64_t structural, escaped, in_quote, prev_structural, prev_close_quote, prev_cr;
    size_t position, block_base;
    bool stopped;
    bool operator==(const State&) const = default;
  };
  State Snapshot() const {
    return {structural_, escaped_, in_quote_, prev_structural_, prev_close_quote_,
            prev_cr_,    position_, block_base_, stopped_};
  }

  // Kernel bodies (internal; defined in the .cpp).
  template <typename K>
  friend bool CsvNextBlockImpl(CsvStructuralScanner& s);
  template <typename K>
  friend size_t CsvNextBlocksImpl(CsvStructuralScanner& s, BlockBits* out, size_t max);

 private:
  using NextBlockFn = bool (*)(CsvStructuralScanner&);
  using NextBlocksFn = size_t (*)(CsvStructuralScanner&, BlockBits*, size_t);

  const uint8_t* data_ = nullptr;
  size_t size_ = 0;
  size_t position_ = 0;
  size_t block_base_ = 0;
  uint64_t structural_ = 0;
  uint64_t escaped_ = 0;
  uint64_t in_quote_ = 0;          // all zeros or all ones
  uint64_t prev_structural_ = 0;   // 0 or 1
  uint64_t prev_close_quote_ = 0;  // 0 or 1
  uint64_t prev_cr_ = 0;           // 0 or 1
  uint8_t delimiter_;
  uint8_t quote_;
  bool stopped_ = false;
  CsvKernel kernel_;
  NextBlockFn next_block_;
  NextBlocksFn next_blocks_;
};

// Bit positions for the row parser's cell loop: base + 64 * i + k for every
// set bit k of blocks[i].structural (into `structural`) and of
// blocks[i].escaped (into `escaped`), in order; returns both counts. Each
// array needs room for 64 entries per block: the unrolled kernel writes a few
// entries past its count within a block's 64, never past the room. Every set
// bit's position must fit in int32_t (window positions do). Same-signature
// twins; the portable one walks the bits one by one.
struct CsvFlatCounts {
  size_t structural = 0;
  size_t escaped = 0;
};
CsvFlatCounts FlattenCsvBlocksScalar(const CsvStructuralScanner::BlockBits* blocks, size_t n,
                                     int32_t base, int32_t* structural, int32_t* escaped);
#if !defined(TABULO_FORCE_SCALAR) && defined(__x86_64__)
// POPCNT and BMI1: eight positions per block without a branch per bit.
CsvFlatCounts FlattenCsvBlocksBmi(const CsvStructuralScanner::BlockBits* blocks, size_t n,
                                  int32_t base, int32_t* structural, int32_t* escaped);
#endif
// The twin the kernel's processor can run (kAvx2 implies POPCNT and BMI1).
CsvFlatCounts FlattenCsvBlocks(CsvKernel kernel, const CsvStructuralScanner::BlockBits* blocks,
                               size_t n, int32_t base, int32_t* structural, int32_t* escaped);

class CsvByteScanner {
 public:
  CsvByteScanner(std::span<const uint8_t> data, uint8_t delimiter, uint8_t quote,
                 CsvKernel kernel = BestCsvKernel());

  // The next 16-byte block with at least one delimiter, quote, CR or LF; false
  // (mask 0, base 0) when fewer than 16 bytes remain.
  bool NextBlock(uint16_t& mask, size_t& base);
  // The next such byte among the remaining bytes, one at a time; -1 at the end.
  int64_t NextScalar();

 private:
  std::span<const uint8_t> data_;
  size_t position_ = 0;
  uint8_t delimiter_;
  uint8_t quote_;
  CsvKernel kernel_;
};

}  // namespace tabulo
