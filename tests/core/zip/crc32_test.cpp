#include "core/zip/crc32.h"

#include <gtest/gtest.h>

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
}

}  // namespace
}  // namespace tabulo
