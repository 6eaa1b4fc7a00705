// Rings of waits across threads, through gates and a producer's claim: the
// wait that would close a ring fails at once and every other wait of it
// completes; a chain that closes no ring is waited for to its end. Each
// case lets its threads wait one after another, each only once the one
// before shows its wait recorded, so the wait that closes the ring is the
// one the case names.
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "core/io/errors.h"
#include "core/io/once_gate.h"
#include "core/io/wait_ring.h"
#include "core/parallel/background_producer.h"
#include "core/parallel/claimed_task.h"
#include "core/parallel/worker_pool.h"
#include "tests/core/parallel/handshake.h"

namespace tabulo {
namespace {

using Slot = std::atomic<const OnceGate::WaitSlot*>;

using testing::AwaitCondition;
using testing::Watchdog;

// Set once by one thread, waited for by another.
class Signal {
 public:
  void Set() { notification_.Notify(); }
  void Wait() const { EXPECT_TRUE(notification_.WaitForNotification()) << "a handshake timed out"; }

 private:
  testing::Notification notification_;
};

// Returns once the thread that published `slot` has a wait recorded.
void AwaitRecorded(const Slot& slot) {
  EXPECT_TRUE(AwaitCondition([&] {
    const OnceGate::WaitSlot* thread = slot.load();
    return thread != nullptr && WaitRecord::RecordedForTesting(*thread);
  }));
}

std::string MessageOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const InvalidOperationError& e) {
    return e.Message();
  }
  return {};
}

// Thread i runs gate i and, inside that run, waits on gate i + 1; the last
// waits on gate 0, closing the ring, or on a gate whose runner goes on by
// itself once every other thread waits.
TEST(WaitRingConcurrentTest, TheWaitClosingARingOfGatesFailsAndTheOthersComplete) {
  struct Case {
    const char* name;
    int threads;
    bool closes;
  };
  const Case cases[] = {
      {"a ring of two", 2, true},
      {"a ring of three", 3, true},
      {"a ring of five", 5, true},
      {"a chain of one", 1, false},
      {"a chain of four", 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Watchdog watchdog(c.name);
    const auto n = static_cast<size_t>(c.threads);
    std::vector<std::string> works;
    for (size_t i = 0; i < n; ++i) works.push_back("Gate " + std::to_string(i));
    std::vector<std::unique_ptr<OnceGate>> gates;
    for (size_t i = 0; i < n; ++i) gates.push_back(std::make_unique<OnceGate>(works[i].c_str()));
    OnceGate tail("The tail");
    std::vector<int> values(n + 1, 0);
    std::vector<Slot> slots(n);
    std::vector<Signal> in_run(n + 1);
    std::vector<Signal> go(n + 1);
    std::vector<std::string> messages(n);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < n; ++i) {
      threads.emplace_back([&, i] {
        gates[i]->Run(
            values[i],
            [&](int& v) {
              slots[i] = &OnceGate::ThisThreadWaitSlot();
              in_run[i].Set();
              go[i].Wait();
              OnceGate& next = i + 1 < n ? *gates[i + 1] : c.closes ? *gates[0] : tail;
              int& next_value = i + 1 < n ? values[i + 1] : c.closes ? values[0] : values[n];
              messages[i] = MessageOf([&] { next.Run(next_value, [](int& x) { x = -1; }, [](int&) {}); });
              v = static_cast<int>(i) + 1;
            },
            [](int&) {});
      });
    }
    std::thread tail_runner;
    if (!c.closes) {
      tail_runner = std::thread([&] {
        tail.Run(
            values[n],
            [&](int& v) {
              in_run[n].Set();
              go[n].Wait();
              v = 100;
            },
            [](int&) {});
      });
      in_run[n].Wait();
    }
    for (size_t i = 0; i < n; ++i) in_run[i].Wait();
    for (size_t i = 0; i < n; ++i) {
      go[i].Set();
      if (i + 1 < n || !c.closes) AwaitRecorded(slots[i]);
    }
    if (!c.closes) {
      go[n].Set();
      tail_runner.join();
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < n; ++i) {
      SCOPED_TRACE(works[i]);
      if (c.closes && i + 1 == n) {
        EXPECT_EQ(messages[i], WaitRecord::RingMessage("Gate 0"));
      } else {
        EXPECT_EQ(messages[i], "");
      }
      EXPECT_TRUE(gates[i]->IsDone());
      EXPECT_EQ(values[i], static_cast<int>(i) + 1);
    }
  }
}

// A consumer C inside its run of gate g reads a producer whose worker W
// waits on gate h, which thread T runs; inside that run T waits on g. The
// last of C and T to wait closes the ring: T's gate wait fails with g's
// name, C's read with the production's; a stop, which cannot fail, ends
// T's wait instead.
TEST(WaitRingConcurrentTest, ARingThroughAProducerFailsTheWaitClosingIt) {
  enum class Last { kConsumerTakes, kGateWaiter, kConsumerStops };
  struct Case {
    const char* name;
    Last last;
  };
  const Case cases[] = {
      {"the consumer's take closes it", Last::kConsumerTakes},
      {"the gate wait closes it", Last::kGateWaiter},
      {"the consumer stops the producer", Last::kConsumerStops},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Watchdog watchdog(c.name);
    WorkerPool pool(2);
    OnceGate g("The load of g");
    OnceGate h("The load of h");
    int g_value = 0;
    int h_value = 0;
    Slot consumer_slot{nullptr};
    Slot producer_slot{nullptr};
    Slot waiter_slot{nullptr};
    Signal in_g, in_h, go_consumer, go_take, go_waiter;
    std::atomic<int> made{0};
    BackgroundProducer<int> producer(
        pool, 4,
        [&](int& item, const CancellationToken&) {
          const int n = made++;
          if (n == 0) {
            producer_slot = &OnceGate::ThisThreadWaitSlot();
            h.Run(h_value, [](int& x) { x = -1; }, [](int&) {});
          }
          item = n;
          return n < 5;
        },
        {}, "The test production");
    std::string waiter_message;
    std::thread waiter([&] {
      h.Run(
          h_value,
          [&](int& v) {
            waiter_slot = &OnceGate::ThisThreadWaitSlot();
            in_h.Set();
            go_waiter.Wait();
            waiter_message = MessageOf([&] { g.Run(g_value, [](int& x) { x = -2; }, [](int&) {}); });
            v = 2;
          },
          [](int&) {});
    });
    std::string consumer_message;
    std::vector<int> got;
    std::thread consumer([&] {
      g.Run(
          g_value,
          [&](int& v) {
            consumer_slot = &OnceGate::ThisThreadWaitSlot();
            in_g.Set();
            go_consumer.Wait();
            producer.Start();
            go_take.Wait();
            if (c.last == Last::kConsumerStops) {
              producer.Stop();
            } else {
              consumer_message = MessageOf([&] {
                int item = 0;
                while (producer.Take(item, BackgroundProducer<int>::WhenDry::kAwaitPostedTask)) {
                  got.push_back(item);
                }
              });
            }
            v = 1;
          },
          [](int&) {});
    });
    in_h.Wait();
    in_g.Wait();
    go_consumer.Set();
    AwaitRecorded(producer_slot);
    if (c.last == Last::kGateWaiter) {
      go_take.Set();
      AwaitRecorded(consumer_slot);
      go_waiter.Set();
    } else {
      go_waiter.Set();
      AwaitRecorded(waiter_slot);
      go_take.Set();
    }
    consumer.join();
    waiter.join();
    producer.Stop();
    EXPECT_EQ(g_value, 1);
    EXPECT_EQ(h_value, 2);
    switch (c.last) {
      case Last::kConsumerTakes:
        EXPECT_EQ(consumer_message, WaitRecord::RingMessage("The test production"));
        EXPECT_EQ(waiter_message, "");
        EXPECT_TRUE(got.empty());
        break;
      case Last::kGateWaiter:
        EXPECT_EQ(waiter_message, WaitRecord::RingMessage("The load of g"));
        EXPECT_EQ(consumer_message, "");
        EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
        EXPECT_EQ(producer.Failure(), nullptr);
        break;
      case Last::kConsumerStops:
        EXPECT_EQ(waiter_message, WaitRecord::RingMessage("The load of g"));
        break;
    }
    producer.Clear();
  }
}


// Two rounds on two workers, each stopping the other's work (or its own)
// from inside itself: a ring of stops, none of which can fail. Inside a LeftoverScope
// such a stop returns without waiting, and what it keeps goes only once
// the round it left has ended, on that round's thread. Where the stopped
// round waits for nothing of the stopper's, the stop waits for it, scope
// or not.
TEST(WaitRingConcurrentTest, StopsInARingReturnAndLeaveTheirKeepToTheRound) {
  enum class Shape { kEachOther, kOneOther, kItself };
  struct Case {
    const char* name;
    Shape shape;
  };
  const Case cases[] = {
      {"each stops the other", Shape::kEachOther},
      {"one stops the other", Shape::kOneOther},
      // A read callback closing the cursor whose round runs it: a ring of one.
      {"each stops its own", Shape::kItself},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Watchdog watchdog(c.name);
    WorkerPool pool(2);
    struct Side {
      std::shared_ptr<ClaimedTask> task;
      Signal in_round;
      Signal go;
      Slot slot{nullptr};
      std::thread::id thread;
      std::atomic<bool> returned{false};
      Signal returning;
      std::atomic<int> stop = -1;  // 1 stopped, 0 left running, -1 not stopped
    } sides[2];
    // Freed when the scope's rounds have ended: says where and whether the
    // round it was kept for had returned by then.
    struct Kept {
      Side* round = nullptr;
      std::atomic<int>* freed_after_return = nullptr;
      std::atomic<bool>* freed_on_its_thread = nullptr;
      Kept(Side* r, std::atomic<int>* after, std::atomic<bool>* on) : round(r), freed_after_return(after), freed_on_its_thread(on) {}
      Kept(Kept&& o) noexcept : round(std::exchange(o.round, nullptr)), freed_after_return(o.freed_after_return), freed_on_its_thread(o.freed_on_its_thread) {}
      ~Kept() {
        if (round == nullptr) return;
        *freed_after_return = round->returned.load() ? 1 : 0;
        *freed_on_its_thread = std::this_thread::get_id() == round->thread;
      }
    };
    std::atomic<int> freed_after_return[2] = {-1, -1};
    std::atomic<bool> freed_on_its_thread[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
      Side& me = sides[i];
      Side& other = sides[1 - i];
      me.task = std::make_shared<ClaimedTask>(
          pool,
          [&, i] {
            me.thread = std::this_thread::get_id();
            me.slot = &OnceGate::ThisThreadWaitSlot();
            me.in_round.Set();
            other.in_round.Wait();
            if (c.shape != Shape::kOneOther || i == 0) {
              if (c.shape == Shape::kOneOther) other.go.Set();  // the other goes on to its end by itself
              Side& stopped_side = c.shape == Shape::kItself ? me : other;
              const LeftoverScope scope;
              const bool stopped = stopped_side.task->CloseOrLeave();
              me.stop = stopped ? 1 : 0;
              if (!stopped) LeftoverScope::Keep(Kept(&stopped_side, &freed_after_return[i], &freed_on_its_thread[i]));
            } else {
              me.go.Wait();
              // Shown waiting before it ends, so the stop is under way.
              AwaitRecorded(other.slot);
            }
            me.returned = true;
            me.returning.Set();
            return true;
          },
          "The test work");
    }
    sides[0].task->Schedule();
    sides[1].task->Schedule();
    for (Side& side : sides) side.returning.Wait();
    // The holders let go, and free what was kept as they do.
    for (Side& side : sides) side.task->Close();
    if (c.shape != Shape::kOneOther) {
      // A ring of two stops leaves at least one round running: the later to
      // look finds the earlier waiting, the earlier may find the ring too.
      // A round stopping itself always leaves.
      EXPECT_GE(sides[0].stop + sides[1].stop, 0);
      EXPECT_LE(sides[0].stop + sides[1].stop, c.shape == Shape::kItself ? 0 : 1);
      for (int i = 0; i < 2; ++i) {
        if (sides[i].stop != 0) continue;
        EXPECT_TRUE(AwaitCondition([&] { return freed_after_return[i].load() != -1; })) << "side " << i;
        EXPECT_EQ(freed_after_return[i].load(), 1) << "side " << i;
        EXPECT_TRUE(freed_on_its_thread[i].load()) << "side " << i;
      }
    } else {
      EXPECT_EQ(sides[0].stop.load(), 1);
      EXPECT_EQ(freed_after_return[0].load(), -1);
    }
  }
}

// A runner may end a wait and then its run before the waiter wakes: the
// waiter finds the run over and never sees the release. A later wait of
// that thread on the same gate, for another thread's run, is waited for.
TEST(WaitRingConcurrentTest, AReleaseTheWaiterNeverSawEndsNoLaterWait) {
  const Watchdog watchdog("the later wait");
  int unseen = 0;
  for (int round = 0; round < 200; ++round) {
    OnceGate gate("The load");
    int value = 0;
    Slot waiter_slot{nullptr};
    Signal in_run;
    const auto shows_waiting = [&] {
      EXPECT_TRUE(AwaitCondition([&] {
        const OnceGate::WaitSlot* slot = waiter_slot.load();
        return slot != nullptr && slot->WaitingOn() == &gate;
      }));
      return const_cast<OnceGate::WaitSlot*>(waiter_slot.load());
    };
    std::thread runner([&] {
      try {
        gate.Run(
            value,
            [&](int&) {
              in_run.Set();
              EXPECT_TRUE(OnceGate::ReleaseFromOwnRun(*shows_waiting()));
              throw OperationCancelledError();
            },
            [](int&) {});
      } catch (const OperationCancelledError&) {
      }
    });
    std::string first;
    std::string later = "not run";
    Signal in_second_run, go_second;
    std::thread second;
    std::thread waiter([&] {
      waiter_slot = &OnceGate::ThisThreadWaitSlot();
      in_run.Wait();
      try {
        // The gate is idle again when the release goes unseen; this call
        // then runs it, and leaves it idle again.
        gate.Run(value, [](int&) { throw OperationCancelledError(); }, [](int&) {});
      } catch (const InvalidOperationError& e) {
        first = e.Message();
      } catch (const OperationCancelledError&) {
      }
      runner.join();
      second = std::thread([&] {
        gate.Run(
            value,
            [&](int& v) {
              in_second_run.Set();
              go_second.Wait();
              v = 5;
            },
            [](int&) {});
      });
      in_second_run.Wait();
      later = MessageOf([&] { gate.Run(value, [](int& v) { v = -1; }, [](int&) {}); });
    });
    in_second_run.Wait();
    shows_waiting();
    go_second.Set();
    waiter.join();
    second.join();
    if (first.empty()) ++unseen;
    EXPECT_EQ(later, "");
    EXPECT_EQ(value, 5);
  }
  // How many rounds met the case depends on the scheduling; each was checked.
  RecordProperty("unseen_releases", unseen);
}

}  // namespace
}  // namespace tabulo
