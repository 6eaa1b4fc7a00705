// Large blocks: mapped from the threshold on, allocated below it, writable
// to their last byte, moved without a copy and released once.
#include "core/io/large_block.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

namespace tabulo {
namespace {

TEST(LargeBlock, MappedFromTheThresholdOnAndAllocatedBelow) {
  struct Case {
    const char* name;
    size_t bytes;
    size_t populate;
    bool mapped;
  } cases[] = {
      {"empty", 0, 0, false},
      {"one byte", 1, 1, false},
      {"just below the threshold", LargeBlock::kMappedBytes - 1, LargeBlock::kMappedBytes, false},
      {"the threshold", LargeBlock::kMappedBytes, LargeBlock::kMappedBytes, true},
      {"populated in part", 3 * LargeBlock::kMappedBytes + 5, 4097, true},
      {"populated past its end", LargeBlock::kMappedBytes + 1, 4 * LargeBlock::kMappedBytes, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LargeBlock block(c.bytes, c.populate);
    EXPECT_EQ(block.size(), c.bytes);
    EXPECT_EQ(block.empty(), c.bytes == 0);
    EXPECT_EQ(block.Mapped(), c.mapped);
    EXPECT_EQ(block.data() == nullptr, c.bytes == 0);
    if (c.bytes == 0) continue;
    // Populating a range that runs off either end touches only the block.
    block.Populate(c.bytes - 1, 1 << 20);
    block.Populate(c.bytes, 1);
    std::memset(block.data(), 0x5A, c.bytes);
    EXPECT_EQ(block.data()[0], 0x5A);
    EXPECT_EQ(block.data()[c.bytes - 1], 0x5A);
  }
}

TEST(LargeBlock, MovesKeepTheBytesAndReleaseOnce) {
  LargeBlock a(LargeBlock::kMappedBytes, LargeBlock::kMappedBytes);
  uint8_t* const p = a.data();
  p[7] = 42;
  LargeBlock b(std::move(a));
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(a.data(), nullptr);
  EXPECT_EQ(b.data(), p);
  EXPECT_TRUE(b.Mapped());
  LargeBlock c(16);
  c = std::move(b);  // c's own block is freed, b's taken over
  EXPECT_EQ(c.data()[7], 42);
  c.Release();
  c.Release();
  EXPECT_TRUE(c.empty());
  EXPECT_FALSE(c.Mapped());
}

}  // namespace
}  // namespace tabulo
