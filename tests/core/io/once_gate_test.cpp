#include "core/io/once_gate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/io/errors.h"
#include "tests/core/parallel/forked_child.h"
#include "tests/core/parallel/handshake.h"

namespace tabulo {
namespace {

struct Load {
  int runs = 0;
  int undos = 0;
  bool built = false;
};

TEST(OnceGateTest, Outcomes) {
  // Each run's initialise behaves as the letter says: 's' succeeds, 'f' fails
  // with invalid data, 'c' is cancelled. `raised` is what each call raised.
  struct Case {
    const char* name;
    const char* behaviour;  // per call of initialise
    int calls;
    const char* raised;  // per Run: '-' nothing, 'f' invalid data, 'c' cancellation
    int runs, undos;
  };
  const Case cases[] = {
      {"success runs once", "s", 3, "---", 1, 0},
      {"failure is stored and raised again", "f", 3, "fff", 1, 0},
      {"cancellation runs again", "cs", 3, "c--", 2, 1},
      {"two cancellations then failure", "ccf", 4, "ccff", 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnceGate gate;
    Load load;
    const InvalidDataError* first = nullptr;
    for (int call = 0; call < c.calls; ++call) {
      char got = '-';
      try {
        gate.Run(
            load,
            [&](Load& s) {
              char b = c.behaviour[s.runs++];
              if (b == 'f') throw InvalidDataError("The shared-string part is corrupt.");
              if (b == 'c') {
                s.built = true;  // half-built, undone by on_cancellation
                throw OperationCancelledError();
              }
              s.built = true;
            },
            [](Load& s) {
              ++s.undos;
              s.built = false;
            });
      } catch (const InvalidDataError& e) {
        got = 'f';
        if (first == nullptr) first = &e;
        EXPECT_EQ(&e, first) << "a new failure object instead of the stored one";
        EXPECT_EQ(e.Message(), "The shared-string part is corrupt.");
      } catch (const OperationCancelledError&) {
        got = 'c';
        EXPECT_FALSE(load.built);
      }
      EXPECT_EQ(got, c.raised[call]) << "call " << call;
    }
    EXPECT_EQ(load.runs, c.runs);
    EXPECT_EQ(load.undos, c.undos);
    EXPECT_EQ(gate.IsDone(), c.behaviour[c.runs - 1] == 's');
  }
}

// A run that calls back into the host can meet its own gate (a read callback
// inside a block load reading another cursor that needs the block): the
// inner call fails at once instead of waiting for ever, and the run goes on.
TEST(OnceGateTest, ARunThatReachesItsOwnGateFailsTheInnerCallOnly) {
  OnceGate gate("The shared-string load");
  OnceGate other("The source cache's read of a block");
  Load load;
  std::string inner_failure;
  bool other_ran = false;
  gate.Run(
      load,
      [&](Load& s) {
        ++s.runs;
        // Another gate run inside is fine, and this gate is still seen from there.
        other.Run(
            load,
            [&](Load&) {
              other_ran = true;
              try {
                gate.Run(load, [](Load& l) { ++l.runs; }, [](Load&) {});
              } catch (const InvalidOperationError& e) {
                inner_failure = e.Message();
              }
            },
            [](Load&) {});
        s.built = true;
      },
      [](Load&) {});
  EXPECT_TRUE(other_ran);
  EXPECT_EQ(inner_failure,
            "The shared-string load is under way on this thread and called back into the library, which needs "
            "it; the callback cannot wait for its own load. A row cursor, typed reader or Arrow stream that made "
            "this read has ended: open a new one after the callback returns.");
  EXPECT_EQ(load.runs, 1);
  EXPECT_TRUE(gate.IsDone());
  EXPECT_TRUE(other.IsDone());
  // Once done, a call from anywhere returns at once.
  gate.Run(load, [](Load& l) { ++l.runs; }, [](Load&) {});
  EXPECT_EQ(load.runs, 1);
}

TEST(OnceGateTest, ConcurrentCallersWaitAndShareTheResult) {
  constexpr int kThreads = 8;
  for (bool fail : {false, true}) {
    for (int round = 0; round < 20; ++round) {
      OnceGate gate;
      std::atomic<int> runs{0};
      int table = 0;  // written by initialise, read by every caller afterwards
      std::atomic<int> go{0};
      std::vector<const void*> failures(kThreads, nullptr);
      std::vector<int> seen(kThreads, -1);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          go.fetch_add(1);
          while (go.load() < kThreads) std::this_thread::yield();
          try {
            gate.Run(
                table,
                [&](int& s) {
                  runs.fetch_add(1);
                  std::this_thread::yield();
                  if (fail) throw InvalidDataError("The shared-string part is corrupt.");
                  s = 42;
                },
                [](int&) {});
            seen[t] = table;
          } catch (const InvalidDataError& e) {
            failures[t] = &e;
          }
        });
      }
      for (auto& th : threads) th.join();
      EXPECT_EQ(runs.load(), 1);
      for (int t = 0; t < kThreads; ++t) {
        if (fail) {
          EXPECT_NE(failures[t], nullptr);
          EXPECT_EQ(failures[t], failures[0]);  // the same stored object for everyone
        } else {
          EXPECT_EQ(seen[t], 42);
        }
      }
    }
  }
}

// A thread waiting on a run shows the gate in its wait slot; the runner,
// and only the runner, can end that wait, which then fails with a message
// saying why. Other waiters go on waiting and share the run's result.
TEST(OnceGateConcurrentTest, ItsRunnerEndsTheWaitOfOneThreadOnly) {
  const testing::Watchdog watchdog("a runner ending one wait of two");
  OnceGate gate("The shared-string load");
  OnceGate other;
  int table = 0;
  std::atomic<OnceGate::WaitSlot*> released_slot{nullptr};
  std::atomic<OnceGate::WaitSlot*> waiting_slot{nullptr};
  std::string released_message;
  std::atomic<bool> waiter_returned{false};
  int waiter_saw = -1;
  std::thread released;
  std::thread waiter;
  const auto shows = [&](const std::atomic<OnceGate::WaitSlot*>& slot) {
    for (;;) {
      OnceGate::WaitSlot* s = slot.load();
      if (s != nullptr && s->WaitingOn() == &gate) return s;
      std::this_thread::yield();
    }
  };
  gate.Run(
      table,
      [&](int& t) {
        released = std::thread([&] {
          released_slot = &OnceGate::ThisThreadWaitSlot();
          try {
            gate.Run(table, [](int& x) { x = -1; }, [](int&) {});
          } catch (const InvalidOperationError& e) {
            released_message = e.Message();
          }
        });
        waiter = std::thread([&] {
          waiting_slot = &OnceGate::ThisThreadWaitSlot();
          gate.Run(table, [](int& x) { x = -2; }, [](int&) {});
          waiter_saw = table;
          waiter_returned = true;
        });
        OnceGate::WaitSlot& r = *shows(released_slot);
        OnceGate::WaitSlot& w = *shows(waiting_slot);
        // Nothing to end for a thread that does not run the gate, nor for
        // a slot that waits on nothing.
        bool ended_elsewhere = true;
        std::thread([&] { ended_elsewhere = OnceGate::ReleaseFromOwnRun(r); }).join();
        EXPECT_FALSE(ended_elsewhere);
        EXPECT_FALSE(OnceGate::ReleaseFromOwnRun(OnceGate::ThisThreadWaitSlot()));
        // The runner ends it, also from inside another run nested in its own.
        other.Run(
            table, [&](int&) { EXPECT_TRUE(OnceGate::ReleaseFromOwnRun(r)); }, [](int&) {});
        released.join();
        // The other waiter was not told to give up. Woken with the first, it
        // may be between two looks at the gate; it waits on it again.
        EXPECT_FALSE(w.Released());
        EXPECT_TRUE(testing::AwaitCondition([&] { return w.WaitingOn() == &gate; }));
        EXPECT_FALSE(waiter_returned.load());
        t = 7;
      },
      [](int&) {});
  waiter.join();
  EXPECT_EQ(released_message,
            "The shared-string load is under way on another thread that is waiting for this thread's work, so "
            "this thread cannot wait for it: a read callback called back into the library. A row cursor, typed "
            "reader or Arrow stream that made this read has ended: open a new one after the callback returns.");
  EXPECT_EQ(waiter_saw, 7);
  EXPECT_TRUE(gate.IsDone());
  // The released thread's next call finds the work done.
  std::thread([&] { gate.Run(table, [](int& x) { x = -3; }, [](int&) {}); }).join();
  EXPECT_EQ(table, 7);
}

// The thread a test holds inside OnceGate's wait, between its read of the
// state word and its sleep on it: it says so, then waits to be let go.
struct SleepWindow {
  static inline std::atomic<std::thread::id> held{};
  static inline testing::Notification* entered = nullptr;
  static inline testing::Notification* let_go = nullptr;
  static void Hook(const OnceGate&) {
    if (std::this_thread::get_id() != held.load()) return;
    held.store(std::thread::id());  // once
    entered->Notify();
    EXPECT_TRUE(let_go->WaitForNotification()) << "the window was never let go";
  }
};

// Releases that fall between a waiter's read of the state word and its
// sleep, however many, still wake it: two waiters of a running gate are
// released while one of them is held in that window, so the word has
// changed twice since it was read. Each released waiter leaves with the
// ring's failure; a waiter not released waits on and shares the result.
TEST(OnceGateConcurrentTest, EveryReleasedWaiterLeavesWhateverChangedTheWordBeforeItSlept) {
  const testing::Watchdog watchdog("released waiters of one running gate");
  OnceGate gate("The shared-string load");
  int table = 0;
  testing::Notification entered;
  testing::Notification let_go;
  SleepWindow::entered = &entered;
  SleepWindow::let_go = &let_go;
  OnceGate::SetBeforeSleepForTesting(&SleepWindow::Hook);
  constexpr int kWaiters = 3;  // the first two are released, the third is not
  std::atomic<OnceGate::WaitSlot*> slots[kWaiters] = {};
  std::string messages[kWaiters];
  int saw[kWaiters] = {-1, -1, -1};
  testing::Notification left[kWaiters];
  std::vector<std::thread> waiters;
  gate.Run(
      table,
      [&](int& t) {
        for (int i = 0; i < kWaiters; ++i) {
          waiters.emplace_back([&, i] {
            if (i == 0) SleepWindow::held = std::this_thread::get_id();
            slots[i] = &OnceGate::ThisThreadWaitSlot();
            try {
              gate.Run(table, [](int& x) { x = -1; }, [](int&) {});
              saw[i] = table;
            } catch (const InvalidOperationError& e) {
              messages[i] = e.Message();
            }
            left[i].Notify();
          });
        }
        const auto shows_wait = [&](int i) {
          return testing::AwaitCondition([&] {
            OnceGate::WaitSlot* slot = slots[i].load();
            return slot != nullptr && slot->WaitingOn() == &gate;
          });
        };
        ASSERT_TRUE(entered.WaitForNotification());
        for (int i = 0; i < kWaiters; ++i) ASSERT_TRUE(shows_wait(i)) << "waiter " << i;
        EXPECT_TRUE(OnceGate::ReleaseFromOwnRun(*slots[0].load()));
        // Woken by the first release, the second waiter may be between two
        // looks at the gate; its next wait is the one released then.
        EXPECT_TRUE(testing::AwaitCondition([&] { return OnceGate::ReleaseFromOwnRun(*slots[1].load()); }));
        // Told already: no third change of the word.
        EXPECT_TRUE(OnceGate::ReleaseFromOwnRun(*slots[0].load()));
        let_go.Notify();
        EXPECT_TRUE(left[0].WaitForNotification()) << "the waiter released inside its window slept on";
        EXPECT_TRUE(left[1].WaitForNotification()) << "the other released waiter slept on";
        EXPECT_FALSE(left[2].HasBeenNotified());
        t = 7;
      },
      [](int&) {});
  for (std::thread& w : waiters) w.join();
  OnceGate::SetBeforeSleepForTesting(nullptr);
  const std::string ring =
      "The shared-string load is under way on another thread that is waiting for this thread's work, so this "
      "thread cannot wait for it: a read callback called back into the library. A row cursor, typed reader or "
      "Arrow stream that made this read has ended: open a new one after the callback returns.";
  EXPECT_EQ(messages[0], ring);
  EXPECT_EQ(messages[1], ring);
  EXPECT_EQ(messages[2], "");
  EXPECT_EQ(saw[2], 7);
  // Nothing of the releases is left to fail a later wait on the gate.
  std::thread([&] { gate.Run(table, [](int& x) { x = -3; }, [](int&) {}); }).join();
  EXPECT_EQ(table, 7);
}

std::string InheritedMessage(pid_t runner) {
  return "The shared-string load belongs to process " + std::to_string(runner) +
         ", which started it; a forked child (process " + std::to_string(getpid()) +
         ") cannot wait for it. Open the workbook again in the child.";
}

// In a forked child: 0 when each of two Runs fails with the message naming
// `runner` and never calls initialise, and the gate is not done.
int ChildFailsTwice(OnceGate& gate, pid_t runner) {
  int runs = 0;
  for (int i = 0; i < 2; ++i) {
    try {
      gate.Run(runs, [](int& r) { ++r; }, [](int&) {});
      return 1;
    } catch (const InvalidOperationError& e) {
      if (e.Message() != InheritedMessage(runner)) return 2;
    }
  }
  if (runs != 0) return 3;
  return gate.IsDone() || !gate.RunByAncestor() ? 4 : 0;
}

// A run held on a parent thread at the fork never ends in the child: there
// Run fails at once, every time, naming the process whose run it is, also
// in a grandchild forked while the child's own thread runs it. The parent's
// run goes on to the end as if nothing had happened.
TEST(OnceGateConcurrentTest, AForkedChildNeverWaitsForARunOfItsParent) {
#if defined(TABULO_TESTS_EMULATED)
  GTEST_SKIP() << "fork of a threaded process is not emulated";
#endif
  OnceGate gate("The shared-string load");
  testing::HeldThread runner;
  int table = 0;
  std::thread parent_run([&] { gate.Run(table, [&](int& t) { runner.Hold(); t = 42; }, [](int&) {}); });
  runner.WaitHeld();
  const pid_t parent = getpid();
  EXPECT_EQ(testing::InForkedChild([&] { return ChildFailsTwice(gate, parent); }), 0);

  OnceGate fresh("The shared-string load");  // idle at the fork: the child's own run
  EXPECT_EQ(testing::InForkedChild([&] {
              testing::HeldThread child_runner;
              int t = 0;
              std::thread child_run([&] { fresh.Run(t, [&](int& v) { child_runner.Hold(); v = 7; }, [](int&) {}); });
              child_runner.WaitHeld();
              const pid_t child = getpid();
              const int grandchild = testing::InForkedChild([&] { return ChildFailsTwice(fresh, child); });
              child_runner.Release();
              child_run.join();
              if (grandchild != 0) return 10 + grandchild;
              return fresh.IsDone() && t == 7 && !fresh.RunByAncestor() ? 0 : 20;
            }),
            0);

  EXPECT_FALSE(gate.RunByAncestor());
  runner.Release();
  parent_run.join();
  EXPECT_TRUE(gate.IsDone());
  EXPECT_EQ(table, 42);
}

// What a gate was before the fork it stays in the child: done (initialise is
// not called again), failed (the same stored failure), idle or cancelled
// (the child runs initialise itself).
TEST(OnceGateConcurrentTest, AForkedChildKeepsWhatWasSettledBeforeTheFork) {
#if defined(TABULO_TESTS_EMULATED)
  GTEST_SKIP() << "fork of a threaded process is not emulated";
#endif
  struct Case {
    const char* name;
    char before;  // 's' succeeded, 'f' failed, 'c' cancelled, '-' never run
    char in_child;  // what the child's Run sees: '-' nothing raised, 'f' the stored failure
    int child_runs;
  };
  const Case cases[] = {
      {"done", 's', '-', 0},
      {"failed", 'f', 'f', 0},
      {"cancelled", 'c', '-', 1},
      {"never run", '-', '-', 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnceGate gate("The shared-string load");
    int runs = 0;
    const InvalidDataError* stored = nullptr;
    if (c.before != '-') {
      try {
        gate.Run(runs, [&](int&) {
          if (c.before == 'f') throw InvalidDataError("The shared-string part is corrupt.");
          if (c.before == 'c') throw OperationCancelledError();
        }, [](int&) {});
      } catch (const InvalidDataError& e) {
        stored = &e;
      } catch (const OperationCancelledError&) {
      }
    }
    EXPECT_EQ(testing::InForkedChild([&] {
                int child_runs = 0;
                char seen = '-';
                try {
                  gate.Run(child_runs, [](int& r) { ++r; }, [](int&) {});
                } catch (const InvalidDataError& e) {
                  seen = &e == stored ? 'f' : 'x';
                }
                if (seen != c.in_child) return 1;
                if (child_runs != c.child_runs) return 2;
                return gate.IsDone() == (c.in_child == '-') ? 0 : 3;
              }),
              0);
  }
}

}  // namespace
}  // namespace tabulo
