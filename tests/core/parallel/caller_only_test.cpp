// Work started under a CallerOnlyScope stays on the calling thread: the
// loop, a background producer (whatever its consumer asks for when dry), a
// parallel sheet read's parse tasks. Outside a scope the same machinery
// still uses the pool's workers.
#include "core/parallel/caller_only.h"

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "core/io/once_gate.h"
#include "core/parallel/background_producer.h"
#include "core/parallel/parallel_for.h"
#include "core/parallel/worker_pool.h"
#include "tests/core/parallel/handshake.h"

namespace tabulo {
namespace {

// The threads a body ran on.
struct Threads {
  std::mutex mutex;
  std::set<std::thread::id> seen;
  void Note() {
    std::lock_guard<std::mutex> lock(mutex);
    seen.insert(std::this_thread::get_id());
  }
  bool OnlyThisOne() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size() == 1 && *seen.begin() == std::this_thread::get_id();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex);
    return seen.size();
  }
};

TEST(CallerOnlyConcurrentTest, ScopesNestAndEndWithTheirFrame) {
  EXPECT_FALSE(CallerOnlyScope::Active());
  {
    const CallerOnlyScope inactive(false);
    EXPECT_FALSE(CallerOnlyScope::Active());
    const CallerOnlyScope outer(true);
    {
      const CallerOnlyScope inner(true);
      EXPECT_TRUE(CallerOnlyScope::Active());
    }
    EXPECT_TRUE(CallerOnlyScope::Active());
    // Per thread: another thread sees none.
    bool elsewhere = true;
    std::thread([&] { elsewhere = CallerOnlyScope::Active(); }).join();
    EXPECT_FALSE(elsewhere);
  }
  EXPECT_FALSE(CallerOnlyScope::Active());
}

TEST(CallerOnlyConcurrentTest, AnyGateRunIsSeenOnItsOwnThreadOnly) {
  OnceGate gate("The test load");
  int state = 0;
  bool inside = false;
  bool elsewhere = true;
  EXPECT_FALSE(OnceGate::AnyRunOnThisThread());
  gate.Run(
      state,
      [&](int&) {
        inside = OnceGate::AnyRunOnThisThread() && gate.RunningOnThisThread();
        std::thread([&] { elsewhere = OnceGate::AnyRunOnThisThread(); }).join();
      },
      [](int&) {});
  EXPECT_TRUE(inside);
  EXPECT_FALSE(elsewhere);
  EXPECT_FALSE(OnceGate::AnyRunOnThisThread());
  EXPECT_FALSE(gate.RunningOnThisThread());
}

// In a scope nothing is posted: the pool, fresh, starts no worker. Outside
// one the caller holds its first index until a helper has taken another, so
// that helpers are seen to run however late they start.
TEST(CallerOnlyConcurrentTest, ParallelForRunsEveryIndexOnTheCaller) {
  const testing::Watchdog watchdog("a loop in and outside a caller-only scope");
  WorkerPool pool(4);
  const std::thread::id caller = std::this_thread::get_id();
  for (const bool scoped : {true, false}) {
    SCOPED_TRACE(scoped ? "in a scope" : "outside");
    const CallerOnlyScope scope(scoped);
    Threads threads;
    std::atomic<int64_t> sum{0};
    std::atomic<bool> held{false};
    ParallelFor(pool, 128, 4, [&](int64_t i) {
      threads.Note();
      sum += i;
      if (!scoped && std::this_thread::get_id() == caller && !held.exchange(true)) {
        EXPECT_TRUE(testing::AwaitCondition([&] { return threads.Count() > 1; }));
      }
    });
    EXPECT_EQ(sum.load(), 128 * 127 / 2);
    EXPECT_EQ(threads.OnlyThisOne(), scoped);
    if (scoped) {
      EXPECT_EQ(pool.StartedWorkers(), 0u);
    }
  }
}

TEST(CallerOnlyConcurrentTest, ProducerMadeInAScopeNeverPostsWhateverItsConsumerAsks) {
  using Producer = BackgroundProducer<int>;
  for (const auto dry : {Producer::WhenDry::kMakeOne, Producer::WhenDry::kAwaitPostedTask}) {
    SCOPED_TRACE(dry == Producer::WhenDry::kMakeOne ? "make one" : "await a posted task");
    WorkerPool pool(2);
    Threads threads;
    int next = 0;
    std::atomic<int> ends{0};
    std::unique_ptr<Producer> producer;
    {
      const CallerOnlyScope scope(true);
      producer = std::make_unique<Producer>(
          pool, 2,
          [&](int& item, const CancellationToken&) {
            threads.Note();
            if (next == 100) return false;
            item = next++;
            return true;
          },
          [&] { ++ends; });
      producer->Start();
    }
    // Out of the scope now: the producer keeps to its consumer all its life.
    int item = -1;
    int taken = 0;
    while (producer->Take(item, dry)) {
      EXPECT_EQ(item, taken);
      ++taken;
    }
    EXPECT_EQ(taken, 100);
    EXPECT_EQ(ends.load(), 1);
    EXPECT_EQ(producer->Failure(), nullptr);
    EXPECT_TRUE(threads.OnlyThisOne());
    EXPECT_EQ(pool.StartedWorkers(), 0u);
    producer->Stop();
  }
}

}  // namespace
}  // namespace tabulo
