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

// Borrow answers as TryGet does, through the thread's cache: the kind and
// liveness checks, another id in between, and a close on this thread, which
// also lets the cache's reference go.
TEST(HandleRegistryTest, BorrowFollowsKindLivenessAndRemoval) {
  auto wb = std::make_shared<Workbook>();
  auto other = std::make_shared<Workbook>();
  const uint64_t id = HandleRegistry::Register(wb);
  const uint64_t other_id = HandleRegistry::Register(other);
  for (int round = 0; round < 3; ++round) {
    auto lease = HandleRegistry::Borrow<Workbook>(id);
    ASSERT_TRUE(lease);
    EXPECT_EQ(lease.get(), wb.get());
  }
  EXPECT_FALSE(HandleRegistry::Borrow<Cursor>(id));
  EXPECT_FALSE(HandleRegistry::Borrow<Workbook>(0));
  EXPECT_FALSE(HandleRegistry::Borrow<Workbook>(id + 1000000));
  EXPECT_EQ(HandleRegistry::Borrow<Workbook>(other_id).get(), other.get());
  EXPECT_EQ(HandleRegistry::Borrow<Workbook>(id).get(), wb.get());
  EXPECT_EQ(HandleRegistry::TryRemove<Workbook>(id), wb);
  EXPECT_FALSE(HandleRegistry::Borrow<Workbook>(id));
  EXPECT_EQ(wb.use_count(), 1);
  EXPECT_EQ(HandleRegistry::TryRemove<Workbook>(other_id), other);
}

// A handle borrowed on one thread and closed on another is unknown to the
// first thread's next borrow, and the first thread's cache holds it only
// until that thread borrows another id or ends.
TEST(HandleRegistryTest, ConcurrentCloseLeavesTheBorrowerUnknown) {
  auto wb = std::make_shared<Workbook>();
  std::weak_ptr<Workbook> watch = wb;
  const uint64_t id = HandleRegistry::Register(std::move(wb));
  const uint64_t next = HandleRegistry::Register(std::make_shared<Workbook>());
  std::barrier step(2);
  bool unknown_after_close = false;
  bool kept_until_next_borrow = false;
  bool released_by_next_borrow = false;
  std::thread reader([&] {
    (void)HandleRegistry::Borrow<Workbook>(id);
    step.arrive_and_wait();  // closed on the main thread now
    step.arrive_and_wait();
    kept_until_next_borrow = !watch.expired();
    unknown_after_close = !HandleRegistry::Borrow<Workbook>(id);
    released_by_next_borrow = HandleRegistry::Borrow<Workbook>(next) && watch.expired();
    (void)HandleRegistry::Borrow<Workbook>(next);
  });
  step.arrive_and_wait();
  EXPECT_TRUE(HandleRegistry::TryRemove<Workbook>(id));
  step.arrive_and_wait();
  reader.join();
  EXPECT_TRUE(kept_until_next_borrow);
  EXPECT_TRUE(unknown_after_close);
  EXPECT_TRUE(released_by_next_borrow);

  // A thread that ends lets its cached reference go.
  auto last = std::make_shared<Workbook>();
  std::weak_ptr<Workbook> last_watch = last;
  const uint64_t last_id = HandleRegistry::Register(std::move(last));
  std::thread([&] { (void)HandleRegistry::Borrow<Workbook>(last_id); }).join();
  EXPECT_TRUE(HandleRegistry::TryRemove<Workbook>(last_id));
  EXPECT_TRUE(last_watch.expired());
  EXPECT_TRUE(HandleRegistry::TryRemove<Workbook>(next));
}

// A borrow while the thread's entry is leased (a callback calling back into
// a row export) takes its own reference: the outer lease keeps its object
// through the inner ones, even when the inner code closes it.
TEST(HandleRegistryTest, NestedBorrowsKeepTheOuterObject) {
  auto outer_object = std::make_shared<Workbook>();
  outer_object->value = 7;
  std::weak_ptr<Workbook> watch = outer_object;
  const uint64_t outer_id = HandleRegistry::Register(std::move(outer_object));
  const uint64_t inner_id = HandleRegistry::Register(std::make_shared<Workbook>());
  {
    auto outer = HandleRegistry::Borrow<Workbook>(outer_id);
    ASSERT_TRUE(outer);
    {
      auto same = HandleRegistry::Borrow<Workbook>(outer_id);
      auto inner = HandleRegistry::Borrow<Workbook>(inner_id);
      EXPECT_EQ(same.get(), outer.get());
      EXPECT_TRUE(inner);
      EXPECT_TRUE(HandleRegistry::TryRemove<Workbook>(outer_id));
    }
    EXPECT_EQ(outer->value, 7);
    EXPECT_FALSE(HandleRegistry::Borrow<Workbook>(outer_id));
  }
  EXPECT_TRUE(HandleRegistry::Borrow<Workbook>(inner_id));
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(HandleRegistry::TryRemove<Workbook>(inner_id));
}

// Threads borrowing their own handles while others register and remove
// theirs (a race detector's view of the cache and the removal count).
TEST(HandleRegistryTest, ConcurrentBorrowsSeeTheirOwnHandles) {
  std::atomic<bool> failed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      auto mine = std::make_shared<Workbook>();
      mine->value = t;
      const uint64_t id = HandleRegistry::Register(mine);
      for (int i = 0; i < 20000; ++i) {
        auto lease = HandleRegistry::Borrow<Workbook>(id);
        if (!lease || lease->value != t) failed = true;
        if (i % 64 == 0) {
          const uint64_t churn = HandleRegistry::Register(std::make_shared<Workbook>());
          if (!HandleRegistry::Borrow<Workbook>(churn) || !HandleRegistry::TryRemove<Workbook>(churn)) {
            failed = true;
          }
        }
      }
      if (!HandleRegistry::TryRemove<Workbook>(id)) failed = true;
      if (HandleRegistry::Borrow<Workbook>(id)) failed = true;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(failed);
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
