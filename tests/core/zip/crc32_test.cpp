#include "core/zip/crc32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#if defined(TABULO_HAVE_ZLIB)
#include <zlib.h>
#endif

namespace tabulo {
namespace {

using Fn = uint32_t (*)(uint32_t, std::span<const uint8_t>) noexcept;

struct Twin {
  const char* name;
  Fn fn;
};

uint32_t ViaUpdate(uint32_t crc, std::span<const uint8_t> b) noexcept { return Crc32::Update(crc, b); }

// Every path this machine can run, the dispatching entry point included.
std::vector<Twin> Twins() {
  std::vector<Twin> t = {{"bytewise", Crc32UpdateBytewise}, {"scalar", Crc32UpdateScalar}, {"update", ViaUpdate}};
#if defined(TABULO_CRC32_HAVE_PCLMUL)
  if (Crc32PclmulSupported()) t.push_back({"pclmul", Crc32UpdatePclmul});
  if (Crc32PclmulAvxSupported()) t.push_back({"pclmul-avx", Crc32UpdatePclmulAvx});
  if (Crc32VpclmulAvx512Supported()) t.push_back({"vpclmul-avx512", Crc32UpdateVpclmulAvx512});
#endif
#if defined(TABULO_CRC32_HAVE_ARM)
  t.push_back({"arm", Crc32UpdateArm});
#endif
  return t;
}

std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(Crc32Test, CheckValueAndEmpty) {
  const std::string check = "123456789";
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(check.data()), check.size());
  for (const Twin& t : Twins()) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.fn(0, bytes), 0xCBF43926u);
    EXPECT_EQ(t.fn(0, {}), 0u);
    EXPECT_EQ(t.fn(0x12345678u, {}), 0x12345678u);
  }
}

// Against the oracle (and zlib where present) on every length 0..1024 at
// every start misalignment 0..63: covers every tail length of every path and
// both sides of each path's folding thresholds.
TEST(Crc32Test, EveryLengthAndMisalignmentMatchesOracle) {
  const std::vector<uint8_t> buf = RandomBytes(1024 + 64, 7);
  const auto twins = Twins();
  for (size_t align = 0; align < 64; ++align) {
    for (size_t len = 0; len <= 1024; ++len) {
      std::span<const uint8_t> s(buf.data() + align, len);
      uint32_t want = Crc32UpdateBytewise(0, s);
#if defined(TABULO_HAVE_ZLIB)
      ASSERT_EQ(want, static_cast<uint32_t>(crc32(0, s.data(), static_cast<uInt>(len))));
#endif
      for (const Twin& t : twins) {
        if (t.fn(0, s) != want) FAIL() << t.name << " align " << align << " len " << len;
        // A non-zero incoming CRC must be carried, not restarted.
        if (t.fn(0xDEADBEEFu, s) != Crc32UpdateBytewise(0xDEADBEEFu, s)) {
          FAIL() << t.name << " seeded, align " << align << " len " << len;
        }
      }
    }
  }
}

TEST(Crc32Test, EverySplitChainsToTheWhole) {
  const std::vector<uint8_t> buf = RandomBytes(300, 11);
  const uint32_t whole = Crc32UpdateBytewise(0, buf);
#if defined(TABULO_HAVE_ZLIB)
  EXPECT_EQ(whole, static_cast<uint32_t>(crc32(0, buf.data(), 300)));
#endif
  for (const Twin& t : Twins()) {
    SCOPED_TRACE(t.name);
    for (size_t cut = 0; cut <= buf.size(); ++cut) {
      std::span<const uint8_t> all(buf);
      uint32_t c = t.fn(t.fn(0, all.first(cut)), all.subspan(cut));
      ASSERT_EQ(c, whole) << "cut " << cut;
    }
  }
}

TEST(Crc32Test, LargeBuffersAgree) {
  const std::vector<uint8_t> buf = RandomBytes(1 << 20, 3);
  const uint32_t want = Crc32UpdateBytewise(0, buf);
#if defined(TABULO_HAVE_ZLIB)
  EXPECT_EQ(want, static_cast<uint32_t>(crc32(0, buf.data(), static_cast<uInt>(buf.size()))));
#endif
  for (const Twin& t : Twins()) {
    SCOPED_TRACE(t.name);
    EXPECT_EQ(t.fn(0, buf), want);
  }
  // Constant runs (all zeros, all ones) stress carries in the folding.
  for (uint8_t fill : {uint8_t{0}, uint8_t{0xFF}}) {
    std::vector<uint8_t> v(5000, fill);
    for (const Twin& t : Twins()) EXPECT_EQ(t.fn(0, v), Crc32UpdateBytewise(0, v)) << t.name;
  }
}

TEST(Crc32Test, ForcedScalarBuildUsesThePortablePath) {
#if defined(TABULO_FORCE_SCALAR)
  EXPECT_STREQ(Crc32::PathName(), "slice8");
#else
  EXPECT_NE(Crc32::PathName(), nullptr);
#endif
#if defined(TABULO_CRC32_HAVE_PCLMUL)
  // The widest path the machine runs is the one chosen.
  if (Crc32VpclmulAvx512Supported()) {
    EXPECT_STREQ(Crc32::PathName(), "vpclmul-avx512");
  }
#endif
}

#if defined(TABULO_CRC32_HAVE_PCLMUL)

// x^n mod P by shifting one bit at a time, P in normal bit order; reflected
// over 32 bits and shifted left once, as the folding multiplies want it.
uint64_t ReflectedPowerOfX(uint32_t n) {
  uint64_t r = 1;
  for (uint32_t i = 0; i < n; ++i) {
    r <<= 1;
    if ((r >> 32) != 0) r ^= 0x104C11DB7u;
  }
  uint64_t rev = 0;
  for (int bit = 0; bit < 32; ++bit) rev |= ((r >> bit) & 1) << (31 - bit);
  return rev << 1;
}

TEST(Crc32Test, FoldKeysAreTheReflectedPowersOfX) {
  ASSERT_FALSE(Crc32FoldKeys().empty());
  for (const Crc32FoldKey& k : Crc32FoldKeys()) EXPECT_EQ(k.key, ReflectedPowerOfX(k.n)) << "n = " << k.n;
}

uint32_t Reference(uint32_t crc, std::span<const uint8_t> s) {
  const uint32_t want = Crc32UpdateScalar(crc, s);
#if defined(TABULO_HAVE_ZLIB)
  EXPECT_EQ(want, static_cast<uint32_t>(crc32(crc, s.data(), static_cast<uInt>(s.size()))));
#endif
  return want;
}

// The 512-bit path against zlib and slice-by-8 on every length 0..2048 at
// every start offset 0..63 (both sides of its threshold and every count of
// 256- and 64-byte steps and 16-byte and byte tails), seeded and not.
TEST(Crc32Test, VpclmulAvx512MatchesZlibAndScalarAtEveryLengthAndOffset) {
  if (!Crc32VpclmulAvx512Supported()) GTEST_SKIP() << "no VPCLMULQDQ/AVX-512 with ZMM state here";
  const std::vector<uint8_t> buf = RandomBytes(2048 + 64, 19);
  for (size_t align = 0; align < 64; ++align) {
    for (size_t len = 0; len <= 2048; ++len) {
      std::span<const uint8_t> s(buf.data() + align, len);
      for (uint32_t seed : {0u, 0xDEADBEEFu}) {
        const uint32_t want = Crc32UpdateScalar(seed, s);
#if defined(TABULO_HAVE_ZLIB)
        ASSERT_EQ(want, static_cast<uint32_t>(crc32(seed, s.data(), static_cast<uInt>(len))));
#endif
        if (Crc32UpdateVpclmulAvx512(seed, s) != want) {
          FAIL() << "seed " << seed << " align " << align << " len " << len;
        }
      }
    }
  }
}

TEST(Crc32Test, VpclmulAvx512LargeBuffersAndChains) {
  if (!Crc32VpclmulAvx512Supported()) GTEST_SKIP() << "no VPCLMULQDQ/AVX-512 with ZMM state here";
  const std::vector<uint8_t> buf = RandomBytes((1 << 20) + 333, 23);
  const std::span<const uint8_t> all(buf);
  // Sizes past the prefetch threshold and with every kind of remainder.
  for (size_t len : {size_t{4096}, size_t{8192 + 255}, size_t{65536 + 13}, size_t{1} << 20, buf.size()}) {
    for (size_t align : {size_t{0}, size_t{1}, size_t{33}}) {
      std::span<const uint8_t> s = all.subspan(align, std::min(len, buf.size() - align));
      EXPECT_EQ(Crc32UpdateVpclmulAvx512(0x01234567u, s), Reference(0x01234567u, s))
          << "len " << s.size() << " align " << align;
    }
  }
  for (uint8_t fill : {uint8_t{0}, uint8_t{0xFF}}) {
    std::vector<uint8_t> v(70000, fill);
    EXPECT_EQ(Crc32UpdateVpclmulAvx512(0, v), Reference(0, v)) << int{fill};
  }

  // Every cut of a 5000-byte buffer, then chains of random pieces over the
  // whole: each piece's CRC carries into the next.
  const std::span<const uint8_t> head = all.first(5000);
  const uint32_t head_crc = Reference(0, head);
  for (size_t cut = 0; cut <= head.size(); ++cut) {
    const uint32_t c = Crc32UpdateVpclmulAvx512(Crc32UpdateVpclmulAvx512(0, head.first(cut)), head.subspan(cut));
    ASSERT_EQ(c, head_crc) << "cut " << cut;
  }
  const uint32_t whole = Reference(0, all);
  std::mt19937 rng(29);
  for (int chain = 0; chain < 20; ++chain) {
    uint32_t c = 0;
    for (size_t pos = 0; pos < all.size();) {
      const size_t piece = std::min<size_t>(all.size() - pos, rng() % (chain < 10 ? 3000 : 100000));
      c = Crc32UpdateVpclmulAvx512(c, all.subspan(pos, piece));
      pos += piece;
    }
    ASSERT_EQ(c, whole) << "chain " << chain;
  }
}

#endif  // TABULO_CRC32_HAVE_PCLMUL

}  // namespace
}  // namespace tabulo
