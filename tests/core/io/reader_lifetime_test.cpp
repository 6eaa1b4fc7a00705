/*
 * Checks when a ReaderLifetime runs its close action: once, after Close has been called and the
 * last reference has gone back. Counted builds a lifetime whose action only raises a counter, and
 * the tests compare that counter with what their calls should have caused. Step strings first walk
 * through orderings of AddRef, Release and Close on one thread. The Reference handle is then
 * tested for giving its count back once, and finally threads race the same calls.
 */
#include "core/io/reader_lifetime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/io/errors.h"

namespace tabulo {
namespace {

struct Counted {
  std::atomic<int> closes{0};
  std::shared_ptr<ReaderLifetime> Make() {
    // The action captures `this`, so the Counted must outlive the lifetime; the tests declare it
    // first for that reason.
    return std::make_shared<ReaderLifetime>([this] { closes.fetch_add(1); });
  }
};

TEST(ReaderLifetimeTest, Sequences) {
  // Each step: 'a' AddRef (expect success), 'x' AddRef (expect disposed), 'r' Release, 'c' Close.
  struct Case {
    const char* name;
    const char* steps;
    int closes;
  };
  // The count starts at 1 for the owner, and the first Close gives that one back. For "acxr" it
  // goes 1, 2, 1, then AddRef throws, and the Release reaches 0 and closes.
  const Case cases[] = {
      {"workbook alone", "c", 1},
      {"two disposes close once", "cc", 1},
      {"enumerator outlives the workbook", "acxr", 1},
      {"enumerator released first", "arc", 1},
      {"after everything let go", "arcx", 1},
      {"two enumerators", "aacrxr", 1},
      {"still open", "aar", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counted counted;
    auto lifetime = counted.Make();
    for (const char* s = c.steps; *s != 0; ++s) {
      switch (*s) {
        case 'a': lifetime->AddRef("XlsxWorkbook"); break;
        case 'x':
          try {
            lifetime->AddRef("XlsxWorkbook");
            ADD_FAILURE() << "AddRef succeeded";
          } catch (const ObjectDisposedError& e) {
            EXPECT_EQ(e.Message(), "Cannot access a disposed object. Object name: 'XlsxWorkbook'.");
          }
          break;
        case 'r': lifetime->Release(); break;
        case 'c': lifetime->Close(); break;
      }
    }
    // Read while `lifetime` is still in scope, so a close that came only from its destructor would
    // not be counted.
    EXPECT_EQ(counted.closes.load(), c.closes);
  }
}

TEST(ReaderLifetimeTest, ReferenceReleasesOnce) {
  Counted counted;
  auto lifetime = counted.Make();
  {
    auto ref = ReaderLifetime::Reference::Take(lifetime, "XlsxWorkbook");
    EXPECT_TRUE(ref.Held());
    EXPECT_EQ(lifetime->Count(), 2);
    ref.Release();
    // If this repeat counted, it would take the owner's reference too and bring the count to 0
    // before Close.
    ref.Release();
    EXPECT_FALSE(ref.Held());
    EXPECT_EQ(lifetime->Count(), 1);
    auto second = ReaderLifetime::Reference::Take(lifetime, "XlsxWorkbook");
    ReaderLifetime::Reference moved(std::move(second));
    EXPECT_FALSE(second.Held());  // NOLINT(bugprone-use-after-move): defined empty
    EXPECT_EQ(lifetime->Count(), 2);
    // Gives back only the owner's reference, 2 to 1, so the action has to wait for `moved`.
    lifetime->Close();
    EXPECT_EQ(counted.closes.load(), 0);
  }  // `moved` drops the last reference here
  EXPECT_EQ(counted.closes.load(), 1);
  EXPECT_THROW(ReaderLifetime::Reference::Take(lifetime, "XlsxWorkbook"), ObjectDisposedError);
}

// 8 threads race AddRef/Release/Close (and reference releases from two
// threads at once): the close action runs exactly once, after every reference
// that was taken has gone.
TEST(ReaderLifetimeTest, ConcurrentAddRefReleaseCloseRunsCloseOnce) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 40; ++round) {
    Counted counted;
    auto lifetime = counted.Make();
    std::atomic<int> live{0};
    std::atomic<bool> closed_while_live{false};
    auto guarded = std::make_shared<ReaderLifetime>([&] {
      if (live.load() != 0) closed_while_live = true;
    });
    std::atomic<int> go{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread waits until all eight have arrived, so that the loops overlap.
        go.fetch_add(1);
        while (go.load() < kThreads) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) {
          try {
            lifetime->AddRef("XlsxWorkbook");
            lifetime->Release();
          } catch (const ObjectDisposedError&) {
          }
          try {
            auto ref = ReaderLifetime::Reference::Take(guarded, "XlsxWorkbook");
            // `live` is raised only while `ref` is held and lowered before its release, so a
            // nonzero value seen by the action means it ran too early.
            live.fetch_add(1);
            live.fetch_sub(1);
            ref.Release();
          } catch (const ObjectDisposedError&) {
          }
          // Thread 0 closes at step 10 and thread 7 at step 17, so each lifetime gets eight Close
          // calls, and the later steps meet a disposed object.
          if (i == 10 + t) {
            lifetime->Close();
            guarded->Close();
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(counted.closes.load(), 1);
    EXPECT_EQ(lifetime->Count(), 0);
    EXPECT_EQ(guarded->Count(), 0);
    EXPECT_FALSE(closed_while_live.load());
  }
  // One reference released from several threads at once goes back once.
  for (int round = 0; round < 40; ++round) {
    Counted counted;
    auto lifetime = counted.Make();
    auto ref = ReaderLifetime::Reference::Take(lifetime, "XlsxWorkbook");
    // Leaves `ref` with the only count, so the first release to take effect runs the action.
    lifetime->Close();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back([&] { ref.Release(); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(counted.closes.load(), 1);
    EXPECT_EQ(lifetime->Count(), 0);
  }
}

}  // namespace
}  // namespace tabulo
