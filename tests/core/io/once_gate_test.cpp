#include "core/io/once_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/io/errors.h"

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

}  // namespace
}  // namespace tabulo
