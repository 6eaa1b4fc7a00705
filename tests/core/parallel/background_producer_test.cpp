#include "core/parallel/background_producer.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/io/errors.h"
#include "core/io/once_gate.h"
#include "core/parallel/claimed_task.h"
#include "tests/core/parallel/forked_child.h"
#include "tests/core/parallel/handshake.h"

namespace tabulo {
namespace {

using namespace std::chrono_literals;
using Producer = BackgroundProducer<int>;
using WhenDry = Producer::WhenDry;

// Counts 0..count-1; fails with `fail_at` when it reaches it (-1: never).
struct Counter {
  int count = 0;
  int fail_at = -1;
  std::atomic<int> made{0};
  std::atomic<int> ends{0};
  std::atomic<int> busy{0};       // make calls running right now
  std::atomic<int> most_busy{0};  // the most at once

  Producer::Make Make() {
    return [this](int& item, const CancellationToken&) {
      const int running = ++busy;
      for (int seen = most_busy.load(); running > seen && !most_busy.compare_exchange_weak(seen, running);) {
      }
      const int next = made.load();
      bool more = next < count;
      if (more) {
        if (next == fail_at) {
          --busy;
          throw InvalidDataError("Item " + std::to_string(next) + " is broken.");
        }
        item = next;
        ++made;
      }
      --busy;
      return more;
    };
  }
  Producer::End End() {
    return [this] { ++ends; };
  }
};

// Keeps one worker of `pool` busy until released; its state outlives the
// test, since the task may still read it after a failing test returns.
class BusyWorker {
 public:
  explicit BusyWorker(WorkerPool& pool) : state_(std::make_shared<State>()) {
    pool.Post([s = state_] {
      s->started = true;
      while (!s->release.load()) std::this_thread::sleep_for(1ms);
    });
    EXPECT_TRUE(testing::AwaitCondition([this] { return state_->started.load(); }));
  }
  ~BusyWorker() { Release(); }
  void Release() { state_->release = true; }

 private:
  struct State {
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
  };
  std::shared_ptr<State> state_;
};

// Returns once every task posted to `pool` before it has started.
void RunBehindQueued(WorkerPool& pool) {
  std::latch ran(1);
  pool.Post([&] { ran.count_down(); });
  ran.wait();
}

std::vector<int> TakeAll(Producer& p, WhenDry dry) {
  std::vector<int> out;
  int item = 0;
  while (p.Take(item, dry)) out.push_back(item);
  return out;
}

std::vector<int> Range(int n) {
  std::vector<int> v(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
  return v;
}

TEST(BackgroundProducerConcurrentTest, ItemsArriveInOrderAndAFailureFollowsTheItemsBeforeIt) {
  struct Case {
    const char* name;
    int count;
    int fail_at;
    WhenDry dry;
    size_t workers;
  };
  const Case cases[] = {
      {"empty", 0, -1, WhenDry::kMakeOne, 2},
      {"one", 1, -1, WhenDry::kAwaitPostedTask, 2},
      {"many, consumer may make", 1000, -1, WhenDry::kMakeOne, 2},
      {"many, consumer awaits the task", 1000, -1, WhenDry::kAwaitPostedTask, 2},
      {"many, one worker", 1000, -1, WhenDry::kAwaitPostedTask, 1},
      {"failure first", 10, 0, WhenDry::kMakeOne, 2},
      {"failure late", 500, 333, WhenDry::kAwaitPostedTask, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkerPool pool(c.workers);
    Counter counter{c.count, c.fail_at};
    Producer p(pool, 4, counter.Make(), counter.End());
    p.Start();
    const int good = c.fail_at >= 0 ? c.fail_at : c.count;
    EXPECT_EQ(TakeAll(p, c.dry), Range(good));
    int item = 0;
    EXPECT_FALSE(p.Take(item, c.dry));  // the end stays the end
    EXPECT_EQ(counter.ends.load(), 1);
    EXPECT_EQ(counter.most_busy.load(), 1);
    if (c.fail_at >= 0) {
      ASSERT_NE(p.Failure(), nullptr);
      try {
        std::rethrow_exception(p.TakeFailure());
      } catch (const InvalidDataError& e) {
        EXPECT_EQ(std::string(e.what()), "Item " + std::to_string(c.fail_at) + " is broken.");
      }
    } else {
      EXPECT_EQ(p.Failure(), nullptr);
    }
    p.Stop();
    p.Clear();
  }
}

// Never more than the queue's four items ahead of the consumer; a parked
// producer ends its task, so the only worker can run other work meanwhile.
TEST(BackgroundProducerConcurrentTest, AFullQueueParksTheProducerAndFreesTheWorker) {
  WorkerPool pool(1);
  Counter counter{100};
  Producer p(pool, 4, counter.Make());
  p.Start();
  ASSERT_TRUE(testing::AwaitCondition([&] { return p.Queued() == 4; }));
  RunBehindQueued(pool);
  EXPECT_EQ(counter.made.load(), 4);
  int item = 0;
  for (int taken = 0; taken < 100; ++taken) {
    ASSERT_TRUE(p.Take(item, WhenDry::kAwaitPostedTask));
    EXPECT_EQ(item, taken);
    EXPECT_LE(counter.made.load(), taken + 1 + 4);
  }
  EXPECT_FALSE(p.Take(item, WhenDry::kAwaitPostedTask));
}

// A consumer on the pool's only worker: the producer's task is queued behind
// it, so both policies make the items on the consumer's thread.
TEST(BackgroundProducerConcurrentTest, AConsumerOnTheOnlyWorkerCompletes) {
  for (WhenDry dry : {WhenDry::kMakeOne, WhenDry::kAwaitPostedTask}) {
    WorkerPool pool(1);
    Counter counter{300};
    std::vector<int> got;
    std::latch done(1);
    pool.Post([&] {
      Producer p(pool, 4, counter.Make());
      p.Start();
      got = TakeAll(p, dry);
      done.count_down();
    });
    done.wait();
    EXPECT_EQ(got, Range(300));
  }
}

// Stop cancels a make that waits on its token, returns once it has ended,
// and nothing is made after it; a cancellation is not a failure.
TEST(BackgroundProducerConcurrentTest, StopCancelsAndJoinsTheRunningProducer) {
  WorkerPool pool(2);
  std::atomic<bool> inside{false};
  std::atomic<int> calls{0};
  auto p = std::make_unique<Producer>(
      pool, 4,
      [&](int& item, const CancellationToken& token) {
        ++calls;
        inside = true;
        while (!token.IsCancellationRequested()) std::this_thread::sleep_for(1ms);
        inside = false;
        token.ThrowIfCancellationRequested();
        item = 1;
        return true;
      });
  p->Start();
  ASSERT_TRUE(testing::AwaitCondition([&] { return inside.load(); }));
  p->Stop();
  EXPECT_FALSE(inside.load());
  EXPECT_EQ(p->Failure(), nullptr);
  p->Start();
  int item = 0;
  EXPECT_FALSE(p->Take(item, WhenDry::kMakeOne));
  p->Clear();
  p.reset();
  EXPECT_EQ(calls.load(), 1);
}

// A consumer inside a gate's run whose producer, on a worker, waits on that
// very run: taking ends the producer's wait, and the production ends with
// that failure after the items made before it; a Stop there returns too.
// Each case would otherwise wait for ever, so a watchdog ends the program.
TEST(BackgroundProducerConcurrentTest, AConsumerInsideARunEndsAProducerWaitingOnIt) {
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "Stop" : "Take");
    std::optional<testing::Watchdog> watchdog(std::in_place, "the consumer inside the run");
    WorkerPool pool(2);
    OnceGate gate("The source cache's read of a block");
    int block = 0;
    std::atomic<bool> needs_the_run{false};
    std::atomic<int> made{0};
    std::thread::id producer_thread;
    Producer p(pool, 4, [&](int& item, const CancellationToken&) {
      const int n = made++;
      if (n == 2) {
        producer_thread = std::this_thread::get_id();
        needs_the_run = true;
        gate.Run(block, [](int& b) { b = -1; }, [](int&) {});
      }
      item = n;
      return n < 100;
    });
    std::exception_ptr failure;
    std::vector<int> got;
    gate.Run(
        block,
        [&](int& b) {
          p.Start();
          // The items before the one that needs the run are the worker's too.
          EXPECT_TRUE(testing::AwaitCondition([&] { return needs_the_run.load(); }));
          if (stop) {
            p.Stop();
          } else {
            got = TakeAll(p, WhenDry::kAwaitPostedTask);
          }
          failure = p.TakeFailure();
          b = 1;
        },
        [](int&) {});
    watchdog.reset();
    EXPECT_NE(producer_thread, std::this_thread::get_id());
    if (!stop) {
      EXPECT_EQ(got, Range(2));
    }
    ASSERT_NE(failure, nullptr);
    try {
      std::rethrow_exception(failure);
    } catch (const InvalidOperationError& e) {
      const std::string start = "The source cache's read of a block is under way on another thread";
      EXPECT_EQ(e.Message().substr(0, start.size()), start);
    } catch (...) {
      ADD_FAILURE() << "another failure";
    }
    EXPECT_EQ(block, 1);
    EXPECT_EQ(made.load(), 3);
    p.Stop();
    p.Clear();
  }
}

// A producer task still queued when its producer is destroyed finds the
// work closed and returns without calling into it.
TEST(BackgroundProducerConcurrentTest, ATaskStartingAfterDestructionTouchesNothing) {
  WorkerPool pool(1);
  BusyWorker busy(pool);
  std::atomic<int> calls{0};
  {
    Producer p(pool, 4, [&](int&, const CancellationToken&) {
      ++calls;
      return false;
    });
    p.Start();  // queued behind the busy task
  }
  busy.Release();
  RunBehindQueued(pool);
  EXPECT_EQ(calls.load(), 0);
}

TEST(BackgroundProducerConcurrentTest, AForkedChildProducesOnAFreshPool) {
#if defined(TABULO_TESTS_EMULATED)
  GTEST_SKIP() << "threads in a forked child are not emulated";
#endif
  // A producer parked in the parent at the fork, and a busy worker of the
  // shared pool, which the child uses.
  BusyWorker busy(WorkerPool::Shared());
  WorkerPool parking(1);
  Counter parent{50};
  Producer parked(parking, 4, parent.Make());
  parked.Start();
  // Fork only while no parent thread can be inside the allocator: one that
  // is at the fork leaves the sanitizer allocator's lock held in the child,
  // whose first worker then never starts (glibc's malloc guards its own
  // locks across a fork). The producer has filled its queue, and the only
  // worker of its pool, which has ended the producer's task, polls in a task
  // queued behind it; the busy worker polls too.
  ASSERT_TRUE(testing::AwaitCondition([&] { return parked.Queued() == 4; }));
  testing::HeldThread parked_worker;
  parking.Post([&] { parked_worker.Hold(); });
  parked_worker.WaitHeld();
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(30);
    Counter child{1000};
    Producer p(WorkerPool::Shared(), 4, child.Make());
    p.Start();
    const bool ok = TakeAll(p, WhenDry::kAwaitPostedTask) == Range(1000);
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  busy.Release();
  parked_worker.Release();
  ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(TakeAll(parked, WhenDry::kAwaitPostedTask), Range(50));
}

// A child forked while the parent's producer is inside `make`, holding the
// claim, with an item queued: the child takes nothing, waits for nothing and
// destroys nothing of it.
TEST(BackgroundProducerConcurrentTest, AForkedChildNeverWaitsOnItsParentsProducer) {
#if defined(TABULO_TESTS_EMULATED)
  GTEST_SKIP() << "fork of a threaded process is not emulated";
#endif
  WorkerPool pool(1);
  testing::HeldThread worker;
  int next = 0;
  auto producer = std::make_unique<Producer>(pool, 4, [&](int& item, const CancellationToken&) {
    if (next == 1) worker.Hold();
    item = next++;
    return next <= 3;
  });
  producer->Start();
  worker.WaitHeld();
  const std::string inherited = "The background producer belongs to process " + std::to_string(getpid()) +
                                ", which started it; a forked child (process ";
  const int child = testing::InForkedChild([&] {
    int item = -1;
    for (int i = 0; i < 2; ++i) {
      try {
        (i == 0 ? producer->TryTake(item) : producer->Take(item, WhenDry::kMakeOne));
        return 1;
      } catch (const InvalidOperationError& e) {
        const std::string want = inherited + std::to_string(getpid()) +
                                 ") cannot take its items. Start the work again in the child.";
        if (e.Message() != want) return 2;
      }
    }
    producer->Start();
    producer->Cancel();
    producer->Stop();
    producer->Clear();
    if (producer->Queued() != 0 || producer->Failure() != nullptr) return 3;
    producer.reset();
    return 0;
  });
  EXPECT_EQ(child, 0);
  worker.Release();
  EXPECT_FALSE(producer->Inherited());
  EXPECT_EQ(TakeAll(*producer, WhenDry::kAwaitPostedTask), (std::vector<int>{0, 1, 2}));
  producer.reset();
}

// ---- ClaimedTask ----

// ---- ClaimedTask ----

TEST(ClaimedTaskConcurrentTest, RequestsWhileHeldCostOneMoreRoundAndCloseEndsThem) {
  WorkerPool pool(2);
  std::atomic<int> rounds{0};
  auto task = std::make_shared<ClaimedTask>(pool, [&] {
    ++rounds;
    return false;
  });
  ASSERT_TRUE(task->TryClaim());
  EXPECT_FALSE(task->TryClaim());
  for (int i = 0; i < 10; ++i) task->Schedule();  // all fold into one request
  EXPECT_TRUE(task->ReleaseOrContinue());
  EXPECT_FALSE(task->ReleaseOrContinue());
  EXPECT_EQ(rounds.load(), 0);  // the holder ran them; no task was posted

  task->Schedule();
  ASSERT_TRUE(testing::AwaitCondition([&] { return rounds.load() > 0; }));
  EXPECT_EQ(rounds.load(), 1);

  // A finished round ends the work: no continuation, no more posts.
  ASSERT_TRUE(task->WaitAndClaim());
  task->Schedule();
  EXPECT_FALSE(task->ReleaseOrContinue(true));
  task->Schedule();
  EXPECT_FALSE(task->TryClaim());
  EXPECT_TRUE(task->WaitAndClaim());  // a final drain still may
  task->Release();

  task->Close();
  EXPECT_FALSE(task->WaitAndClaim());
  EXPECT_FALSE(task->TryClaim());
  RunBehindQueued(pool);
  EXPECT_EQ(rounds.load(), 1);
}

TEST(ClaimedTaskConcurrentTest, TryClaimUnlessPostedLeavesTheWorkToAPostedTask) {
  WorkerPool pool(1);
  BusyWorker busy(pool);
  std::atomic<int> rounds{0};
  auto task = std::make_shared<ClaimedTask>(pool, [&] {
    ++rounds;
    return true;
  });
  task->Schedule();  // queued behind the busy task
  EXPECT_FALSE(task->TryClaim(true));
  ASSERT_TRUE(task->TryClaim());
  task->Release();
  busy.Release();
  ASSERT_TRUE(testing::AwaitCondition([&] { return rounds.load() > 0; }));
  EXPECT_EQ(rounds.load(), 1);
  task->Close();
}

// A claim held by a parent thread mid-round at the fork, and one whose task
// was posted and never started: in the child neither is claimed, posted or
// waited for.
TEST(ClaimedTaskConcurrentTest, AForkedChildNeverClaimsOrWaitsForItsParentsClaim) {
#if defined(TABULO_TESTS_EMULATED)
  GTEST_SKIP() << "fork of a threaded process is not emulated";
#endif
  WorkerPool pool(1);
  testing::HeldThread worker;
  auto held = std::make_shared<ClaimedTask>(pool, [&] {
    worker.Hold();
    return true;
  });
  std::atomic<int> rounds{0};
  auto posted = std::make_shared<ClaimedTask>(pool, [&] {
    ++rounds;
    return true;
  });
  held->Schedule();
  worker.WaitHeld();
  posted->Schedule();  // queued behind the round that holds the worker
  const int child = testing::InForkedChild([&] {
    for (ClaimedTask* task : {held.get(), posted.get()}) {
      if (!task->Inherited()) return 1;
      task->Schedule();
      if (task->TryClaim() || task->TryClaim(true) || task->WaitAndClaim()) return 2;
      if (task->ReleaseOrContinue()) return 3;
      task->Release();
      task->Close();
    }
    return rounds.load() == 0 ? 0 : 4;
  });
  EXPECT_EQ(child, 0);
  EXPECT_FALSE(held->Inherited());
  worker.Release();
  held->Close();
  RunBehindQueued(pool);
  EXPECT_EQ(rounds.load(), 1);
  posted->Close();
}

}  // namespace
}  // namespace tabulo
