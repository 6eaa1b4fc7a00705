/*
 * Compares each available family of byte-scan kernels with the scalar functions or with naive
 * loops written here as the reference. A search returns the index of the first hit, or the span's
 * length when there is none. Buffers are filled so that the right answer is known, one position is
 * changed at a time, and the filler is put back before the next step. Random buffers cover mixes
 * that the systematic loops do not reach, and the last test checks the public functions.
 */
#include "core/io/byte_scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace tabulo {
namespace {

// A heap block whose last byte is the last byte of the data, so that any
// read past the end lands in the allocator's red zone under ASan.
class ExactBuffer {
 public:
  // The offset shifts the data away from the block's start to vary its alignment, while the end
  // stays flush with the block's end. When offset and length are both zero, one byte is allocated
  // so the block is not empty. The contents are uninitialised, so a test must fill them before
  // scanning.
  ExactBuffer(size_t offset, size_t length)
      : block_(new uint8_t[offset + length + (offset + length == 0 ? 1 : 0)]),
        data_(block_.get() + offset),
        length_(length) {}
  uint8_t* data() const { return data_; }
  size_t size() const { return length_; }

 private:
  // Must stay declared before data_, whose initialiser reads it; members are initialised in
  // declaration order.
  std::unique_ptr<uint8_t[]> block_;
  uint8_t* data_;
  size_t length_;
};

// Comparing membership with not_in flips the test, so one loop serves as reference for both
// searches. With an empty set the inverted search stops at index 0 of any non-empty span, and the
// normal one returns n.
size_t NaiveFindAny(const uint8_t* p, size_t n, const ByteSet& set, bool not_in) {
  for (size_t i = 0; i < n; ++i) {
    if (set.Contains(p[i]) != not_in) return i;
  }
  return n;
}

// An empty needle matches at 0, even in an empty span. Writing the loop bound as i + m <= n avoids
// the unsigned wrap that n - m could give.
size_t NaiveFindSequence(const uint8_t* p, size_t n, const uint8_t* nd, size_t m) {
  if (m == 0) return 0;
  if (m > n) return n;
  for (size_t i = 0; i + m <= n; ++i) {
    if (std::memcmp(p + i, nd, m) == 0) return i;
  }
  return n;
}

std::string Name(const ByteScanKernels& k, size_t off, size_t len) {
  return std::string(k.name) + " offset " + std::to_string(off) + " length " + std::to_string(len);
}

constexpr size_t kMaxLength = 200;  // past the 128-byte unrolled AVX2 block
constexpr size_t kMaxOffset = 64;

// Text uses the letters a to f and sets draw from a to j, so some set bytes never occur in the
// text and duplicates within a set are common. At least one byte is drawn, which keeps
// set.bytes[0] valid for the single-byte search.
TEST(ByteScanTest, ScalarMatchesNaiveOnSmallSets) {
  std::mt19937 rng(7);
  for (size_t len = 0; len <= 70; ++len) {
    ExactBuffer buf(0, len);
    for (int round = 0; round < 50; ++round) {
      for (size_t i = 0; i < len; ++i) buf.data()[i] = static_cast<uint8_t>('a' + rng() % 6);
      ByteSet set;
      int count = 1 + static_cast<int>(rng() % 8);
      for (int k = 0; k < count; ++k) set.bytes[set.count++] = static_cast<uint8_t>('a' + rng() % 10);
      SCOPED_TRACE(len);
      EXPECT_EQ(FindAnyScalar(buf.data(), len, set), NaiveFindAny(buf.data(), len, set, false));
      EXPECT_EQ(FindNotInScalar(buf.data(), len, set), NaiveFindAny(buf.data(), len, set, true));
      EXPECT_EQ(FindByteScalar(buf.data(), len, set.bytes[0]),
                NaiveFindAny(buf.data(), len, ByteSet{set.bytes[0]}, false));
    }
  }
}

// Every family against the scalar one: each start offset, each length,
// the wanted byte at every position and nowhere.
TEST(ByteScanTest, EveryTwinMatchesScalarAtEveryPositionAndAlignment) {
  // The sets hold 1, 2, 3, 4 and 8 bytes, and none contains the filler 'x'.
  const ByteSet sets[] = {ByteSet{'<'}, ByteSet{'<', '&'}, ByteSet{'<', '&', '\r'},
                          ByteSet{'<', '&', '_', '\r'}, ByteSet{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}};
  for (const ByteScanKernels& k : AvailableByteScanKernels()) {
    // Tries every offset from 0 to 17, then every seventh: 24, 31, 38, 45, 52 and 59. This keeps
    // the nested loops affordable.
    for (size_t off = 0; off < kMaxOffset; off += (off < 17 ? 1 : 7)) {
      for (size_t len = 0; len <= kMaxLength; ++len) {
        ExactBuffer buf(off, len);
        SCOPED_TRACE(Name(k, off, len));
        for (const ByteSet& set : sets) {
          // Filler outside every set, then each position in turn gets a set
          // byte (FindAny) or a non-set byte in a run of set bytes (FindNotIn).
          std::memset(buf.data(), 'x', len);
          ASSERT_EQ(k.find_any(buf.data(), len, set), len);
          ASSERT_EQ(k.find_byte(buf.data(), len, set.bytes[0]), len);
          for (size_t pos = 0; pos < len; ++pos) {
            // Planting the last byte of the set catches a kernel that ignores the end of the set;
            // find_byte gets the first byte, the one it searches for.
            buf.data()[pos] = set.bytes[set.count - 1];
            ASSERT_EQ(k.find_any(buf.data(), len, set), pos);
            buf.data()[pos] = set.bytes[0];
            ASSERT_EQ(k.find_byte(buf.data(), len, set.bytes[0]), pos);
            buf.data()[pos] = 'x';
          }
          std::memset(buf.data(), set.bytes[0], len);
          ASSERT_EQ(k.find_not_in(buf.data(), len, set), len);
          for (size_t pos = 0; pos < len; ++pos) {
            buf.data()[pos] = 'x';
            ASSERT_EQ(k.find_not_in(buf.data(), len, set), pos);
            // Restoring with the last set byte, while later positions still hold the first, makes
            // the scan pass over two different members on its way to the next 'x'.
            buf.data()[pos] = set.bytes[set.count - 1];
          }
        }
      }
    }
  }
}

// Long buffers reach the unrolled 128- and 256-byte steps after the
// alignment prologue; each position is hit once.
TEST(ByteScanTest, EveryTwinFindsEveryPositionInLongBuffers) {
  const ByteSet sets[] = {ByteSet{'<'}, ByteSet{'<', '&', '\r'}, ByteSet{'<', '&', '_', '\r'},
                          ByteSet{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'}};
  for (const ByteScanKernels& k : AvailableByteScanKernels()) {
    for (size_t off : {0, 1, 31, 63}) {
      // None of these lengths is a multiple of 128, so bytes are left over after the large steps:
      // 1057 is four blocks of 256 and 33 more.
      for (size_t len : {300, 517, 1057}) {
        ExactBuffer buf(off, len);
        SCOPED_TRACE(Name(k, off, len));
        for (const ByteSet& set : sets) {
          std::memset(buf.data(), 'x', len);
          ASSERT_EQ(k.find_any(buf.data(), len, set), len);
          for (size_t pos = 0; pos < len; ++pos) {
            buf.data()[pos] = set.bytes[set.count - 1];
            ASSERT_EQ(k.find_any(buf.data(), len, set), pos);
            buf.data()[pos] = set.bytes[0];
            ASSERT_EQ(k.find_byte(buf.data(), len, set.bytes[0]), pos);
            buf.data()[pos] = 'x';
          }
          std::memset(buf.data(), set.bytes[0], len);
          ASSERT_EQ(k.find_not_in(buf.data(), len, set), len);
          for (size_t pos = 0; pos < len; ++pos) {
            buf.data()[pos] = 'x';
            ASSERT_EQ(k.find_not_in(buf.data(), len, set), pos);
            buf.data()[pos] = set.bytes[0];
          }
        }
      }
    }
  }
}

TEST(ByteScanTest, EveryTwinMatchesScalarOnRandomBuffers) {
  std::mt19937 rng(42);
  for (const ByteScanKernels& k : AvailableByteScanKernels()) {
    for (int round = 0; round < 3000; ++round) {
      size_t len = rng() % 600;
      size_t off = rng() % kMaxOffset;
      ExactBuffer buf(off, len);
      // A small alphabet makes hits, misses and repeated candidates common.
      int alphabet = 2 + static_cast<int>(rng() % 40);
      for (size_t i = 0; i < len; ++i) buf.data()[i] = static_cast<uint8_t>(rng() % alphabet);
      ByteSet set;
      // A count of 0 to 8 includes the empty set, and drawn bytes may repeat.
      int count = static_cast<int>(rng() % 9);
      for (int c = 0; c < count; ++c) set.bytes[set.count++] = static_cast<uint8_t>(rng() % alphabet);
      SCOPED_TRACE(Name(k, off, len));
      uint8_t b = static_cast<uint8_t>(rng() % alphabet);
      ASSERT_EQ(k.find_byte(buf.data(), len, b), FindByteScalar(buf.data(), len, b));
      ASSERT_EQ(k.find_any(buf.data(), len, set), FindAnyScalar(buf.data(), len, set));
      ASSERT_EQ(k.find_not_in(buf.data(), len, set), FindNotInScalar(buf.data(), len, set));
      // The scalar functions are checked against the naive loop on the same data, so an error
      // shared by the scalar and vector code would still show.
      ASSERT_EQ(FindAnyScalar(buf.data(), len, set), NaiveFindAny(buf.data(), len, set, false));
      ASSERT_EQ(FindNotInScalar(buf.data(), len, set), NaiveFindAny(buf.data(), len, set, true));
      // Needles cut from the buffer (present) and random ones (often absent).
      size_t m = rng() % 12;
      std::vector<uint8_t> needle(m);
      // Cutting needs len >= m; the + 1 then allows the last start position and keeps the modulus
      // above zero when the lengths are equal.
      if (len >= m && rng() % 2 == 0) {
        size_t at = rng() % (len - m + 1);
        std::copy(buf.data() + at, buf.data() + at + m, needle.begin());
      } else {
        for (auto& c : needle) c = static_cast<uint8_t>(rng() % alphabet);
      }
      ASSERT_EQ(k.find_sequence(buf.data(), len, needle.data(), m),
                NaiveFindSequence(buf.data(), len, needle.data(), m));
    }
  }
}

// A span is plain when each byte is below 0x80 and outside the set, so an empty span is plain.
bool NaiveIsPlain(const uint8_t* p, size_t n, const ByteSet& set) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] >= 0x80 || set.Contains(p[i])) return false;
  }
  return true;
}

// The short-span test: each length through the whole-word, two-half and
// byte cases, each start offset, a set byte or a non-ASCII byte at every
// position and none, and sets padded below four, holding 0 or a byte above
// 0x7F. ExactBuffer catches a read past the span under ASan.
TEST(ByteScanTest, PlainAsciiSetAtEveryPositionAndAlignment) {
  // The byte 'x' + 1 is 'y', which differs from the filler in a single bit, so a sloppy comparison
  // would reject clean filler. 0xE9 must be refused both as a set byte and as non-ASCII.
  const ByteSet sets[] = {ByteSet{',', '"', '\r', '\n'}, ByteSet{'\t', '\'', '\r', '\n'},
                          ByteSet{0xE9, '"', '\r', '\n'}, ByteSet{'e'}, ByteSet{0, 'x' + 1}, ByteSet{}};
  // 0x80 and 0x7F sit on either side of the ASCII limit. 0x7F is in none of the sets and must stay
  // plain, so the expected result comes from NaiveIsPlain and is not simply false.
  const uint8_t others[] = {0x80, 0xC3, 0xFF, 0x7F};
  for (const ByteSet& set : sets) {
    const PlainAsciiSet plain(set);
    for (size_t off = 0; off < 9; ++off) {
      for (size_t len = 0; len <= 70; ++len) {
        ExactBuffer buf(off, len);
        SCOPED_TRACE("set of " + std::to_string(set.count) + " offset " + std::to_string(off) + " length " +
                     std::to_string(len));
        std::memset(buf.data(), 'x', len);
        ASSERT_TRUE(plain.IsPlain(buf.data(), len));
        for (size_t pos = 0; pos < len; ++pos) {
          for (int k = 0; k < set.count; ++k) {
            buf.data()[pos] = set.bytes[k];
            ASSERT_FALSE(plain.IsPlain(buf.data(), len)) << "set byte " << k << " at " << pos;
          }
          for (uint8_t b : others) {
            buf.data()[pos] = b;
            ASSERT_EQ(plain.IsPlain(buf.data(), len), NaiveIsPlain(buf.data(), len, set)) << int{b} << " at " << pos;
          }
          buf.data()[pos] = 'x';
        }
      }
    }
  }
  // Random spans over a small alphabet around the set bytes.
  std::mt19937 rng(11);
  const ByteSet set{',', '"', '\r', '\n'};
  const PlainAsciiSet plain(set);
  // Near misses for the set: 0x0B follows '\n', 0x2B and 0x21 come just before ',' and '"', and
  // 0xA2 is '"' with the top bit set. The last must be refused for being non-ASCII, the others
  // accepted.
  const uint8_t alphabet[] = {'a', ',', '"', '\r', '\n', 0x0B, 0x2B, 0x21, 0xA2, 0x00, '~'};
  for (int round = 0; round < 20000; ++round) {
    const size_t len = rng() % 40;
    ExactBuffer buf(rng() % 8, len);
    for (size_t i = 0; i < len; ++i) {
      // About one byte in four comes from the tricky alphabet, so short spans are often plain and
      // long ones rarely are.
      buf.data()[i] = rng() % 4 == 0 ? alphabet[rng() % sizeof alphabet] : static_cast<uint8_t>('a' + rng() % 26);
    }
    ASSERT_EQ(plain.IsPlain(buf.data(), len), NaiveIsPlain(buf.data(), len, set)) << "round " << round;
  }
}

TEST(ByteScanTest, SequenceAtEveryPositionAndAlignment) {
  // Needle lengths run from 2 to 41 bytes, the longest being wider than a 32-byte vector.
  const std::string needles[] = {"<c", "</v>", "<sheet ", "<![CDATA[", std::string(40, 'n') + "!"};
  for (const ByteScanKernels& k : AvailableByteScanKernels()) {
    for (const std::string& nd : needles) {
      const auto* np = reinterpret_cast<const uint8_t*>(nd.data());
      for (size_t off = 0; off < 33; ++off) {
        for (size_t len = 0; len <= 130; ++len) {
          ExactBuffer buf(off, len);
          SCOPED_TRACE(Name(k, off, len) + " needle " + nd);
          // Filler that holds the needle's first and last byte but never
          // the whole needle, so candidates are rejected all along.
          for (size_t i = 0; i < len; ++i) buf.data()[i] = (i % 3 == 0) ? np[0] : np[nd.size() - 1];
          ASSERT_EQ(k.find_sequence(buf.data(), len, np, nd.size()),
                    NaiveFindSequence(buf.data(), len, np, nd.size()));
          // The step grows with the position, by 1 below 16, by 2 from 16 to 31 and so on, to
          // limit the number of searches.
          for (size_t pos = 0; pos + nd.size() <= len; pos += 1 + pos / 16) {
            std::vector<uint8_t> saved(buf.data() + pos, buf.data() + pos + nd.size());
            std::memcpy(buf.data() + pos, np, nd.size());
            // The expected index comes from the naive search and not from pos, because an earlier
            // match can win: for "<c" the filler itself begins "<cc".
            ASSERT_EQ(k.find_sequence(buf.data(), len, np, nd.size()),
                      NaiveFindSequence(buf.data(), len, np, nd.size()));
            // Planting overwrites as many bytes as the needle has, so all of them are put back, or
            // leftovers would affect later positions.
            std::memcpy(buf.data() + pos, saved.data(), nd.size());
          }
        }
      }
    }
  }
}

TEST(ByteScanTest, PublicFunctionsUseTheBestFamily) {
  auto families = AvailableByteScanKernels();
  // An assertion that ends the test here, since front() and back() below need a non-empty list.
  ASSERT_FALSE(families.empty());
  EXPECT_STREQ(families.front().name, "scalar");
  // The list runs from the scalar family to the preferred one, so the active family must be the
  // last entry.
  EXPECT_STREQ(ActiveByteScanKernels().name, families.back().name);
  const std::string text = "abc<def&ghi";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  // In the 11-byte text '<' is at 3, '&' at 7 and "gh" starts at 8. A failed search gives 11, the
  // text's size, and an empty set finds nothing in FindAny but stops FindNotIn at once.
  EXPECT_EQ(FindByte(bytes, '<'), 3u);
  EXPECT_EQ(FindAny(bytes, ByteSet{'&', 'h'}), 7u);
  EXPECT_EQ(FindNotIn(bytes, ByteSet{'a', 'b'}), 2u);
  EXPECT_EQ(FindSequence(bytes, std::string_view("gh")), 8u);
  EXPECT_EQ(FindSequence(bytes, std::string_view("zz")), text.size());
  EXPECT_EQ(FindAny(bytes, ByteSet{}), text.size());
  EXPECT_EQ(FindNotIn(bytes, ByteSet{}), 0u);
}

}  // namespace
}  // namespace tabulo
