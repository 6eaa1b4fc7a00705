/*
 * Tests that each CSV kernel the machine offers gives the same answers as the portable scalar code
 * and as plain loops written here. Bytes go through a structural scanner that yields 64-bit masks
 * per block; the masks are compared directly and, in another test, flattened into positions. A
 * second, byte-level scanner hands out 16-bit masks first and single positions for what is left.
 * The parameterised suite runs its tests once per available kernel, and fixed random seeds make a
 * failure repeatable.
 */
#include "core/csv/csv_scanner.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace tabulo {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
  // The span only borrows the characters, so the string has to outlive every scanner reset onto
  // it.
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

uint64_t Bits(std::initializer_list<int> positions) {
  uint64_t m = 0;
  // The 64-bit one matters: a plain int shift would break for positions from 31 up. Positions must
  // stay in 0 to 63. Bits({1, 3}) gives 2 | 8 = 10.
  for (int p : positions) m |= uint64_t{1} << p;
  return m;
}

// A copy of what the scanner reports for its current block, taken because the next NextBlock call
// replaces it. Bit i of either mask stands for the byte at base + i.
struct BlockOut {
  uint64_t structural, escaped;
  size_t base;
};

// Every block the scanner yields over `text`, and whether it stopped.
std::vector<BlockOut> ScanAll(const std::string& text, uint8_t d, uint8_t q, CsvKernel k,
                              bool* stopped = nullptr) {
  CsvStructuralScanner s(d, q, k);
  s.Reset(Bytes(text), 0);
  std::vector<BlockOut> out;
  while (s.NextBlock()) out.push_back({s.Structural(), s.Escaped(), s.BlockBase()});
  // Read only after the loop has ended, so it covers the whole text and not just the first block.
  if (stopped) *stopped = s.Stopped();
  return out;
}

class CsvScannerKernelTest : public ::testing::TestWithParam<CsvKernel> {};

TEST_P(CsvScannerKernelTest, ExamplesFromTheGrammar) {
  const CsvKernel k = GetParam();
  struct Case {
    const char* name;
    std::string text;
    uint64_t structural, escaped;
    bool stopped;
  };
  // In the first case the quotes at 4 and 5 form a doubled pair, and only the second is marked
  // escaped. The CR at 10 stands for the whole CR LF, so the LF at 11 has no bit. In the last case
  // the stray quote at 5 stops the scan: the separators at 1 and 3 stay, while the LF at 7 is not
  // reported.
  const Case cases[] = {
      {"doubled quote and CRLF", "a,'b''c',d\r\ne", Bits({1, 8, 10}), Bits({5}), false},
      {"quote opens mid-field", "ab'c,d", 0, 0, true},
      {"text after closing quote", "'ab'cd,e", 0, 0, true},
      {"plain", "a,b\nc", Bits({1, 3}), 0, false},
      {"lone CR then LF later", "a\rb\n", Bits({1, 3}), 0, false},
      {"quoted terminators are text", "'a,\r\n',b\n", Bits({6, 8}), 0, false},
      {"empty quoted field", "'',x\n", Bits({2, 4}), 0, false},
      {"irregular after valid records", "a,b\nc'd\n", Bits({1, 3}), 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    bool stopped = false;
    auto blocks = ScanAll(c.text, ',', '\'', k, &stopped);
    // Each text is shorter than 64 bytes, and a block is yielded even when the scan stops inside
    // it.
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].structural, c.structural);
    EXPECT_EQ(blocks[0].escaped, c.escaped);
    EXPECT_EQ(stopped, c.stopped);
  }
}

TEST_P(CsvScannerKernelTest, CrLfAcrossBlockBoundaryCountsOnce) {
  // 63 filler bytes put the CR on bit 63, the last of the first block, and the LF on bit 0 of the
  // second. The scanner has to carry the pending CR over; the comma at byte 66 is then bit 2.
  std::string text(63, 'x');
  text += "\r\ny,";
  auto blocks = ScanAll(text, ',', '"', GetParam());
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].structural, uint64_t{1} << 63);
  EXPECT_EQ(blocks[1].structural, Bits({2}));  // the LF at 0 is dropped
  // The same across the boundary with a quote in the first block.
  // Built by appends: GCC 12 misreads "literal" + std::string at -O3 as an
  // out-of-bounds copy (-Warray-bounds).
  std::string quoted = "'q',";
  // The prefix is 4 bytes long, so 59 more again place the CR at byte 63.
  quoted.append(59, 'x');
  quoted += "\r\ny,";
  blocks = ScanAll(quoted, ',', '\'', GetParam());
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].structural, Bits({3, 63}));
  EXPECT_EQ(blocks[1].structural, Bits({2}));
}

TEST_P(CsvScannerKernelTest, QuotedFieldSpanningBlocksHidesItsSeparators) {
  std::string text = "a,'";
  text.append(70, ',');
  text += "''x',b\n";
  bool stopped = false;
  auto blocks = ScanAll(text, ',', '\'', GetParam(), &stopped);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_FALSE(stopped);
  EXPECT_EQ(blocks[0].structural, Bits({1}));
  // Second block starts at 64: doubled quote at 73/74, closing quote at 76,
  // delimiter at 77, LF at 79.
  EXPECT_EQ(blocks[1].escaped, Bits({74 - 64}));
  EXPECT_EQ(blocks[1].structural, Bits({77 - 64, 79 - 64}));
}

TEST_P(CsvScannerKernelTest, TailMasksCoverOnlyRealBytes) {
  // Delimiter and quote 0 would match the zero fill of the tail block.
  for (uint8_t special : {uint8_t{0}, uint8_t{','}}) {
    std::string text(10, 'a');
    text[0] = static_cast<char>(special);
    text[9] = static_cast<char>(special);
    // The quote is chosen to differ from the delimiter under test, so that only the delimiter can
    // set bits.
    CsvStructuralScanner s(special, special == 0 ? '"' : '\'', GetParam());
    s.Reset(Bytes(text), 0);
    ASSERT_TRUE(s.NextBlock());
    EXPECT_EQ(s.Structural(), Bits({0, 9}));
    // Ten bytes fill only part of one block, so a second call must find nothing.
    EXPECT_FALSE(s.NextBlock());
    // Quote 0: the fill would otherwise open quotes past the end.
    CsvStructuralScanner sq(',', special, GetParam());
    // For quote 0 the bytes are 0, a, b, 0, comma, c: the field closes at 3 and the delimiter sits
    // at 4.
    std::string qtext = std::string(1, char(special)) + "ab" + std::string(1, char(special)) +
                        ",c";
    if (special == 0) {
      sq.Reset(Bytes(qtext), 0);
      ASSERT_TRUE(sq.NextBlock());
      EXPECT_EQ(sq.Structural(), Bits({4}));
      EXPECT_FALSE(sq.Stopped());
      EXPECT_FALSE(sq.InQuote());
    }
  }
}

TEST_P(CsvScannerKernelTest, EveryByteValueAtEveryPositionClassifiesLikePortable) {
  const CsvKernel k = GetParam();
  uint8_t block[64];
  for (int v = 0; v < 256; ++v) {
    for (int pos = 0; pos < 64; ++pos) {
      std::memset(block, 'a', sizeof block);
      block[pos] = static_cast<uint8_t>(v);
      // A second byte exercises two values in one block. It never lands on pos, because 6 * pos +
      // 3 is odd and so not a multiple of 64; pos 10, for instance, gives 73 % 64 = 9.
      block[(pos * 7 + 3) % 64] = static_cast<uint8_t>(255 - v);
      // Each value is tried as data under a fixed dialect, then as the delimiter itself, then as
      // the quote.
      for (auto [d, q] : {std::pair<uint8_t, uint8_t>{',', '"'},
                          {static_cast<uint8_t>(v), '\''},
                          {'\t', static_cast<uint8_t>(v)}}) {
        ASSERT_EQ(ClassifyCsvBlock(k, block, d, q), ClassifyCsvBlockScalar(block, d, q))
            << "value " << v << " at " << pos;
      }
    }
  }
}

TEST_P(CsvScannerKernelTest, RandomBlocksGiveTheSameStateAsPortable) {
  const CsvKernel k = GetParam();
  std::mt19937_64 rng(0xC5F00D);
  const char alphabet[] = {'a', 'b', ',', '\'', '\'', '\r', '\n', '"', ';'};
  for (int iter = 0; iter < 3000; ++iter) {
    size_t len = rng() % 400;
    std::string text(len, 'a');
    const int mode = iter % 3;  // bias: dense specials, sparse, all bytes
    for (auto& ch : text) {
      if (mode == 0) ch = alphabet[rng() % sizeof alphabet];
      else if (mode == 1) ch = (rng() % 10 == 0) ? alphabet[rng() % sizeof alphabet] : 'x';
      else ch = static_cast<char>(rng());
    }
    // The start may equal the length, which leaves nothing to scan, and it need not be a multiple
    // of 64.
    const size_t start = len ? rng() % (len + 1) : 0;
    CsvStructuralScanner ref(',', '\'', CsvKernel::kScalar);
    CsvStructuralScanner got(',', '\'', k);
    ref.Reset(Bytes(text), start);
    got.Reset(Bytes(text), start);
    CsvStructuralScanner bulk(',', '\'', k);
    bulk.Reset(Bytes(text), start);
    CsvStructuralScanner::BlockBits bits[3];
    size_t have = 0, used = 0;
    while (true) {
      bool a = ref.NextBlock();
      bool b = got.NextBlock();
      ASSERT_EQ(a, b);
      // Compared before the loop can break, so the state after the final, failing call has to
      // match too.
      ASSERT_EQ(ref.Snapshot(), got.Snapshot()) << "iteration " << iter;
      // The bulk form yields the same blocks, a few at a time.
      if (used == have) {
        // Refilled only once the previous batch is used up. The batch size is 1 to 3, which never
        // exceeds the array.
        have = bulk.NextBlocks(bits, 1 + iter % 3);
        used = 0;
        if (have > 0) {
          EXPECT_EQ(bulk.Structural(), bits[have - 1].structural);
        }
      }
      // At the end the refill returns 0, so have equals used exactly when the reference has no
      // block either.
      ASSERT_EQ(a, have > used) << "iteration " << iter;
      if (!a) break;
      EXPECT_EQ(bits[used].structural, ref.Structural());
      EXPECT_EQ(bits[used].escaped, ref.Escaped());
      ++used;
    }
    // Checked only here because the bulk scanner may run up to two blocks ahead of the reference
    // inside the loop.
    EXPECT_EQ(bulk.Stopped(), ref.Stopped());
  }
}

TEST_P(CsvScannerKernelTest, PrefixXorTwinsAgree) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 10000; ++i) {
    uint64_t x = rng();
    // The first 64 rounds use a single set bit, whose result is all ones from that bit upward.
    if (i < 64) x = uint64_t{1} << i;
    uint64_t expected = 0, acc = 0;
    for (int b = 0; b < 64; ++b) {
      // Bit b of the result is the parity of bits 0 to b. With bits 1 and 4 set in x, bits 1, 2
      // and 3 come out set, giving 14.
      acc ^= (x >> b) & 1;
      expected |= acc << b;
    }
    ASSERT_EQ(PrefixXorScalar(x), expected);
#if !defined(TABULO_FORCE_SCALAR) && defined(__x86_64__)
    if (GetParam() == CsvKernel::kSse2 || GetParam() == CsvKernel::kAvx2) {
      ASSERT_EQ(PrefixXorClmul(x), expected);
    }
#endif
#if !defined(TABULO_FORCE_SCALAR) && defined(__ARM_NEON)
    ASSERT_EQ(PrefixXorNeon(x), expected);
#endif
  }
}

// Positions from the bits by a plain walk; the arrays are exactly the room
// the kernels are promised (64 entries per block), so a sanitizer build
// catches a write past it.
TEST_P(CsvScannerKernelTest, FlattenGivesEveryBitPositionInOrder) {
  std::mt19937_64 rng(11);
  for (int iter = 0; iter < 3000; ++iter) {
    const size_t n = 1 + static_cast<size_t>(iter % 17);
    std::vector<CsvStructuralScanner::BlockBits> blocks(n);
    for (auto& b : blocks) {
      // Sparse, dense, empty and full words, so every count branch is taken.
      switch (rng() % 6) {
        case 0: b.structural = 0; break;
        case 1: b.structural = ~uint64_t{0}; break;
        case 2: b.structural = rng() & rng() & rng(); break;
        case 3: b.structural = rng() | rng(); break;
        default: b.structural = rng(); break;
      }
      // Drawn independently of the structural word and empty about two times in three, so the two
      // outputs have different lengths.
      b.escaped = rng() % 3 == 0 ? rng() & rng() : 0;
    }
    const int32_t base = static_cast<int32_t>(rng() % 100000);
    std::vector<int32_t> want_s, want_e;
    for (size_t i = 0; i < n; ++i) {
      for (int k = 0; k < 64; ++k) {
        // With base 100, bit 5 of block 2 is position 100 + 128 + 5 = 233.
        const int32_t at = base + 64 * static_cast<int32_t>(i) + k;
        if ((blocks[i].structural >> k) & 1) want_s.push_back(at);
        if ((blocks[i].escaped >> k) & 1) want_e.push_back(at);
      }
    }
    std::vector<int32_t> got_s(64 * n), got_e(64 * n);
    const CsvFlatCounts c =
        FlattenCsvBlocks(GetParam(), blocks.data(), n, base, got_s.data(), got_e.data());
    ASSERT_EQ(c.structural, want_s.size()) << iter;
    ASSERT_EQ(c.escaped, want_e.size()) << iter;
    // Entries past the returned count are spare room, so they are cut off before the comparison.
    got_s.resize(c.structural);
    got_e.resize(c.escaped);
    ASSERT_EQ(got_s, want_s) << iter;
    ASSERT_EQ(got_e, want_e) << iter;
  }
}

TEST_P(CsvScannerKernelTest, ByteScannerFindsEverySpecialByteInOrder) {
  const CsvKernel k = GetParam();
  std::mt19937_64 rng(99);
  for (size_t len = 0; len <= 65; ++len) {
    for (int rep = 0; rep < 20; ++rep) {
      std::vector<uint8_t> data(len);
      // About one byte in four comes from the five listed characters; the index stops at 4, so the
      // literal's terminating zero is not picked. The random bytes can be special too.
      for (auto& b : data) b = (rng() % 4 == 0) ? "\r\n,\"x"[rng() % 5] : uint8_t(rng());
      std::vector<size_t> expected;
      for (size_t i = 0; i < len; ++i) {
        // This scanner keeps no quote or CR LF state: separators inside quotes and both bytes of a
        // CR LF are expected.
        if (data[i] == ',' || data[i] == '"' || data[i] == 13 || data[i] == 10) {
          expected.push_back(i);
        }
      }
      CsvByteScanner s(data, ',', '"', k);
      std::vector<size_t> got;
      uint16_t mask;
      size_t base;
      while (s.NextBlock(mask, base)) {
        while (mask) {
          got.push_back(base + std::countr_zero(mask));
          // Clears the lowest set bit, so positions come out ascending: 1010 becomes 1000, then 0.
          mask &= mask - 1;
        }
      }
      // Both outputs must be zeroed by the failing call, even for empty data, where no earlier
      // call has set them.
      EXPECT_EQ(mask, 0);
      EXPECT_EQ(base, 0u);
      // Continues where the block loop ended, so appending keeps the order; a negative value means
      // the end.
      for (int64_t p; (p = s.NextScalar()) >= 0;) got.push_back(static_cast<size_t>(p));
      ASSERT_EQ(got, expected) << "length " << len;
    }
  }
}

TEST_P(CsvScannerKernelTest, ByteScannerSkipsQuietBlocksAndLeavesTheTail) {
  std::string text(16, 'x');
  text += "ab,cd";
  CsvByteScanner s(Bytes(text), ',', '"', GetParam());
  // Starts non-zero so that the check for 0 below shows the call really wrote it.
  uint16_t mask = 1;
  size_t base = 1;
  EXPECT_FALSE(s.NextBlock(mask, base));
  EXPECT_EQ(mask, 0);
  // The position counts from the start of the data: 16 filler bytes plus 2.
  EXPECT_EQ(s.NextScalar(), 18);
  EXPECT_EQ(s.NextScalar(), -1);
}

// Becomes part of the test name, so each kernel name must be unique and made of characters
// GoogleTest accepts there.
std::string KernelName(const ::testing::TestParamInfo<CsvKernel>& info) {
  return CsvKernelName(info.param);
}

INSTANTIATE_TEST_SUITE_P(Kernels, CsvScannerKernelTest,
                         ::testing::ValuesIn(AvailableCsvKernels().begin(),
                                             AvailableCsvKernels().end()),
                         KernelName);

// Pins the order of the list: the scalar kernel comes first and the preferred one last.
TEST(CsvScannerTest, BestKernelIsTheLastAvailable) {
  EXPECT_EQ(BestCsvKernel(), AvailableCsvKernels().back());
  EXPECT_EQ(AvailableCsvKernels().front(), CsvKernel::kScalar);
}

}  // namespace
}  // namespace tabulo
