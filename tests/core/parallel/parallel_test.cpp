#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/io/errors.h"
#include "core/parallel/bounded_queue.h"
#include "core/parallel/cancellation.h"
#include "core/parallel/failure_slot.h"
#include "core/parallel/parallel_for.h"
#include "core/parallel/worker_pool.h"
#include "tests/core/parallel/handshake.h"

#if defined(__SANITIZE_THREAD__)
// The fork test starts threads in a child of a multi-threaded parent, which
// is what the pool is built to survive; ThreadSanitizer would kill the child.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace tabulo {
namespace {

using namespace std::chrono_literals;

// ---- WorkerPool ----

TEST(WorkerPoolTest, SizedToTheAffinityMaskAndStartedLazily) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  EXPECT_EQ(WorkerPool::AvailableCpus(), static_cast<size_t>(CPU_COUNT(&set)));
  EXPECT_EQ(WorkerPool::Shared().MaxWorkers(), WorkerPool::AvailableCpus());
  WorkerPool pool(3);
  EXPECT_EQ(pool.MaxWorkers(), 3u);
  EXPECT_EQ(pool.StartedWorkers(), 0u);
}

TEST(WorkerPoolTest, ConcurrentPostsRunEveryTaskOnAtMostMaxWorkers) {
  WorkerPool pool(2);
  std::atomic<int> ran{0};
  std::mutex ids_mutex;
  std::set<std::thread::id> ids;
  std::latch done(400);
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        pool.Post([&] {
          {
            std::lock_guard<std::mutex> lock(ids_mutex);
            ids.insert(std::this_thread::get_id());
          }
          ++ran;
          done.count_down();
        });
      }
    });
  }
  for (auto& p : posters) p.join();
  done.wait();
  EXPECT_EQ(ran.load(), 400);
  EXPECT_LE(pool.StartedWorkers(), 2u);
  EXPECT_LE(ids.size(), 2u);
}

TEST(WorkerPoolTest, ConcurrentOnWorkerThreadKnowsItsOwnPool) {
  WorkerPool a(1), b(1);
  EXPECT_FALSE(a.OnWorkerThread());
  std::atomic<int> on_a{-1}, on_b{-1};
  std::latch done(1);
  a.Post([&] {
    on_a = a.OnWorkerThread();
    on_b = b.OnWorkerThread();
    done.count_down();
  });
  done.wait();
  EXPECT_EQ(on_a.load(), 1);
  EXPECT_EQ(on_b.load(), 0);
}

TEST(WorkerPoolTest, ConcurrentThrowingTaskLeavesTheWorkerAlive) {
  WorkerPool pool(1);
  std::latch done(1);
  pool.Post([] { throw std::runtime_error("task bug"); });
  pool.Post([&] { done.count_down(); });
  done.wait();
  EXPECT_EQ(pool.StartedWorkers(), 1u);
}

// Joined threads leave their stacks in the C library's cache, which the next
// thread start walks. A libc.so.6 loaded beside an ld.so of another build (an
// emulated run that picks up the wrong multiarch libc) loops there forever;
// the alarm turns that hang into a quick failure instead of a test timeout.
TEST(WorkerPoolTest, ConcurrentPoolsStartFreshThreadsAfterEarlierOnesExited) {
  alarm(30);
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> ran{0};
    {
      WorkerPool pool(2);
      for (int i = 0; i < 8; ++i) pool.Post([&] { ++ran; });
    }
    EXPECT_EQ(ran.load(), 8);
  }
  alarm(0);
}

TEST(WorkerPoolTest, ConcurrentDestructionRunsQueuedTasks) {
  std::atomic<int> ran{0};
  {
    WorkerPool pool(1);
    for (int i = 0; i < 50; ++i) pool.Post([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 50);
}

// A child forked while the parent's pool is busy (a worker inside a task)
// gets a pool of its own and never waits on the parent's threads or locks.
TEST(WorkerPoolTest, ConcurrentForkedChildGetsAFreshPool) {
#if defined(TABULO_TESTS_EMULATED)
  // qemu-user aborts when the forked child of a threaded process starts a
  // thread (an emulator limit, not ours); native runs cover this test.
  GTEST_SKIP() << "threads in a forked child are not emulated";
#endif
  WorkerPool& pool = WorkerPool::Shared();
  // Static: the busy task may still read them after the test returns.
  static std::atomic<bool> release{false};
  static std::atomic<bool> started{false};
  // The task polls, and this thread waits by yielding: at the fork neither
  // holds a lock the child could need.
  pool.Post([] {
    started = true;
    while (!release.load()) std::this_thread::sleep_for(1ms);
  });
  ASSERT_TRUE(testing::AwaitCondition([] { return started.load(); }));

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(30);  // a hung child dies by signal instead of hanging the suite
    std::atomic<int> ran{0};
    std::latch done(20);
    for (int i = 0; i < 20; ++i) {
      WorkerPool::Shared().Post([&] {
        ++ran;
        done.count_down();
      });
    }
    done.wait();
    std::atomic<int64_t> sum{0};
    ParallelFor(1000, 0, [&](int64_t i) { sum += i; });
    _exit(ran.load() == 20 && sum.load() == 999 * 1000 / 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  release = true;
  ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The parent's pool still works.
  std::latch done(1);
  pool.Post([&] { done.count_down(); });
  done.wait();
}

// ---- Cancellation ----

TEST(CancellationTest, TokensCallbacksAndRegistrations) {
  CancellationToken none;
  EXPECT_FALSE(none.CanBeCancelled());
  EXPECT_FALSE(none.IsCancellationRequested());
  none.ThrowIfCancellationRequested();

  CancellationSource source;
  CancellationToken token = source.Token();
  int a = 0, b = 0;
  auto reg_a = token.Register([&] { ++a; });
  {
    auto reg_b = token.Register([&] { ++b; });
  }  // unregistered
  source.Cancel();
  source.Cancel();
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  EXPECT_TRUE(token.IsCancellationRequested());
  try {
    token.ThrowIfCancellationRequested();
    ADD_FAILURE();
  } catch (const OperationCancelledError& e) {
    EXPECT_EQ(e.Message(), "The operation was canceled.");
  }
  int c = 0;
  auto reg_c = token.Register([&] { ++c; });  // already cancelled: runs at once
  EXPECT_EQ(c, 1);
}

// The callback runs on until this thread is about to unregister it: the
// unregistration is called while it runs. Whether it ends before the
// unregistration looks is not ours to see; either way it has ended when
// the unregistration returns.
TEST(CancellationTest, ConcurrentUnregisterWaitsForARunningCallback) {
  const testing::Watchdog watchdog("an unregistration racing its callback");
  CancellationSource source;
  std::atomic<bool> in_callback{false};
  std::atomic<bool> unregistering{false};
  std::atomic<bool> callback_done{false};
  auto reg = source.Token().Register([&] {
    in_callback = true;
    EXPECT_TRUE(testing::AwaitCondition([&] { return unregistering.load(); }));
    callback_done = true;
  });
  std::thread canceller([&] { source.Cancel(); });
  ASSERT_TRUE(testing::AwaitCondition([&] { return in_callback.load(); }));
  unregistering = true;
  reg.Unregister();
  EXPECT_TRUE(callback_done.load());
  canceller.join();
}

// ---- BoundedQueue ----

TEST(BoundedQueueTest, CapacityCompletionAndParking) {
  BoundedQueue<int> q(2);
  EXPECT_TRUE(q.HasRoomOrPark());
  EXPECT_TRUE(q.TryPush(1));
  EXPECT_TRUE(q.TryPush(2));
  EXPECT_FALSE(q.TryPush(3));
  EXPECT_FALSE(q.HasRoomOrPark());  // the producer parks
  int v = 0;
  bool resume = false;
  ASSERT_TRUE(q.TryPop(v, &resume));
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(resume);  // the pop that freed a slot resumes it, once
  resume = false;
  EXPECT_TRUE(q.TryPush(3));
  ASSERT_EQ(q.Pop(v, {}, &resume), BoundedQueue<int>::PopStatus::kItem);
  EXPECT_EQ(v, 2);
  EXPECT_FALSE(resume);
  q.Complete();
  EXPECT_FALSE(q.TryPush(4));
  int five = 5;
  EXPECT_FALSE(q.Push(std::move(five)));
  ASSERT_EQ(q.Pop(v), BoundedQueue<int>::PopStatus::kItem);  // queued items survive completion
  EXPECT_EQ(v, 3);
  EXPECT_EQ(q.Pop(v), BoundedQueue<int>::PopStatus::kCompleted);
  EXPECT_EQ(q.Pop(v), BoundedQueue<int>::PopStatus::kCompleted);
}

// A parked producer is resumed when the queue has drained to half its
// capacity, so that each resume makes a batch of items.
TEST(BoundedQueueTest, ParkedProducerResumesAtHalf) {
  BoundedQueue<int> q(4);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(q.TryPush(int{i}));
  EXPECT_FALSE(q.HasRoomOrPark());
  int v = 0;
  bool resume = false;
  ASSERT_TRUE(q.TryPop(v, &resume));
  EXPECT_FALSE(resume) << "three items still queued";
  ASSERT_TRUE(q.TryPop(v, &resume));
  EXPECT_TRUE(resume) << "drained to two";
  resume = false;
  ASSERT_TRUE(q.TryPop(v, &resume));
  EXPECT_FALSE(resume) << "resumed once per parking";
}

TEST(BoundedQueueTest, ConcurrentProducerAndConsumerKeepOrder) {
  BoundedQueue<int> q(4);
  std::thread producer([&] {
    for (int i = 0; i < 20000; ++i) {
      int item = i;
      ASSERT_TRUE(q.Push(std::move(item)));
    }
    q.Complete();
  });
  int expected = 0, v = 0;
  while (q.Pop(v) == BoundedQueue<int>::PopStatus::kItem) {
    ASSERT_EQ(v, expected);
    ++expected;
  }
  producer.join();
  EXPECT_EQ(expected, 20000);
}

// Each waiter says when it is about to wait, and the cancellation or the
// completion comes once all have: one already waiting must be woken, one
// not yet must see it at once, and every one of them ends.
TEST(BoundedQueueTest, ConcurrentCancellationAndCompletionWakeEveryWaiter) {
  const testing::Watchdog watchdog("waiters of a cancelled or completed queue");
  {
    BoundedQueue<int> empty(1);
    CancellationSource cancel;
    std::atomic<int> waiting{0};
    std::atomic<int> cancelled{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < 4; ++t) {
      waiters.emplace_back([&] {
        int v;
        ++waiting;
        if (empty.Pop(v, cancel.Token()) == BoundedQueue<int>::PopStatus::kCancelled) ++cancelled;
      });
    }
    ASSERT_TRUE(testing::AwaitCondition([&] { return waiting.load() == 4; }));
    cancel.Cancel();
    for (auto& w : waiters) w.join();
    EXPECT_EQ(cancelled.load(), 4);
  }
  {
    BoundedQueue<int> full(1);
    int first = 0;
    ASSERT_TRUE(full.TryPush(std::move(first)));
    CancellationSource cancel;
    std::atomic<int> waiting{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < 3; ++t) {
      waiters.emplace_back([&] {
        int item = 1;
        ++waiting;
        if (!full.Push(std::move(item), cancel.Token())) ++refused;
      });
    }
    ASSERT_TRUE(testing::AwaitCondition([&] { return waiting.load() == 3; }));
    cancel.Cancel();
    for (auto& w : waiters) w.join();
    EXPECT_EQ(refused.load(), 3);
  }
  {
    BoundedQueue<int> empty(1);
    std::atomic<int> waiting{0};
    std::atomic<int> completed{0};
    std::vector<std::thread> waiters;
    for (int t = 0; t < 4; ++t) {
      waiters.emplace_back([&] {
        int v;
        ++waiting;
        if (empty.Pop(v) == BoundedQueue<int>::PopStatus::kCompleted) ++completed;
      });
    }
    ASSERT_TRUE(testing::AwaitCondition([&] { return waiting.load() == 4; }));
    empty.Complete();
    for (auto& w : waiters) w.join();
    EXPECT_EQ(completed.load(), 4);
  }
}

// ---- FailureSlot ----

TEST(FailureSlotTest, FirstFailureWinsAndCancellationIsNotAResult) {
  CancellationSource cancel;
  FailureSlot slot;
  EXPECT_FALSE(slot.HasFailure());
  slot.RethrowIfFailed();
  try {
    throw OperationCancelledError();
  } catch (...) {
    EXPECT_TRUE(slot.CaptureCurrent(cancel.Token()));  // not cancelled: a real failure
  }
  FailureSlot slot2;
  cancel.Cancel();
  try {
    throw OperationCancelledError();
  } catch (...) {
    EXPECT_FALSE(slot2.CaptureCurrent(cancel.Token()));
  }
  EXPECT_FALSE(slot2.HasFailure());
  try {
    throw InvalidDataError("first");
  } catch (...) {
    EXPECT_TRUE(slot2.CaptureCurrent(cancel.Token()));
  }
  EXPECT_FALSE(slot2.Store(std::make_exception_ptr(InvalidDataError("second"))));
  try {
    slot2.RethrowIfFailed();
    ADD_FAILURE();
  } catch (const InvalidDataError& e) {
    EXPECT_EQ(e.Message(), "first");
  }
}

// ---- ParallelFor ----

TEST(ParallelForTest, ConcurrentLoopVisitsEveryIndexOnce) {
  for (int32_t degree : {0, 1, 2, 3, 64}) {
    SCOPED_TRACE(degree);
    std::vector<std::atomic<int>> seen(5000);
    ParallelFor(5000, degree, [&](int64_t i) { ++seen[i]; });
    for (auto& s : seen) ASSERT_EQ(s.load(), 1);
  }
  int calls = 0;
  ParallelFor(0, 4, [&](int64_t) { ++calls; });
  ParallelFor(-3, 4, [&](int64_t) { ++calls; });
  EXPECT_EQ(calls, 0);
}

TEST(ParallelForTest, DegreeOneRunsOnTheCaller) {
  auto self = std::this_thread::get_id();
  bool elsewhere = false;
  ParallelFor(100, 1, [&](int64_t) { elsewhere |= std::this_thread::get_id() != self; });
  EXPECT_FALSE(elsewhere);
}

// Far more indexes than the loop could visit before its watchdog: however
// long the failing (or cancelling) body takes to get there, the loop ends
// only by stopping.
constexpr int64_t kEndlessLoop = int64_t{1} << 48;

TEST(ParallelForTest, ConcurrentFirstFailureStopsTheLoopAndIsRethrown) {
  const testing::Watchdog watchdog("a loop whose tenth index fails");
  std::atomic<int64_t> visited{0};
  try {
    ParallelFor(kEndlessLoop, 4, [&](int64_t i) {
      ++visited;
      if (i == 10) throw InvalidDataError("index 10 failed");
    });
    ADD_FAILURE();
  } catch (const InvalidDataError& e) {
    EXPECT_EQ(e.Message(), "index 10 failed");
  }
  EXPECT_GE(visited.load(), 11);
  EXPECT_LT(visited.load(), kEndlessLoop);
}

TEST(ParallelForTest, ConcurrentCancellationStopsTheLoop) {
  const testing::Watchdog watchdog("a loop cancelled at its hundredth index");
  CancellationSource cancel;
  std::atomic<int64_t> visited{0};
  EXPECT_THROW(ParallelFor(
                   kEndlessLoop, 4,
                   [&](int64_t i) {
                     ++visited;
                     if (i == 100) cancel.Cancel();
                     cancel.Token().ThrowIfCancellationRequested();
                   },
                   cancel.Token()),
               OperationCancelledError);
  EXPECT_GE(visited.load(), 101);
  EXPECT_LT(visited.load(), kEndlessLoop);
}

TEST(ParallelForTest, ConcurrentNestedLoopsOnASingleWorkerComplete) {
  WorkerPool pool(1);
  std::atomic<int64_t> total{0};
  ParallelFor(pool, 8, 0, [&](int64_t) {
    ParallelFor(pool, 100, 0, [&](int64_t j) { total += j; });
  });
  EXPECT_EQ(total.load(), 8 * 4950);
  // Also from inside a task that holds the only worker.
  std::latch done(1);
  std::atomic<int64_t> inner{0};
  pool.Post([&] {
    ParallelFor(pool, 50, 0, [&](int64_t j) { inner += j; });
    done.count_down();
  });
  done.wait();
  EXPECT_EQ(inner.load(), 1225);
}

}  // namespace
}  // namespace tabulo
