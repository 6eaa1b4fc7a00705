// The block cache: block sizes and counts, least-recently-used eviction,
// failures that reach every waiting reader and are retried afterwards, and
// racing first readers that share one inner read.
#include "core/io/cached_byte_source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/io/errors.h"
#include "core/io/once_gate.h"
#include "tests/core/parallel/forked_child.h"
#include "tests/core/parallel/handshake.h"

namespace tabulo {
namespace {

constexpr int32_t kMiB = 1 << 20;

// The byte at each offset of the virtual sources below.
uint8_t Expected(int64_t at) { return static_cast<uint8_t>(at ^ (at >> 8)); }

// A virtual source of `length` bytes (see Expected) that counts the
// reads of each block-aligned offset and can fail the next read at an offset.
class CountingSource final : public ByteSource {
 public:
  explicit CountingSource(int64_t length, size_t max_read = SIZE_MAX)
      : length_(length), max_read_(max_read) {}
  int64_t Length() const override { return length_; }
  size_t ReadAt(int64_t offset, std::span<uint8_t> dest) override {
    CheckOffset(offset);
    reads.fetch_add(1);
    if (hold.load()) {
      while (hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (offset == fail_at.load()) {
      fail_at.store(-1);
      throw IoError("the store is down");
    }
    if (offset >= length_ || dest.empty()) return 0;
    const size_t n = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(std::min(dest.size(), max_read_)), length_ - offset));
    for (size_t i = 0; i < n; ++i) dest[i] = Expected(offset + static_cast<int64_t>(i));
    return n;
  }
  void Dispose() override { disposed.fetch_add(1); }

  std::atomic<int> reads{0};
  std::atomic<int64_t> fail_at{-1};
  std::atomic<bool> hold{false};
  std::atomic<int> disposed{0};

 private:
  int64_t length_;
  size_t max_read_;
};


TEST(CachedByteSourceTest, EdgeCases) {
  {
    SCOPED_TRACE("64 MiB over 4 MiB blocks keeps 16; the 17th evicts block 0, then block 1");
    EXPECT_EQ(CachedByteSource(std::make_shared<CountingSource>(1), 4 * kMiB, 64 * int64_t{kMiB})
                  .MaxBlocks(),
              16);
    // The same ratio over 4 KiB blocks, to keep the test light.
    auto inner = std::make_shared<CountingSource>(int64_t{20} * 4096);
    CachedByteSource cache(inner, 4096, 65536);
    EXPECT_EQ(cache.MaxBlocks(), 16);
    uint8_t b[1];
    for (int64_t i = 0; i < 17; ++i) cache.ReadAt(i * 4096, b);
    EXPECT_EQ(cache.CachedBlocksForTesting().front(), 1);
    EXPECT_EQ(cache.CachedBlocksForTesting().size(), 16u);
    cache.ReadAt(0, b);
    auto blocks = cache.CachedBlocksForTesting();
    EXPECT_EQ(blocks.front(), 0);
    EXPECT_EQ(blocks[1], 2);
  }
  {
    SCOPED_TRACE("capacity of 1 byte keeps one block; alternating reads reload each time");
    auto inner = std::make_shared<CountingSource>(int64_t{8} * kMiB);
    CachedByteSource cache(inner, 4 * kMiB, 1);
    EXPECT_EQ(cache.MaxBlocks(), 1);
    uint8_t b[1];
    for (int i = 0; i < 4; ++i) cache.ReadAt((i % 2) * 4 * kMiB, b);
    EXPECT_EQ(inner->reads.load(), 4);
  }
  {
    SCOPED_TRACE("a read never spans blocks; the last block is shorter; Length ends it");
    auto inner = std::make_shared<CountingSource>(int64_t{10} * kMiB);
    CachedByteSource cache(inner, 4 * kMiB, 64 * int64_t{kMiB});
    uint8_t b[10];
    EXPECT_EQ(cache.ReadAt(4 * kMiB - 3, b), 3u);
    EXPECT_EQ(b[0], Expected(4 * kMiB - 3));
    EXPECT_EQ(cache.ReadAt(10 * int64_t{kMiB} - 2, b), 2u);  // block 2 holds 2 MiB
    EXPECT_EQ(b[1], Expected(10 * int64_t{kMiB} - 1));
    const int before = inner->reads.load();
    EXPECT_EQ(cache.ReadAt(10 * int64_t{kMiB}, b), 0u);  // at Length: no block touched
    EXPECT_EQ(inner->reads.load(), before);
    EXPECT_EQ(cache.CachedBlocksForTesting(), (std::vector<int64_t>{0, 2}));
    EXPECT_THROW(cache.ReadAt(-1, b), ArgumentOutOfRangeError);
    EXPECT_EQ(cache.ReadAt(5, std::span<uint8_t>()), 0u);
  }
  {
    SCOPED_TRACE("an inner source in short pieces still fills a block; one load per block");
    auto inner = std::make_shared<CountingSource>(100000, 7);
    CachedByteSource cache(inner, 4096, 4096);
    std::vector<uint8_t> all(100000);
    cache.ReadExactly(0, all);
    for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], Expected(static_cast<int64_t>(i)));
    int pieces = 0;
    for (int64_t at = 0; at < 100000; at += 4096) pieces += static_cast<int>((std::min<int64_t>(4096, 100000 - at) + 6) / 7);
    EXPECT_EQ(inner->reads.load(), pieces);
  }
}

TEST(CachedByteSourceTest, FailedLoadReachesItsReaderAndIsRetriedByTheNext) {
  auto inner = std::make_shared<CountingSource>(int64_t{24} * kMiB);
  CachedByteSource cache(inner, 4 * kMiB, 64 * int64_t{kMiB});
  inner->fail_at.store(5 * int64_t{4 * kMiB});
  uint8_t b[4];
  try {
    cache.ReadAt(5 * int64_t{4 * kMiB} + 1, b);
    FAIL();
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "the store is down");
  }
  EXPECT_TRUE(cache.CachedBlocksForTesting().empty());
  EXPECT_EQ(cache.ReadAt(5 * int64_t{4 * kMiB} + 1, b), 4u);
  EXPECT_EQ(b[0], Expected(5 * int64_t{4 * kMiB} + 1));
  EXPECT_EQ(cache.CachedBlocksForTesting(), (std::vector<int64_t>{5}));
}

TEST(CachedByteSourceTest, ShortInnerSourceIsEndOfStream) {
  // An inner source that ends before its Length fails the load.
  class Short final : public ByteSource {
   public:
    int64_t Length() const override { return 100; }
    size_t ReadAt(int64_t offset, std::span<uint8_t> dest) override {
      return offset >= 50 ? 0 : std::min<size_t>(dest.size(), static_cast<size_t>(50 - offset));
    }
  };
  CachedByteSource cache(std::make_shared<Short>(), 16, 1024);
  uint8_t b[8];
  EXPECT_EQ(cache.ReadAt(0, b), 8u);
  EXPECT_THROW(cache.ReadAt(70, b), EndOfStreamError);
  EXPECT_THROW(CachedByteSource(std::make_shared<Short>(), 0, 1024), ArgumentOutOfRangeError);
}

// The host's read callback, inside a block's load, reads the same cache
// again (another cursor of the workbook): a block loading on this very
// thread fails that inner read at once instead of waiting for ever, other
// blocks load, and the outer load completes.
TEST(CachedByteSourceTest, AReadFromInsideABlocksOwnLoadFailsInsteadOfWaiting) {
  class Reentering final : public ByteSource {
   public:
    int64_t Length() const override { return 4096; }
    size_t ReadAt(int64_t offset, std::span<uint8_t> dest) override {
      if (offset == 0) ++block0_loads;
      if (cache != nullptr && offset == 0) {
        CachedByteSource* again = std::exchange(cache, nullptr);
        uint8_t b[4];
        try {
          again->ReadAt(10, b);
        } catch (const InvalidOperationError& e) {
          same_block = e.Message();
        }
        other_block = again->ReadAt(1024 + 2, b) == 4 && b[0] == Expected(1024 + 2);
      }
      const size_t n = std::min<size_t>(dest.size(), static_cast<size_t>(4096 - offset));
      for (size_t i = 0; i < n; ++i) dest[i] = Expected(offset + static_cast<int64_t>(i));
      return n;
    }
    CachedByteSource* cache = nullptr;
    int block0_loads = 0;
    std::string same_block;
    bool other_block = false;
  };
  auto inner = std::make_shared<Reentering>();
  CachedByteSource cache(inner, 1024, 4096);
  inner->cache = &cache;
  uint8_t b[4];
  ASSERT_EQ(cache.ReadAt(1, b), 4u);
  EXPECT_EQ(b[0], Expected(1));
  EXPECT_EQ(inner->same_block,
            "The source cache's read of a block is under way on this thread and called back into the library, "
            "which needs it; the callback cannot wait for its own load. A row cursor, typed reader or Arrow "
            "stream that made this read has ended: open a new one after the callback returns.");
  EXPECT_TRUE(inner->other_block);
  ASSERT_EQ(cache.ReadAt(2, b), 4u);
  EXPECT_EQ(b[0], Expected(2));
  // The refused read left the block's entry to its load: it is cached once.
  EXPECT_EQ(inner->block0_loads, 1);
}

// A reader on another thread whose wait for a block's load is refused
// (the load's thread needs that reader's work) leaves the entry to the load,
// which goes on and fills it: the block is fetched once.
TEST(CachedByteSourceConcurrentTest, AReaderRefusedOnAnotherThreadLeavesTheBlockToItsLoad) {
  class Releasing final : public ByteSource {
   public:
    int64_t Length() const override { return 4096; }
    size_t ReadAt(int64_t offset, std::span<uint8_t> dest) override {
      if (offset == 0 && block0_loads++ == 0) {
        // Inside the load: the other reader waits on it, is refused, and
        // has seen its failure before the load ends.
        loading.Notify();
        EXPECT_TRUE(testing::AwaitCondition([&] {
          const OnceGate::WaitSlot* slot = waiter.load();
          return slot != nullptr && slot->WaitingOn() != nullptr;
        }));
        EXPECT_TRUE(OnceGate::ReleaseFromOwnRun(*const_cast<OnceGate::WaitSlot*>(waiter.load())));
        EXPECT_TRUE(refused.WaitForNotification());
      }
      const size_t n = std::min<size_t>(dest.size(), static_cast<size_t>(4096 - offset));
      for (size_t i = 0; i < n; ++i) dest[i] = Expected(offset + static_cast<int64_t>(i));
      return n;
    }
    std::atomic<const OnceGate::WaitSlot*> waiter{nullptr};
    testing::Notification loading;
    testing::Notification refused;
    std::atomic<int> block0_loads{0};
  };
  const testing::Watchdog watchdog("the refused reader");
  auto inner = std::make_shared<Releasing>();
  CachedByteSource cache(inner, 1024, 4096);
  std::string message;
  std::thread other([&] {
    inner->waiter = &OnceGate::ThisThreadWaitSlot();
    EXPECT_TRUE(inner->loading.WaitForNotification());
    uint8_t b[4];
    try {
      cache.ReadAt(20, b);
    } catch (const InvalidOperationError& e) {
      message = e.Message();
    }
    inner->refused.Notify();
  });
  std::thread loader([&] {
    uint8_t b[4];
    EXPECT_EQ(cache.ReadAt(1, b), 4u);
    EXPECT_EQ(b[0], Expected(1));
  });
  loader.join();
  other.join();
  EXPECT_EQ(message,
            "The source cache's read of a block is under way on another thread that is waiting for this thread's "
            "work, so this thread cannot wait for it: a read callback called back into the library. A row "
            "cursor, typed reader or Arrow stream that made this read has ended: open a new one after the "
            "callback returns.");
  uint8_t b[4];
  ASSERT_EQ(cache.ReadAt(30, b), 4u);
  EXPECT_EQ(b[0], Expected(30));
  EXPECT_EQ(inner->block0_loads.load(), 1);
}

TEST(CachedByteSourceTest, DisposeClearsOnceAndDisposesTheInnerSource) {
  auto inner = std::make_shared<CountingSource>(1000);
  CachedByteSource cache(inner, 100, 1000);
  uint8_t b[4];
  cache.ReadAt(0, b);
  cache.Dispose();
  cache.Dispose();
  EXPECT_EQ(inner->disposed.load(), 1);
  EXPECT_TRUE(cache.CachedBlocksForTesting().empty());
}

TEST(CachedByteSourceConcurrentTest, RacingFirstReadersShareOneInnerRead) {
  auto inner = std::make_shared<CountingSource>(int64_t{4} * kMiB);
  CachedByteSource cache(inner, 1 * kMiB, 4 * int64_t{kMiB});
  inner->hold.store(true);
  std::atomic<int> started{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 1000; ++t) {
    threads.emplace_back([&, t] {
      started.fetch_add(1);
      uint8_t b[16];
      const int64_t at = 1 * kMiB + t * 997;
      const size_t n = cache.ReadAt(at, b);
      for (size_t i = 0; i < n; ++i) {
        if (b[i] != Expected(at + static_cast<int64_t>(i))) wrong.fetch_add(1);
      }
      if (n != 16) wrong.fetch_add(1);
    });
  }
  while (started.load() < 1000) std::this_thread::yield();
  inner->hold.store(false);
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(inner->reads.load(), 1);
}

TEST(CachedByteSourceConcurrentTest, RacingReadersOfAFailingBlockAllSeeTheFailure) {
  auto inner = std::make_shared<CountingSource>(1 << 16);
  CachedByteSource cache(inner, 4096, 1 << 16);
  inner->fail_at.store(4096);
  inner->hold.store(true);
  std::atomic<int> failures{0}, successes{0}, started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 64; ++t) {
    threads.emplace_back([&] {
      started.fetch_add(1);
      uint8_t b[4];
      try {
        cache.ReadAt(5000, b);
        successes.fetch_add(1);
      } catch (const IoError&) {
        failures.fetch_add(1);
      }
    });
  }
  while (started.load() < 64) std::this_thread::yield();
  inner->hold.store(false);
  for (auto& th : threads) th.join();
  // Readers that held the failed entry share its failure; a reader that came
  // after its removal loaded the block again.
  EXPECT_GE(failures.load(), 1);
  EXPECT_EQ(failures.load() + successes.load(), 64);
  EXPECT_EQ(inner->reads.load(), successes.load() > 0 ? 2 : 1);
}

// In a forked child: 0 when a read at `at` fails twice with `message`.
int ChildReadFails(CachedByteSource& cache, int64_t at, const std::string& message) {
  for (int i = 0; i < 2; ++i) {
    uint8_t b[8];
    try {
      cache.ReadAt(at, b);
      return 1;
    } catch (const InvalidOperationError& e) {
      if (e.Message() != message) return 2;
    }
  }
  return 0;
}

// In a forked child: 0 when a read at `at` returns the source's bytes.
int ChildReads(CachedByteSource& cache, int64_t at) {
  uint8_t b[8];
  if (cache.ReadAt(at, b) != sizeof b) return 1;
  for (size_t i = 0; i < sizeof b; ++i) {
    if (b[i] != Expected(at + static_cast<int64_t>(i))) return 2;
  }
  return 0;
}

std::string ForkMessage(const char* work, const char* started, const char* cannot) {
  return std::string(work) + " belongs to process " + std::to_string(getppid()) + ", which " + started +
         "; a forked child (process " + std::to_string(getpid()) + ") " + cannot +
         ". Open the workbook again in the child.";
}

// A child forked while a parent thread loads block 1: blocks cached before
// the fork read on without a new inner read, block 1 fails at once with the
// reason (again on the next read), other blocks load in the child, and
// Dispose returns at once. The parent's load ends as if nothing had happened.
TEST(CachedByteSourceConcurrentTest, AForkedChildReadsCachedBlocksAndNeverWaitsForItsParentsLoad) {
#if defined(TABULO_TESTS_EMULATED)
  GTEST_SKIP() << "fork of a threaded process is not emulated";
#endif
  auto inner = std::make_shared<CountingSource>(4 * 4096);
  auto cache = std::make_unique<CachedByteSource>(inner, 4096, 4 * 4096);
  uint8_t b[8];
  cache->ReadAt(10, b);  // block 0
  inner->hold.store(true);
  std::atomic<bool> loaded{false};
  std::thread loader([&] {
    uint8_t mine[8];
    loaded.store(cache->ReadAt(4096 + 10, mine) == sizeof mine && mine[0] == Expected(4096 + 10));
  });
  ASSERT_TRUE(testing::AwaitCondition([&] { return inner->reads.load() >= 2; }));
  const int child = testing::InForkedChild([&] {
    inner->hold.store(false);  // the child's copy: its own loads go through
    if (ChildReads(*cache, 20) != 0) return 1;
    if (inner->reads.load() != 2) return 2;
    const int held = ChildReadFails(
        *cache, 4096 + 20, ForkMessage("The source cache's read of a block", "started it", "cannot wait for it"));
    if (held != 0) return 10 + held;
    if (ChildReads(*cache, 2 * 4096 + 5) != 0 || inner->reads.load() != 3) return 3;
    cache->Dispose();
    if (inner->disposed.load() != 1) return 4;
    cache.reset();
    return 0;
  });
  EXPECT_EQ(child, 0);
  inner->hold.store(false);
  loader.join();
  EXPECT_TRUE(loaded.load());
  EXPECT_EQ(cache->CachedBlocksForTesting(), (std::vector<int64_t>{0, 1}));
  EXPECT_EQ(inner->reads.load(), 2);
  cache->Dispose();
  EXPECT_EQ(inner->disposed.load(), 1);
}

// A child forked while a parent thread holds the map's lock: the map may be
// mid-change, so every read fails at once (cached blocks too), and Dispose
// and destruction return at once, leaving the map behind.
TEST(CachedByteSourceConcurrentTest, AForkedChildNeverWaitsForTheMapLockOfItsParent) {
#if defined(TABULO_TESTS_EMULATED)
  GTEST_SKIP() << "fork of a threaded process is not emulated";
#endif
  auto inner = std::make_shared<CountingSource>(4 * 4096);
  auto cache = std::make_unique<CachedByteSource>(inner, 4096, 4 * 4096);
  uint8_t b[8];
  cache->ReadAt(10, b);
  testing::HeldThread holder;
  std::thread locker([&] { cache->HoldMapLockForTesting([&] { holder.Hold(); }); });
  holder.WaitHeld();
  const int child = testing::InForkedChild([&] {
    const std::string message =
        ForkMessage("The source cache's block map", "was updating it at the fork", "cannot read from it");
    for (int64_t at : {int64_t{20}, int64_t{3 * 4096}}) {
      if (const int r = ChildReadFails(*cache, at, message); r != 0) return r;
    }
    cache->Dispose();
    if (inner->disposed.load() != 1) return 3;
    cache.reset();
    return inner->reads.load() == 1 ? 0 : 4;
  });
  EXPECT_EQ(child, 0);
  holder.Release();
  locker.join();
  EXPECT_EQ(ChildReads(*cache, 3 * 4096), 0);
  EXPECT_EQ(cache->CachedBlocksForTesting(), (std::vector<int64_t>{0, 3}));
}

}  // namespace
}  // namespace tabulo
