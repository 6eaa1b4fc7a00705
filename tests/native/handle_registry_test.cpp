#include "native/handle_registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <set>
#include <thread>
#include <vector>

namespace tabulo::native {
namespace {

struct Workbook {
  int value = 0;
};
struct Cursor {
  int value = 0;
};

TEST(HandleRegistryTest, IdsAdvanceByOneAcrossKinds) {
  const uint64_t a = HandleRegistry::Register(std::make_shared<Workbook>());
  const uint64_t b = HandleRegistry::Register(std::make_shared<Cursor>());
  const uint64_t c = HandleRegistry::Register(std::make_shared<Workbook>());
  EXPECT_NE(a, 0u);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(c, b + 1);
  EXPECT_TRUE(HandleRegistry::TryRemove<Workbook>(a));
  EXPECT_TRUE(HandleRegistry::TryRemove<Cursor>(b));
  EXPECT_TRUE(HandleRegistry::TryRemove<Workbook>(c));
}

TEST(HandleRegistryTest, LookupAndRemoveHonourKindAndLiveness) {
  auto wb = std::make_shared<Workbook>();
  wb->value = 5;
  const uint64_t id = HandleRegistry::Register(wb);

  EXPECT_EQ(HandleRegistry::TryGet<Workbook>(id), wb);
  EXPECT_EQ(HandleRegistry::TryGet<Cursor>(id), nullptr);  // wrong kind
  EXPECT_EQ(HandleRegistry::TryGet<Workbook>(0), nullptr);
  EXPECT_EQ(HandleRegistry::TryGet<Workbook>(id + 1000000), nullptr);  // never issued

  // A remove of the wrong kind fails and leaves the entry registered.
  EXPECT_EQ(HandleRegistry::TryRemove<Cursor>(id), nullptr);
  EXPECT_EQ(HandleRegistry::TryGet<Workbook>(id), wb);
  EXPECT_EQ(HandleRegistry::TryGet<Workbook>(id)->value, 5);

  EXPECT_EQ(HandleRegistry::TryRemove<Workbook>(id), wb);
  EXPECT_EQ(HandleRegistry::TryRemove<Workbook>(id), nullptr);  // second close
  EXPECT_EQ(HandleRegistry::TryGet<Workbook>(id), nullptr);
  EXPECT_EQ(HandleRegistry::TryRemove<Workbook>(0), nullptr);
  EXPECT_EQ(wb.use_count(), 1);  // the registry let go of it
}

TEST(HandleRegistryTest, RegisterResultWritesTheIdOrZero) {
  uint64_t out = 77;
  EXPECT_EQ(HandleRegistry::RegisterResult<Workbook>(-5, nullptr, &out), -5);
  EXPECT_EQ(out, 0u);
  EXPECT_EQ(HandleRegistry::RegisterResult(0, std::make_shared<Workbook>(), &out), 0);
  EXPECT_NE(out, 0u);
  EXPECT_TRUE(HandleRegistry::TryRemove<Workbook>(out));
}

// An object whose destructor uses the registry (a row cursor releasing its
// workbook, a callback closing into the host) must not die under a registry
// lock, or it would deadlock on it.
struct ReentrantOnDestroy {
  uint64_t other = 0;
  ~ReentrantOnDestroy() {
    (void)HandleRegistry::TryRemove<Workbook>(other);
    (void)HandleRegistry::Register(std::make_shared<Workbook>());
  }
};

TEST(HandleRegistryTest, DestructorMayReenterTheRegistry) {
  const size_t before = HandleRegistry::CountForTesting();
  auto obj = std::make_shared<ReentrantOnDestroy>();
  obj->other = HandleRegistry::Register(std::make_shared<Workbook>());
  const uint64_t id = HandleRegistry::Register(std::move(obj));
  // The last reference goes when the removed pointer is dropped here.
  EXPECT_TRUE(HandleRegistry::TryRemove<ReentrantOnDestroy>(id));
  // Its destructor removed one workbook and registered another.
  EXPECT_EQ(HandleRegistry::CountForTesting(), before + 1);
}

// Growth, removal and reuse of the table's slots: every live id keeps its
// own object through rehashes, removed ids stay gone.
TEST(HandleRegistryTest, ManyHandlesSurviveGrowthAndRemoval) {
  std::vector<std::pair<uint64_t, std::shared_ptr<Workbook>>> live;
  std::vector<uint64_t> removed;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 3000; ++i) {
      auto wb = std::make_shared<Workbook>();
      wb->value = round * 10000 + i;
      live.emplace_back(HandleRegistry::Register(wb), wb);
    }
    // Remove every other one (leaves tombstones throughout the tables).
    std::vector<std::pair<uint64_t, std::shared_ptr<Workbook>>> kept;
    for (size_t k = 0; k < live.size(); ++k) {
      if (k % 2 == 0) {
        ASSERT_EQ(HandleRegistry::TryRemove<Workbook>(live[k].first), live[k].second);
        removed.push_back(live[k].first);
      } else {
        kept.push_back(live[k]);
      }
    }
    live.swap(kept);
  }
  for (const auto& [id, wb] : live) ASSERT_EQ(HandleRegistry::TryGet<Workbook>(id), wb);
  for (uint64_t id : removed) ASSERT_EQ(HandleRegistry::TryGet<Workbook>(id), nullptr);
  for (const auto& [id, wb] : live) ASSERT_TRUE(HandleRegistry::TryRemove<Workbook>(id));
}

TEST(HandleRegistryTest, ConcurrentRemovalOfOneIdHasExactlyOneWinner) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 300;
  std::vector<uint64_t> ids(kRounds);
  for (auto& id : ids) id = HandleRegistry::Register(std::make_shared<Cursor>());
  std::atomic<int> winners[kRounds] = {};
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        sync.arrive_and_wait();
        (void)HandleRegistry::TryGet<Cursor>(ids[r]);
        if (HandleRegistry::TryRemove<Cursor>(ids[r])) winners[r].fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int r = 0; r < kRounds; ++r) EXPECT_EQ(winners[r].load(), 1) << "round " << r;
}

TEST(HandleRegistryTest, ConcurrentRegistrationsGetDistinctNonZeroIds) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<uint64_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        got[t].push_back(HandleRegistry::Register(std::make_shared<Workbook>()));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::set<uint64_t> all;
  for (auto& v : got) {
    for (uint64_t id : v) {
      EXPECT_NE(id, 0u);
      all.insert(id);
      EXPECT_TRUE(HandleRegistry::TryRemove<Workbook>(id));
    }
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kPerThread));
}

// A host that forks while its other threads are inside exports: the child
// must find the registry unlocked. A child that deadlocks is ended by its
// alarm and fails the test instead of hanging it.
TEST(HandleRegistryTest, ConcurrentForkLeavesTheRegistryUsableInTheChild) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 3; ++t) {
    workers.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        const uint64_t id = HandleRegistry::Register(std::make_shared<Workbook>());
        (void)HandleRegistry::TryGet<Workbook>(id);
        (void)HandleRegistry::TryRemove<Workbook>(id);
      }
    });
  }
  for (int i = 0; i < 20; ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(10);
      const uint64_t id = HandleRegistry::Register(std::make_shared<Workbook>());
      const bool ok = id != 0 && HandleRegistry::TryRemove<Workbook>(id) != nullptr;
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "fork " << i;
  }
  stop = true;
  for (auto& th : workers) th.join();
}

}  // namespace
}  // namespace tabulo::native
