// A host that forks (a pre-fork server, Python's multiprocessing) hands its
// children copies of the cursors it had open, but none of the threads that
// decompress ahead of them. A child must never wait for those threads: a
// cursor whose background decompression belongs to the parent fails with -5
// and says why, on every later call too, and closing it returns at once. A
// cursor without background work reads on in the child as in the parent.
//
// Every child runs under an alarm, so a hang fails the test instead of
// hanging the run.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/parallel/worker_pool.h"
#include "tabulo/tabulo.h"
#include "tests/core/parallel/forked_child.h"
#include "tests/core/parallel/handshake.h"
#include "tests/core/reader/sheet_tail_fixture.h"

// The children of these tests never start a thread, but the parent's pool
// may be busy at the fork; clang's runtime otherwise refuses such a child.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "die_after_fork=0";
}

// Under ASan, a parent thread inside the sanitizer's allocator at the fork
// leaves the allocator's lock held in the child (clang 14's runtime takes no
// lock across a fork, unlike glibc's malloc), and the child's first
// allocation hangs whatever the library does. These runs fork only once the
// parent's producer has parked and every worker is held (see Park).
#if defined(__SANITIZE_ADDRESS__)
#define TABULO_FORK_ONLY_WHEN_IDLE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TABULO_FORK_ONLY_WHEN_IDLE 1
#endif
#endif

namespace tabulo::native {
namespace {

using namespace std::chrono_literals;

constexpr int32_t kRows = 20000;  // a sheet part of 0.6 to 0.9 MB: background decompression on
// A watchdog on a child that should take milliseconds.
constexpr unsigned kChildSeconds = 30;

enum ChildExit : int {
  kChildOk = 0,
  kChildWrongStatus = 10,
  kChildWrongMessage = 11,
  kChildNotRepeated = 12,
  kChildCloseFailed = 13,
  kChildWrongRows = 14,
};

std::string LastError() {
  int32_t n = 0;
  const char* p = tb_last_error_ptr(&n);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
}

std::string InheritedMessage(pid_t owner, pid_t child) {
  return "The row reader's background decompression (prefetch_decompression) belongs to process " +
         std::to_string(owner) + ", which opened it; a forked child (process " + std::to_string(child) +
         ") cannot read on from it. Open the workbook again in the child.";
}

struct Package {
  testing::SheetFormat format;
  std::vector<uint8_t> bytes;
  std::string path;
};

std::vector<Package> Packages() {
  std::vector<Package> out;
  for (testing::SheetFormat f : {testing::SheetFormat::kXlsx, testing::SheetFormat::kXlsb}) {
    testing::TailSheet s = testing::TailSheet::Of(f, testing::EntryDamage::kNone, false, true);
    s.rows = kRows;
    Package p{f, testing::TailPackage(s), {}};
    p.path = (std::filesystem::path(::testing::TempDir()) /
              ("tabulo_forked_child_" + std::to_string(getpid()) +
               (f == testing::SheetFormat::kXlsx ? ".xlsx" : ".xlsb")))
                 .string();
    std::ofstream(p.path, std::ios::binary)
        .write(reinterpret_cast<const char*>(p.bytes.data()), static_cast<std::streamsize>(p.bytes.size()));
    out.push_back(std::move(p));
  }
  return out;
}

uint64_t Open(const Package& p, bool from_file, bool prefetch) {
  tb_open_options o{};
  o.struct_size = sizeof(o);
  o.prefetch_decompression = prefetch ? TB_OPT_TRUE : TB_OPT_FALSE;
  uint64_t wb = 0;
  const int32_t status =
      from_file ? tb_open_file(p.path.data(), static_cast<int32_t>(p.path.size()), TB_FORMAT_AUTO, &o, &wb)
                : tb_open_memory(p.bytes.data(), static_cast<int32_t>(p.bytes.size()), TB_FORMAT_AUTO, &o, &wb);
  EXPECT_EQ(status, TB_OK) << LastError();
  return wb;
}

// Reads up to `limit` rows; the status of the last call and the rows read,
// each checked to hold its own row number.
struct Read {
  int32_t status = TB_OK;
  int32_t rows = 0;
  bool numbered = true;
};

Read ReadRows(uint64_t cursor, int32_t first, int32_t limit) {
  Read r;
  NativeRow row{};
  while (r.rows < limit && (r.status = tb_rows_next_view(cursor, &row)) == TB_OK) {
    const std::string want = std::to_string(first + r.rows);
    if (row.cell_count != 1 || std::string(row.cells[0].text, static_cast<size_t>(row.cells[0].text_len)) != want) {
      r.numbered = false;
    }
    ++r.rows;
  }
  return r;
}

// What a child does with the cursor it inherited after `done` rows, and
// how it exits.
int ChildReadsToTheEnd(uint64_t wb, uint64_t cursor, int32_t done, bool prefetch, pid_t owner) {
  const Read r = ReadRows(cursor, done + 1, kRows);
  if (prefetch) {
    // Rows already buffered by the parent may still come; the first read
    // that needs the background fails, and so does every later one.
    if (r.status != TB_ERROR) return kChildWrongStatus;
    if (LastError() != InheritedMessage(owner, getpid())) return kChildWrongMessage;
    NativeRow row{};
    if (tb_rows_next_view(cursor, &row) != TB_ERROR || LastError() != InheritedMessage(owner, getpid())) {
      return kChildNotRepeated;
    }
    if (!r.numbered || done + r.rows >= kRows) return kChildWrongRows;
  } else if (r.status != TB_END || r.rows != kRows - done || !r.numbered) {
    return kChildWrongRows;
  }
  if (tb_rows_close(cursor) != TB_OK || tb_close(wb) != TB_OK) return kChildCloseFailed;
  return kChildOk;
}

int ChildOnlyCloses(uint64_t wb, uint64_t cursor) {
  // The workbook first: the cursor keeps the package open.
  if (tb_close(wb) != TB_OK || tb_rows_close(cursor) != TB_OK) return kChildCloseFailed;
  return kChildOk;
}

struct ForkRun {
  size_t package;
  bool from_file;
  int32_t fork_after;  // rows the parent has read at the fork
  bool parked;         // the fork waits for the parent's producer to fill its queue
  bool child_reads;    // else the child only closes
  bool prefetch;
};

// For a fork with the parent's producer parked: nothing reads the cursor
// meanwhile, so once every worker of the shared pool is held in a task
// queued behind the producer's, the producer has filled its queue and ended
// its task, and no worker is inside a lock or the allocator. Released after
// the fork.
void Park(bool parked, std::optional<testing::HeldWorkers>& held) {
  if (!parked) return;
  held.emplace(WorkerPool::Shared());
  EXPECT_TRUE(held->WaitAllHeld());
}

std::string Describe(const std::vector<Package>& packages, const ForkRun& r) {
  return std::string(packages[r.package].format == testing::SheetFormat::kXlsx ? "xlsx" : "xlsb") +
         (r.from_file ? " file" : " memory") + " fork after " + std::to_string(r.fork_after) + " rows" +
         (r.parked ? " parked" : " busy") + (r.child_reads ? " child reads" : " child closes") +
         (r.prefetch ? "" : " no prefetch");
}

// Forks in the middle of a read and checks the child and the parent: the
// child as ChildReadsToTheEnd / ChildOnlyCloses say, the parent reading its
// own copy on to the last row as if nothing had happened.
void ForkMidRead(const std::vector<Package>& packages, const ForkRun& run, int& hangs) {
  SCOPED_TRACE(Describe(packages, run));
  const Package& p = packages[run.package];
  const uint64_t wb = Open(p, run.from_file, run.prefetch);
  uint64_t cursor = 0;
  ASSERT_EQ(tb_rows_open(wb, 0, &cursor), TB_OK) << LastError();
  const Read before = ReadRows(cursor, 1, run.fork_after);
  ASSERT_EQ(before.status, TB_OK) << LastError();
  ASSERT_EQ(before.rows, run.fork_after);
  std::optional<testing::HeldWorkers> held;
  Park(run.parked, held);
  const pid_t owner = getpid();
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    alarm(kChildSeconds);
    _exit(run.child_reads ? ChildReadsToTheEnd(wb, cursor, run.fork_after, run.prefetch, owner)
                          : ChildOnlyCloses(wb, cursor));
  }
  held.reset();
  const Read after = ReadRows(cursor, run.fork_after + 1, kRows);
  EXPECT_EQ(after.status, TB_END) << LastError();
  EXPECT_EQ(after.rows, kRows - run.fork_after);
  EXPECT_TRUE(after.numbered);
  EXPECT_EQ(tb_rows_close(cursor), TB_OK);
  EXPECT_EQ(tb_close(wb), TB_OK);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
    ++hangs;
    ADD_FAILURE() << "the child hung";
  } else if (!WIFEXITED(status)) {
    ADD_FAILURE() << "the child was killed by signal " << WTERMSIG(status);
  } else {
    EXPECT_EQ(WEXITSTATUS(status), kChildOk);
  }
}

class ForkedChildConcurrentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { packages_ = Packages(); }
  static void TearDownTestSuite() {
    for (const Package& p : packages_) std::filesystem::remove(p.path);
    packages_.clear();
  }
  void SetUp() override {
#if defined(TABULO_TESTS_EMULATED)
    // qemu-user does not carry a threaded process across fork reliably (an
    // emulator limit, not ours); native runs cover these tests.
    GTEST_SKIP() << "fork of a threaded process is not emulated";
#endif
  }

  inline static std::vector<Package> packages_;
};

TEST_F(ForkedChildConcurrentTest, ChildrenNeverWaitOnTheParentsBackgroundDecompression) {
  const std::vector<Package>& packages = packages_;
  int hangs = 0;
  const int32_t points[] = {1, 100, 3000};
  // 100 children: both formats, from memory and from a file, forked after
  // 1, 100 and 3,000 rows, with the producer busy or parked, half of them
  // reading on to the end and half only closing.
  for (int i = 0; i < 100; ++i) {
    ForkRun run{};
    run.package = static_cast<size_t>(i % 2);
    run.child_reads = (i / 2) % 2 == 0;
    run.fork_after = points[(i / 4) % 3];
    run.parked = (i / 12) % 2 == 0;
    run.from_file = (i / 24) % 2 == 0;
    run.prefetch = true;
#if defined(TABULO_FORK_ONLY_WHEN_IDLE)
    run.parked = true;
#endif
    ForkMidRead(packages, run, hangs);
  }
  EXPECT_EQ(hangs, 0);
}

// Without background decompression there is nothing of the parent's to wait
// for: the child reads its copy of the cursor on to the end.
TEST_F(ForkedChildConcurrentTest, ACursorWithoutBackgroundWorkReadsOnInTheChild) {
  const std::vector<Package>& packages = packages_;
  int hangs = 0;
  for (size_t package = 0; package < packages.size(); ++package) {
    for (bool from_file : {false, true}) {
      ForkMidRead(packages, ForkRun{package, from_file, 3000, false, true, false}, hangs);
    }
  }
  EXPECT_EQ(hangs, 0);
}

// A typed reader reads through the same kind of cursor: in the child the
// first batch that needs the background fails with the reason, again on the
// call after, and closing it returns at once.
TEST_F(ForkedChildConcurrentTest, ATypedReaderFailsInTheChildAndClosesAtOnce) {
  const std::vector<Package>& packages = packages_;
  const tb_column_spec spec{nullptr, nullptr, 0, 0, TB_COLUMN_FLOAT64, 1};
  constexpr int64_t kBatch = 1000;
  for (size_t package = 0; package < packages.size(); ++package) {
    for (bool parked : {false, true}) {
#if defined(TABULO_FORK_ONLY_WHEN_IDLE)
      parked = true;
#endif
      SCOPED_TRACE(std::to_string(package) + (parked ? " parked" : " busy"));
      const uint64_t wb = Open(packages[package], false, true);
      uint64_t reader = 0;
      ASSERT_EQ(tb_typed_reader_open(wb, 0, &spec, 1, 0, kBatch, &reader), TB_OK) << LastError();
      int64_t rows = 0;
      tb_table table{};
      ASSERT_EQ(tb_typed_reader_next(reader, &table), TB_OK) << LastError();
      rows += table.row_count;
      tb_free_table(&table);
      std::optional<testing::HeldWorkers> held;
      Park(parked, held);
      const pid_t owner = getpid();
      const pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        alarm(kChildSeconds);
        // Batches of rows the parent had buffered may still come.
        int code = kChildOk;
        int32_t next = TB_OK;
        for (tb_table t{}; (next = tb_typed_reader_next(reader, &t)) == TB_OK;) tb_free_table(&t);
        tb_table t{};
        if (next != TB_ERROR) {
          code = kChildWrongStatus;
        } else if (LastError() != InheritedMessage(owner, getpid())) {
          code = kChildWrongMessage;
        } else if (tb_typed_reader_next(reader, &t) != TB_ERROR || LastError() != InheritedMessage(owner, getpid())) {
          code = kChildNotRepeated;
        }
        tb_typed_reader_close(reader);
        if (code == kChildOk && tb_close(wb) != TB_OK) code = kChildCloseFailed;
        _exit(code);
      }
      held.reset();
      int32_t status = TB_OK;
      while ((status = tb_typed_reader_next(reader, &table)) == TB_OK) {
        rows += table.row_count;
        tb_free_table(&table);
      }
      EXPECT_EQ(status, TB_END) << LastError();
      EXPECT_EQ(rows, kRows);
      tb_typed_reader_close(reader);
      EXPECT_EQ(tb_close(wb), TB_OK);
      int child = 0;
      ASSERT_EQ(waitpid(pid, &child, 0), pid);
      EXPECT_TRUE(WIFEXITED(child)) << "the child hung or was killed by signal " << WTERMSIG(child);
      EXPECT_EQ(WEXITSTATUS(child), kChildOk);
    }
  }
}

// A caller's random-access source over a file's bytes whose first read_at
// after Arm on a thread other than the arming one blocks until released:
// the fork then finds that thread inside the callback, in the middle of
// whatever load it serves, and polling, so inside no lock and no malloc.
struct HeldSource {
  std::vector<uint8_t> bytes;
  std::thread::id armed_by;
  std::atomic<bool> armed{false}, held{false}, released{false};
  std::atomic<int> closes{0};

  explicit HeldSource(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void Arm() {
    armed_by = std::this_thread::get_id();
    armed = true;
  }
  bool WaitHeld() const {
    return testing::AwaitCondition([this] { return held.load(); });
  }
  tb_source Source() {
    tb_source s{};
    s.struct_size = sizeof(s);
    s.user = this;
    s.length = static_cast<int64_t>(bytes.size());
    s.read_at = [](void* u, int64_t offset, uint8_t* buf, int64_t count) -> int64_t {
      auto* x = static_cast<HeldSource*>(u);
      if (x->armed.load() && std::this_thread::get_id() != x->armed_by && !x->held.exchange(true)) {
        while (!x->released.load()) std::this_thread::sleep_for(1ms);
      }
      const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(x->bytes.size()) - offset);
      std::memcpy(buf, x->bytes.data() + offset, static_cast<size_t>(n));
      return n;
    };
    s.close = [](void* u) { static_cast<HeldSource*>(u)->closes.fetch_add(1); };
    return s;
  }
};

std::string TestData(const char* name) { return std::string(TABULO_TEST_DATA_DIR) + "/xlsx/" + name; }

// What the failure calls the shared-string load: its run-once gate's name.
constexpr const char* kSharedStringWork = "The shared-string load";

std::string LoadMessage(const std::string& work, pid_t owner) {
  return work + " belongs to process " + std::to_string(owner) + ", which started it; a forked child (process " +
         std::to_string(getpid()) + ") cannot wait for it. Open the workbook again in the child.";
}

// Rows to the end of a new cursor on sheet 0: the status of the last call,
// its message and the rows read.
struct FullRead {
  int32_t status = TB_OK;
  int32_t rows = 0;
  std::string error;
};

FullRead ReadAll(uint64_t wb) {
  FullRead r;
  uint64_t cursor = 0;
  if ((r.status = tb_rows_open(wb, 0, &cursor)) == TB_OK) {
    NativeRow row{};
    while ((r.status = tb_rows_next_view(cursor, &row)) == TB_OK) ++r.rows;
  }
  r.error = LastError();
  if (cursor != 0) tb_rows_close(cursor);
  return r;
}

int32_t RowCount(const std::string& path) {
  uint64_t wb = 0;
  EXPECT_EQ(tb_open_file(path.data(), static_cast<int32_t>(path.size()), TB_FORMAT_AUTO, nullptr, &wb), TB_OK);
  const FullRead r = ReadAll(wb);
  EXPECT_EQ(r.status, TB_END) << r.error;
  tb_close(wb);
  return r.rows;
}

// A workbook opened over a caller's source, forked while a parent thread is
// inside its read callback: the XLSX shared-string load of a cursor being
// opened, or the background decompression of an open cursor, each with and
// without the block cache in front of the callback. The child never waits
// for that thread: what needs its load fails with -5 and names it, what the
// parent had loaded (the sheet list, cached blocks) reads on, and closing
// returns at once and runs the caller's close. The parent goes on as if
// nothing had happened. Shared strings loaded before a quiet fork read on
// in the child, cursor and all.
TEST_F(ForkedChildConcurrentTest, AChildNeverWaitsForAParentThreadInsideTheSourceCallback) {
  struct Case {
    const char* name;
    const char* file;
    bool shared_strings;  // else background decompression
    bool held;            // else the shared strings load before a quiet fork
    int32_t cache_block;  // source_cache_block_bytes
    int64_t cache_bytes;  // source_cache_bytes
  };
  const Case cases[] = {
      {"shared strings, uncached", "xlsxwriter_sst.xlsx", true, true, -1, 0},
      // One block kept: what the open read is gone by the time rows open.
      {"shared strings, one 256-byte block", "xlsxwriter_sst.xlsx", true, true, 256, 256},
      {"prefetch, uncached", "xlsxwriter_70000_rows.xlsx", false, true, -1, 0},
      {"prefetch, 16 KiB blocks", "xlsxwriter_70000_rows.xlsx", false, true, 16384, 0},
      {"shared strings loaded, one 256-byte block", "xlsxwriter_sst.xlsx", true, false, 256, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int32_t rows = RowCount(TestData(c.file));
    HeldSource held(TestData(c.file));
    const tb_source source = held.Source();
    tb_open_options o{};
    o.struct_size = sizeof(o);
    o.source_cache_block_bytes = c.cache_block;
    o.source_cache_bytes = c.cache_bytes;
    o.prefetch_decompression = c.shared_strings ? TB_OPT_FALSE : TB_OPT_TRUE;
    uint64_t wb = 0, cursor = 0;
    ASSERT_EQ(tb_open_source(&source, TB_FORMAT_AUTO, &o, &wb), TB_OK) << LastError();
    if (c.held) held.Arm();
    std::thread opener;
    if (c.shared_strings && c.held) {
      opener = std::thread([&] { EXPECT_EQ(tb_rows_open(wb, 0, &cursor), TB_OK) << LastError(); });
    } else {
      ASSERT_EQ(tb_rows_open(wb, 0, &cursor), TB_OK) << LastError();  // the producer reads ahead at once
    }
    if (c.held && !held.WaitHeld()) {
      held.released = true;
      if (opener.joinable()) opener.join();
      FAIL() << "no read of another thread came";
    }
    const pid_t owner = getpid();
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(kChildSeconds);
      int code = kChildOk;
      int32_t sheets = 0;
      if (tb_sheet_count(wb, &sheets) != TB_OK || sheets < 1) code = kChildWrongRows;
      const FullRead r = ReadAll(wb);
      if (!c.held) {
        const Read on = ReadRows(cursor, 1, rows + 1);
        if (r.status != TB_END || r.rows != rows || on.status != TB_END || on.rows != rows) code = kChildWrongRows;
        if (code == kChildOk && tb_rows_close(cursor) != TB_OK) code = kChildCloseFailed;
      } else if (c.shared_strings) {
        if (r.status != TB_ERROR) {
          code = kChildWrongStatus;
        } else if (r.error != LoadMessage(kSharedStringWork, owner)) {
          code = kChildWrongMessage;
        } else if (const FullRead again = ReadAll(wb);
                   again.status != TB_ERROR || again.error != LoadMessage(kSharedStringWork, owner)) {
          code = kChildNotRepeated;
        }
      } else {
        NativeRow row{};
        if (tb_rows_next_view(cursor, &row) != TB_ERROR || LastError() != InheritedMessage(owner, getpid())) {
          code = kChildWrongMessage;
        } else if (c.cache_block < 0) {
          // The child's own reads of the callback: the whole sheet.
          if (r.status != TB_END || r.rows != rows) code = kChildWrongRows;
        } else if (r.status != TB_ERROR || r.error != LoadMessage("The source cache's read of a block", owner)) {
          // The parent's producer was loading the first block of the sheet.
          code = kChildWrongStatus;
        }
        if (code == kChildOk && tb_rows_close(cursor) != TB_OK) code = kChildCloseFailed;
      }
      if (code == kChildOk && (tb_close(wb) != TB_OK || held.closes.load() != 1)) code = kChildCloseFailed;
      _exit(code);
    }
    held.released = true;
    if (opener.joinable()) opener.join();
    NativeRow row{};
    int32_t status = TB_OK, read = 0;
    while ((status = tb_rows_next_view(cursor, &row)) == TB_OK) ++read;
    EXPECT_EQ(status, TB_END) << LastError();
    EXPECT_EQ(read, rows);
    EXPECT_EQ(tb_rows_close(cursor), TB_OK);
    EXPECT_EQ(tb_close(wb), TB_OK);
    EXPECT_EQ(held.closes.load(), 1);
    int child = 0;
    ASSERT_EQ(waitpid(pid, &child, 0), pid);
    ASSERT_TRUE(WIFEXITED(child)) << "the child hung or was killed by signal " << WTERMSIG(child);
    EXPECT_EQ(WEXITSTATUS(child), kChildOk);
  }
}

}  // namespace
}  // namespace tabulo::native
