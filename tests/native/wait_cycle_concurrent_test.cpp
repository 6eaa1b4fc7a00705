// Wait cycles across threads, through the C ABI alone. Read callbacks run
// inside block loads of one source cache and read on, so that threads (host
// threads, the workers of prefetching cursors, a parallel parse's threads)
// wait for each other in a ring: a thread inside the load of one block
// waits for another block, or for a background decompression, that a thread
// inside another load holds, and that one in turn waits for the first. A
// gate sees only waits on its own thread, so such a ring has to be found
// across threads: exactly the read that closes it fails at once (-5) and
// its cursor has ended; every other read completes with every row.
//
// A close made from such a callback waits for the closed cursor's
// background decompression to end its round, and two such closes can wait
// for each other. That ring has no read to refuse: the close that would
// close it returns without waiting instead.
//
// The workbook: three sheets of 20000 x 5 numbers, each a function of its
// sheet, row and column, so every read is checked cell by cell. The source
// has 4 KiB cache blocks and keeps them all, so each block is fetched once,
// by the first thread that needs it, and a hook for a block runs inside
// that fetch. Block a lies in the middle of sheet 0's part, block b in the
// middle of sheet 1's: far beyond what an opened prefetching cursor
// decompresses ahead, so the reads meant to load them are the first to
// need them.
//
// Where an order can be forced it is, by handshakes (both callbacks are
// inside their loads before either reads on). Which inner read then reaches
// its wait last, and so closes the ring, cannot be forced from outside: the
// cases accept either, and check each outcome fully.
//
// Every case runs under a watchdog that ends the process with a message
// rather than hang CI; TABULO_TEST_WATCHDOG_SECONDS sets its limit.
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tabulo/tabulo.h"
#include "tests/core/parallel/handshake.h"
#include "tests/native/zip_entry_places.h"

namespace {

constexpr int32_t kSheets = 3;
constexpr int64_t kRows = 20000;
constexpr int32_t kColumns = 5;
constexpr int64_t kBlockBytes = 4096;
// The inflater reads a part's compressed data in runs of this many bytes,
// and a prefetching cursor's producer makes chunks of this many XML bytes.
constexpr int64_t kInflateReadBytes = 65536;
constexpr int64_t kChunkBytes = 65536;

std::string LastError() {
  int32_t len = 0;
  const char* p = tb_last_error_ptr(&len);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(len));
}

const std::string kEnded =
    " A row cursor, typed reader or Arrow stream that made this read has ended: open a new one after the "
    "callback returns.";
const std::string kBlockElsewhere =
    "The source cache's read of a block is under way on another thread that is waiting for this thread's work, "
    "so this thread cannot wait for it: a read callback called back into the library." +
    kEnded;
const std::string kDecompressionElsewhere =
    "The background decompression is under way on another thread that is waiting for this thread's work, so "
    "this thread cannot wait for it: a read callback called back into the library." +
    kEnded;
const std::string kBlockHere =
    "The source cache's read of a block is under way on this thread and called back into the library, which "
    "needs it; the callback cannot wait for its own load." +
    kEnded;

std::chrono::seconds WatchdogLimit() {
  const char* text = std::getenv("TABULO_TEST_WATCHDOG_SECONDS");
  long long seconds = 0;
  if (text != nullptr) std::from_chars(text, text + std::strlen(text), seconds);
  return std::chrono::seconds(seconds > 0 ? seconds : 120);
}

// Ends the process when a case outlives its time: a ring that is not broken
// waits for ever, and would otherwise hold the run until ctest's own limit.
struct Watchdog : tabulo::testing::Watchdog {
  explicit Watchdog(std::string what) : tabulo::testing::Watchdog(std::move(what), WatchdogLimit()) {}
};

// One side says a point was reached, the other waits for it; the watchdog
// bounds the wait.
struct Notification : tabulo::testing::Notification {
  void Wait() const { EXPECT_TRUE(WaitForNotification(WatchdogLimit())) << "a handshake timed out"; }
};

// What the library's worker pool is sized by.
int AvailableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? std::max(CPU_COUNT(&set), 1) : 1;
}

// Below 2^40, so exact in every reader; neighbours differ in most digits,
// so the parts compress poorly and span many blocks.
int64_t Value(int32_t sheet, int64_t row, int32_t column) {
  uint64_t x = (static_cast<uint64_t>(sheet) * kRows + static_cast<uint64_t>(row)) * kColumns +
               static_cast<uint64_t>(column) + 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return static_cast<int64_t>((x ^ (x >> 31)) >> 24);
}

struct Book {
  std::vector<uint8_t> bytes;
  // The compressed data of each sheet part.
  int64_t data_begin[kSheets] = {};
  int64_t data_end[kSheets] = {};
  int64_t xml_bytes[kSheets] = {};  // uncompressed

  int64_t BlockAt(int32_t sheet, int64_t quarters) const {
    return (data_begin[sheet] + (data_end[sheet] - data_begin[sheet]) * quarters / 4) / kBlockBytes;
  }
  int64_t MiddleBlock(int32_t sheet) const { return BlockAt(sheet, 2); }
  // The first block that only the inflater's read `read` (0 for the first)
  // of the part needs: the block holding the end of the read before it was
  // fetched for that one.
  int64_t FirstBlockOfRead(int32_t sheet, int64_t read) const {
    return (data_begin[sheet] + read * kInflateReadBytes) / kBlockBytes + 1;
  }
};

Book MakeBook() {
  Book book;
  uint64_t w = 0;
  EXPECT_EQ(tb_open_write_handle_to_memory(TB_FORMAT_XLSX, nullptr, &w), TB_OK) << LastError();
  for (int32_t sheet = 0; sheet < kSheets; ++sheet) {
    const std::string name = "s" + std::to_string(sheet + 1);
    EXPECT_EQ(tb_start_sheet(w, name.data(), static_cast<int32_t>(name.size())), TB_OK) << LastError();
    for (int64_t row = 0; row < kRows; ++row) {
      int32_t status = tb_start_row(w);
      for (int32_t c = 0; c < kColumns; ++c) status |= tb_write_int64(w, Value(sheet, row, c));
      EXPECT_EQ(status | tb_end_row(w), TB_OK) << LastError();
    }
    EXPECT_EQ(tb_end_sheet(w), TB_OK) << LastError();
  }
  book.bytes = tabulo::testing::TakeWrittenBytes(w);
  for (const tabulo::testing::ZipEntryPlace& entry : tabulo::testing::ZipEntryPlaces(book.bytes)) {
    for (int32_t sheet = 0; sheet < kSheets; ++sheet) {
      if (entry.name != "xl/worksheets/sheet" + std::to_string(sheet + 1) + ".xml") continue;
      book.data_begin[sheet] = entry.data_begin;
      book.data_end[sheet] = entry.data_begin + entry.compressed;
      book.xml_bytes[sheet] = entry.uncompressed;
    }
  }
  for (int32_t sheet = 0; sheet < kSheets; ++sheet) {
    // An opened prefetching cursor decompresses up to five 64 KiB chunks
    // ahead, through a 64 KiB read-ahead: some tens of blocks. The middle
    // block must lie well beyond that.
    EXPECT_GT(book.data_end[sheet] - book.data_begin[sheet], 200 * kBlockBytes) << "sheet " << sheet;
  }
  // The default cache capacity (64 MiB) holds every block of the file.
  EXPECT_LT(book.bytes.size(), size_t{64} << 20);
  return book;
}

const Book& TheBook() {
  static const Book book = MakeBook();
  return book;
}

// The host behind the source: whole reads, hooks run inside the first fetch
// of a chosen block, and blocks that are merely slow.
struct Host {
  explicit Host(const Book& b) : book(b) {}

  struct Hook {
    // The block whose first fetch runs `run`; -1 once it has run.
    std::atomic<int64_t> armed_block{-1};
    std::function<void()> run;
    // Written under the host's mutex by the thread that ran the hook.
    bool ran = false;
    bool done = false;
    std::thread::id thread;
    int order = 0;  // 1 for the first hook to start, 2 for the second
  };
  struct Record {
    bool ran;
    std::thread::id thread;
    int order;
  };

  void Arm(int hook, int64_t block, std::function<void()> run) {
    hooks[hook].run = std::move(run);
    hooks[hook].armed_block.store(block, std::memory_order_release);
  }
  // What a hook did, once every hook that started has returned. The reads
  // a case joins may all end before a callback does: once the ring is
  // broken, a callback whose cursor has ended can still be reading on, on
  // a worker, inside a load no one waits for any more.
  Record Ran(int hook) {
    std::unique_lock<std::mutex> lock(mutex);
    hook_returned.wait(lock, [this] {
      return (!hooks[0].ran || hooks[0].done) && (!hooks[1].ran || hooks[1].done);
    });
    return {hooks[hook].ran, hooks[hook].thread, hooks[hook].order};
  }

  const Book& book;
  Hook hooks[2];
  // Fixed before the source is opened.
  std::vector<std::pair<int64_t, int64_t>> slow_blocks;  // first and last block of each range
  std::chrono::milliseconds slow_for{0};
  // Gives the source a close callback. Only for a case that waits for it:
  // it may run on a worker after the case's last call has returned.
  bool with_close = false;

  // What the close callback saw. Sequentially consistent on both sides (a
  // read counts itself in, then looks for the close; the close counts
  // itself, then looks at the reads), so a read and a close that overlap
  // are seen by one of the two.
  std::atomic<int> reads_in_flight{0};
  std::atomic<int> reads_after_close{0};
  std::atomic<int> closes{0};
  std::atomic<int> reads_in_flight_at_close{0};
  // The close callback's last touch of the host, so a case that has seen
  // it may free the host (a Notification's notify could still be under way).
  std::atomic<bool> close_returned{false};

  std::mutex mutex;
  std::condition_variable hook_returned;
  int started = 0;
};

int64_t HostReadAt(void* user, int64_t offset, uint8_t* buf, int64_t count) {
  Host& host = *static_cast<Host*>(user);
  host.reads_in_flight.fetch_add(1);
  if (host.closes.load() != 0) host.reads_after_close.fetch_add(1);
  const int64_t block = offset / kBlockBytes;
  for (Host::Hook& hook : host.hooks) {
    int64_t expected = block;
    if (hook.armed_block.load(std::memory_order_relaxed) != block ||
        !hook.armed_block.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) {
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(host.mutex);
      hook.ran = true;
      hook.thread = std::this_thread::get_id();
      hook.order = ++host.started;
    }
    hook.run();
    {
      std::lock_guard<std::mutex> lock(host.mutex);
      hook.done = true;
    }
    host.hook_returned.notify_all();
  }
  for (const auto& [first, last] : host.slow_blocks) {
    if (block >= first && block <= last) std::this_thread::sleep_for(host.slow_for);
  }
  const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(host.book.bytes.size()) - offset);
  std::memcpy(buf, host.book.bytes.data() + offset, static_cast<size_t>(n));
  // Last: once no read is in flight, a case may end and free the host.
  host.reads_in_flight.fetch_sub(1);
  return n;
}

void HostClose(void* user) {
  Host& host = *static_cast<Host*>(user);
  host.closes.fetch_add(1);
  host.reads_in_flight_at_close.fetch_add(host.reads_in_flight.load());
  host.close_returned.store(true);
}

uint64_t Open(Host& host, bool prefetch) {
  tb_open_options options{};
  options.struct_size = static_cast<int32_t>(sizeof(tb_open_options));
  options.source_cache_block_bytes = static_cast<int32_t>(kBlockBytes);
  options.prefetch_decompression = prefetch ? TB_OPT_TRUE : TB_OPT_FALSE;
  const tb_source source{static_cast<int32_t>(sizeof(tb_source)), 0, &host,
                         static_cast<int64_t>(host.book.bytes.size()), &HostReadAt,
                         host.with_close ? &HostClose : nullptr};
  uint64_t wb = 0;
  EXPECT_EQ(tb_open_source(&source, TB_FORMAT_XLSX, &options, &wb), TB_OK) << LastError();
  return wb;
}

// One read of a whole sheet: a row cursor opened beforehand and drained, or
// a typed parse (cursor 0).
struct SheetRead {
  SheetRead(std::string what, int32_t of_sheet) : name(std::move(what)), sheet(of_sheet) {}
  std::string name;
  int32_t sheet;
  uint64_t cursor = 0;
  std::thread::id thread;
  int32_t status = 1;  // not yet read
  std::string message;
  int64_t rows = 0;
  std::string wrong;  // the first cell that differs from what was written
};

std::string CheckRow(int32_t sheet, int64_t row, const NativeRow& view) {
  const std::string where = "row " + std::to_string(row);
  if (view.cell_count != kColumns) return where + " has " + std::to_string(view.cell_count) + " cells";
  for (int32_t c = 0; c < kColumns; ++c) {
    const tb_cell_view& cell = view.cells[c];
    const char* end = cell.text + cell.text_len;
    int64_t v = 0;
    const auto [stop, error] = std::from_chars(cell.text, end, v);
    if (cell.column != c || cell.kind != 2 || error != std::errc() || stop != end || v != Value(sheet, row, c)) {
      return where + " column " + std::to_string(c) + " reads '" + std::string(cell.text, end) + "'";
    }
  }
  return {};
}

void ReadCursor(SheetRead& r, const std::function<void(int64_t rows)>& after_row = {}) {
  r.thread = std::this_thread::get_id();
  for (;;) {
    NativeRow row{};
    const int32_t status = tb_rows_next_view(r.cursor, &row);
    if (status != TB_OK) {
      r.status = status;
      r.message = LastError();
      return;
    }
    if (r.wrong.empty()) r.wrong = CheckRow(r.sheet, r.rows, row);
    ++r.rows;
    if (after_row) after_row(r.rows);
  }
}

constexpr int32_t kParseDegree = 4;

void ParseTyped(SheetRead& r, uint64_t wb) {
  r.thread = std::this_thread::get_id();
  tb_column_spec specs[kColumns];
  for (int32_t c = 0; c < kColumns; ++c) specs[c] = {nullptr, nullptr, 0, c, TB_COLUMN_INT64, 0};
  tb_table table{};
  r.status = tb_parse_typed(wb, r.sheet, specs, kColumns, 0, kParseDegree, &table);
  r.rows = table.row_count;
  if (r.status != TB_OK) {
    // Only a failure's: a call that succeeds may leave the message of a
    // failed call its callback made on this thread.
    r.message = LastError();
    if (table.columns != nullptr || table.row_count != 0) r.wrong = "a failed parse handed out a table";
  } else if (table.column_count != kColumns) {
    r.wrong = std::to_string(table.column_count) + " columns";
  } else {
    for (int32_t c = 0; c < kColumns && r.wrong.empty(); ++c) {
      const NativeColumn& column = table.columns[c];
      const auto* values = static_cast<const int64_t*>(column.values);
      for (int64_t row = 0; row < table.row_count; ++row) {
        if (values[row] != Value(r.sheet, row, c) ||
            (column.validity != nullptr && ((column.validity[row / 8] >> (row % 8)) & 1) == 0)) {
          r.wrong = "row " + std::to_string(row) + " column " + std::to_string(c) + " holds " +
                    std::to_string(values[row]);
          break;
        }
      }
    }
  }
  tb_free_table(&table);
}

void ReadSheet(SheetRead& r, uint64_t wb) {
  if (r.cursor != 0) {
    ReadCursor(r);
  } else {
    ParseTyped(r, wb);
  }
}

bool Whole(const SheetRead& r) {
  return r.status == (r.cursor != 0 ? TB_END : TB_OK) && r.rows == kRows && r.wrong.empty() &&
         r.message.empty();
}

std::string Describe(const SheetRead& r) {
  return r.name + ": status " + std::to_string(r.status) + " after " + std::to_string(r.rows) + " rows" +
         (r.message.empty() ? "" : ", \"" + r.message + "\"") + (r.wrong.empty() ? "" : "; " + r.wrong);
}

void ExpectWhole(const SheetRead& r) { EXPECT_TRUE(Whole(r)) << Describe(r); }

// A read refused at its wait: a correct prefix, one of the allowed
// messages, and a cursor that has ended, repeating the failure.
void ExpectRefused(const SheetRead& r, const std::vector<std::string>& allowed) {
  EXPECT_EQ(r.status, TB_ERROR) << Describe(r);
  EXPECT_NE(std::find(allowed.begin(), allowed.end(), r.message), allowed.end()) << Describe(r);
  EXPECT_TRUE(r.wrong.empty()) << Describe(r);
  EXPECT_LT(r.rows, kRows) << Describe(r);
  if (r.cursor == 0) return;
  // Refused in the middle of its sheet, not at its start.
  EXPECT_GT(r.rows, 0) << Describe(r);
  NativeRow row{};
  EXPECT_EQ(tb_rows_next_view(r.cursor, &row), TB_ERROR) << r.name;
  EXPECT_EQ(LastError(), r.message) << r.name;
  EXPECT_EQ(row.cell_count, 0);
  uint8_t buf[256];
  int32_t len = -1;
  EXPECT_EQ(tb_rows_next(r.cursor, buf, static_cast<int32_t>(sizeof buf), &len), TB_ERROR) << r.name;
  EXPECT_EQ(LastError(), r.message) << r.name;
}

// The sound outcomes of one ring between two callbacks' inner reads, given
// in the order their callbacks started. Exactly one of the two is refused
// (a second refusal would be of a ring already broken) and the other is
// whole. On different threads the refusal names a wait on another thread:
// for a block, or with background decompression also for a decompression.
// On one thread the second load ran inside the first callback's read, so
// the ring runs through the nested callback's read alone, which needs the
// block its own thread is loading: it fails at once where it reads on that
// thread, or, where its cursor's worker decompresses for it, at the wait of
// either side for the other.
void ExpectOneRefusal(const SheetRead& first, const SheetRead& second, bool one_thread, bool background) {
  const int refused = (Whole(first) ? 0 : 1) + (Whole(second) ? 0 : 1);
  ASSERT_EQ(refused, 1) << Describe(first) << "\n" << Describe(second);
  std::vector<std::string> allowed;
  if (!one_thread || background) allowed.push_back(kBlockElsewhere);
  if (background) allowed.push_back(kDecompressionElsewhere);
  if (!one_thread) {
    ExpectRefused(Whole(first) ? second : first, allowed);
    return;
  }
  allowed.push_back(kBlockHere);
  ExpectWhole(first);
  ExpectRefused(second, allowed);
}

void SleepFor(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void CloseCursors(std::initializer_list<const SheetRead*> reads) {
  for (const SheetRead* r : reads) {
    if (r->cursor != 0) {
      EXPECT_EQ(tb_rows_close(r->cursor), TB_OK) << r->name;
    }
  }
}

// Two host threads, each inside the load of one block, whose callbacks read
// on: T1 reads sheet 0 and loads block a, T2 reads sheet 1 and loads block
// b. Where T1's callback reads sheet 1 and T2's reads sheet 0, each waits
// for the other's load: a ring. Where both read the third sheet they only
// contend for its blocks, and nothing may be refused.
enum class Via { kCursor, kTypedParse };
struct CrossedCase {
  const char* name;
  // Background decompression in the workbook of sheet 0's reads, so that
  // T1's load of block a runs on its cursor's worker.
  bool prefetch;
  // Sheet 1 is read, by T2 and by T1's callback, through a second workbook
  // over the same source, with background decompression: T2's load of
  // block b runs on its cursor's worker.
  bool second_workbook;
  Via t1_inner;            // how T1's callback reads its sheet
  int32_t t1_inner_sheet;  // through the workbook of sheet 1
  int32_t t2_inner_sheet;  // a cursor, through the workbook of sheet 0
  Via t2_outer;            // how T2 reads sheet 1
  // Each callback waits until the other is inside its load before it reads.
  bool handshake;
  // A slow host: each callback sleeps this long before it reads on.
  int sleep_ms;
};

bool Ring(const CrossedCase& c) { return c.t1_inner_sheet == 1 && c.t2_inner_sheet == 0; }

class CrossedLoadsConcurrentTest : public ::testing::TestWithParam<CrossedCase> {};

TEST_P(CrossedLoadsConcurrentTest, Reads) {
  const CrossedCase& c = GetParam();
  const bool t2_loads_on_worker = c.second_workbook || (c.prefetch && c.t2_outer == Via::kCursor);
  if (c.handshake && c.prefetch && t2_loads_on_worker && AvailableCpus() < 2) {
    GTEST_SKIP() << "Both callbacks hold a worker until the other has started: this needs two workers.";
  }
  Watchdog watchdog(c.name);
  const Book& book = TheBook();
  Host host(book);
  const uint64_t wa = Open(host, c.prefetch);
  ASSERT_NE(wa, 0u);
  const uint64_t wb = c.second_workbook ? Open(host, true) : wa;
  ASSERT_NE(wb, 0u);

  SheetRead t1_outer{"T1's cursor of sheet 0", 0};
  SheetRead t2_outer{c.t2_outer == Via::kCursor ? "T2's cursor of sheet 1" : "T2's tb_parse_typed of sheet 1", 1};
  SheetRead t1_inner{c.t1_inner == Via::kCursor ? "T1's callback's cursor" : "T1's callback's tb_parse_typed",
                     c.t1_inner_sheet};
  SheetRead t2_inner{"T2's callback's cursor", c.t2_inner_sheet};
  ASSERT_EQ(tb_rows_open(wa, 0, &t1_outer.cursor), TB_OK) << LastError();
  if (c.t2_outer == Via::kCursor) {
    ASSERT_EQ(tb_rows_open(wb, 1, &t2_outer.cursor), TB_OK) << LastError();
  }
  if (c.t1_inner == Via::kCursor) {
    ASSERT_EQ(tb_rows_open(wb, c.t1_inner_sheet, &t1_inner.cursor), TB_OK) << LastError();
  }
  ASSERT_EQ(tb_rows_open(wa, c.t2_inner_sheet, &t2_inner.cursor), TB_OK) << LastError();

  Notification in_a;
  Notification in_b;
  host.Arm(0, book.MiddleBlock(0), [&] {
    in_a.Notify();
    if (c.handshake) in_b.Wait();
    SleepFor(c.sleep_ms);
    ReadSheet(t1_inner, wb);
  });
  host.Arm(1, book.MiddleBlock(1), [&] {
    in_b.Notify();
    if (c.handshake) in_a.Wait();
    SleepFor(c.sleep_ms);
    ReadSheet(t2_inner, wa);
  });
  std::thread t1([&] { ReadSheet(t1_outer, wa); });
  std::thread t2([&] { ReadSheet(t2_outer, wb); });
  t1.join();
  t2.join();

  const Host::Record a = host.Ran(0);
  const Host::Record b = host.Ran(1);
  ASSERT_TRUE(a.ran && b.ran);
  if (c.handshake) {
    EXPECT_NE(a.thread, b.thread);
  }
  // Otherwise the case did not take the shape it means.
  if (c.prefetch) {
    EXPECT_NE(a.thread, t1_outer.thread) << "block a was loaded on T1, not on a worker";
  }
  if (c.second_workbook) {
    EXPECT_NE(b.thread, t2_outer.thread) << "block b was loaded on T2, not on a worker";
  }
  ExpectWhole(t1_outer);
  ExpectWhole(t2_outer);
  if (!Ring(c)) {
    ExpectWhole(t1_inner);
    ExpectWhole(t2_inner);
  } else if (a.order < b.order) {
    ExpectOneRefusal(t1_inner, t2_inner, a.thread == b.thread, c.prefetch || c.second_workbook);
  } else {
    ExpectOneRefusal(t2_inner, t1_inner, a.thread == b.thread, c.prefetch || c.second_workbook);
  }
  CloseCursors({&t1_outer, &t2_outer, &t1_inner, &t2_inner});
  EXPECT_EQ(tb_close(wa), TB_OK);
  if (wb != wa) {
    EXPECT_EQ(tb_close(wb), TB_OK);
  }
}

std::string CaseName(const ::testing::TestParamInfo<CrossedCase>& info) { return info.param.name; }
void PrintTo(const CrossedCase& c, std::ostream* os) { *os << c.name; }

// A ring in each; the comments name the threads in it.
constexpr CrossedCase kRings[] = {
    // T1 and T2.
    {"TwoHostThreads", false, false, Via::kCursor, 1, 0, Via::kCursor, true, 0},
    // T1 and T2, with no coordination at all: the second load may also run
    // inside the first callback's read, on its thread.
    {"TwoSlowCallbacksUncoordinated", false, false, Via::kCursor, 1, 0, Via::kCursor, false, 200},
    // T1 (its parse stays on it inside the callback) and T2.
    {"TypedParseInTheCallback", false, false, Via::kTypedParse, 1, 0, Via::kCursor, true, 0},
    // The workers of T1's and T2's cursors, and those of the two callbacks'
    // cursors, or the callbacks' threads where those make the chunks
    // themselves.
    {"PrefetchWorkers", true, false, Via::kCursor, 1, 0, Via::kCursor, true, 0},
    // T1, the worker of its callback's cursor of the second workbook, and
    // the worker of T2's cursor of that workbook, whose load of block b
    // calls back into the first.
    {"ChainThroughASecondWorkbooksWorker", false, true, Via::kCursor, 1, 0, Via::kCursor, true, 0},
    // T1 and whichever thread of T2's parallel parse loads block b; T2's
    // parse returns whole.
    {"ParallelParseOnTheOtherThread", false, false, Via::kCursor, 1, 0, Via::kTypedParse, true, 0},
};
INSTANTIATE_TEST_SUITE_P(Rings, CrossedLoadsConcurrentTest, ::testing::ValuesIn(kRings), CaseName);

// Callbacks that call in and contend for the third sheet's blocks, which no
// one else holds: no ring, so no refusal.
constexpr CrossedCase kNoRings[] = {
    {"ThirdSheet", false, false, Via::kCursor, 2, 2, Via::kCursor, true, 0},
    {"ThirdSheetPrefetchWorkers", true, false, Via::kCursor, 2, 2, Via::kCursor, true, 0},
};
INSTANTIATE_TEST_SUITE_P(NoRings, CrossedLoadsConcurrentTest, ::testing::ValuesIn(kNoRings), CaseName);

// One host thread and three prefetching cursors, opened beforehand. The
// host reads P (sheet 0); P's worker loads block a, and its callback reads
// Q (sheet 1), whose worker loads block b; that callback reads R (sheet 0),
// whose worker needs block a: a ring of three workers. With too few workers
// for that, a callback's thread makes the chunks itself and the ring closes
// on fewer threads, or on one (R then needs the block its own thread is
// loading).
TEST(WorkerRingConcurrentTest, ThreePrefetchWorkersUnderOneHostThread) {
  Watchdog watchdog("three prefetch workers under one host thread");
  const Book& book = TheBook();
  Host host(book);
  const uint64_t wb = Open(host, true);
  ASSERT_NE(wb, 0u);
  SheetRead p{"the host's cursor P of sheet 0", 0};
  SheetRead q{"cursor Q of sheet 1, read in the load of block a", 1};
  SheetRead r{"cursor R of sheet 0, read in the load of block b", 0};
  for (SheetRead* read : {&p, &q, &r}) ASSERT_EQ(tb_rows_open(wb, read->sheet, &read->cursor), TB_OK) << LastError();
  host.Arm(0, book.MiddleBlock(0), [&] { ReadCursor(q); });
  host.Arm(1, book.MiddleBlock(1), [&] { ReadCursor(r); });
  ReadCursor(p);

  const Host::Record a = host.Ran(0);
  const Host::Record b = host.Ran(1);
  ASSERT_TRUE(a.ran && b.ran);
  EXPECT_NE(a.thread, std::this_thread::get_id()) << "block a was loaded on the host thread, not on a worker";
  // Nobody else reads sheet 1: block b is first needed inside Q's read.
  EXPECT_LT(a.order, b.order);
  ExpectWhole(p);
  ExpectOneRefusal(q, r, a.thread == b.thread, true);
  CloseCursors({&p, &q, &r});
  EXPECT_EQ(tb_close(wb), TB_OK);
}

// The host's first `rows` rows of a cursor, checked, after which it leaves
// the cursor to its producer.
void ReadRowsAndLeave(SheetRead& r, int64_t rows) {
  while (r.rows < rows && r.wrong.empty()) {
    NativeRow row{};
    r.status = tb_rows_next_view(r.cursor, &row);
    if (r.status != TB_OK) {
      r.message = LastError();
      r.wrong = "the read failed";
      break;
    }
    r.wrong = CheckRow(r.sheet, r.rows, row);
    ++r.rows;
  }
  EXPECT_TRUE(r.wrong.empty()) << Describe(r);
}

// Closes the workbook, the last holder of the source, whose close callback
// then runs once, after its last read: possibly on a worker, once a closed
// cursor's round has let go of the source after tb_close returned.
void ExpectClosedOnceAfterItsLastRead(Host& host, uint64_t wb) {
  EXPECT_EQ(host.closes.load(), 0) << "the source was closed before its workbook";
  EXPECT_EQ(tb_close(wb), TB_OK);
  EXPECT_TRUE(tabulo::testing::AwaitCondition([&] { return host.close_returned.load(); }, WatchdogLimit()))
      << "the source's close callback did not run";
  EXPECT_EQ(host.closes.load(), 1);
  EXPECT_EQ(host.reads_in_flight_at_close.load(), 0) << "the source was closed during a read";
  EXPECT_EQ(host.reads_after_close.load(), 0) << "the source was read after its close";
}

// Two prefetching cursors, X of sheet 0 and Y of sheet 1, each read a few
// hundred rows by the host and then left; no export runs with either after
// that. X's producer, on a worker inside the load of a block of sheet 0,
// closes Y, while Y's producer, on another worker inside the load of a block
// of sheet 1, closes X. Each close stops its cursor's producer, which waits
// for that producer's running round, and each round is running the very
// callback that waits for the other: a ring of two closes. A close from a
// callback must not wait for ever: where its wait would close the ring it
// returns, and each round ends, freeing what it holds, once its callback
// has returned. The source is closed once, after its last read.
//
// Which blocks the producers load there: the inflater reads the compressed
// part 64 KiB at a time and decodes all it has, up to its 160 KiB window,
// before it copies out, so at a ratio between 2:1 and 3:1 (these parts
// compress about 2.4:1) its third read comes while the producer makes its
// third or fifth 64 KiB chunk. The host's 600 rows, some 80 KiB of XML, lie
// in the first two chunks: it never waits for the chunk a hook holds, and
// having taken two chunks it lets at least five be made (a parked producer
// resumes once the queue of four has drained to two), so each producer
// reaches its hooked block without a further read.
TEST(WorkerRingConcurrentTest, TwoProducersCloseEachOthersCursor) {
  if (AvailableCpus() < 2) {
    GTEST_SKIP() << "Each producer's callback holds a worker until the other's has started: this needs two workers.";
  }
  Watchdog watchdog("two producers closing each other's cursor");
  const Book& book = TheBook();
  constexpr int64_t kHostRows = 600;
  constexpr int64_t kHookedRead = 2;
  for (const int32_t sheet : {0, 1}) {
    const int64_t compressed = book.data_end[sheet] - book.data_begin[sheet];
    EXPECT_GT(book.xml_bytes[sheet], 2 * compressed) << "sheet " << sheet;
    EXPECT_LT(book.xml_bytes[sheet], 3 * compressed) << "sheet " << sheet;
    const int64_t host_xml = kHostRows * book.xml_bytes[sheet] / kRows;
    EXPECT_GT(host_xml, kChunkBytes) << "sheet " << sheet;
    EXPECT_LT(host_xml, 2 * kChunkBytes) << "sheet " << sheet;
  }
  Host host(book);
  host.with_close = true;
  const uint64_t wb = Open(host, true);
  ASSERT_NE(wb, 0u);
  SheetRead x{"the host's rows of cursor X of sheet 0", 0};
  SheetRead y{"the host's rows of cursor Y of sheet 1", 1};
  SheetRead z{"cursor Z of sheet 2, read after the closes", 2};
  for (SheetRead* r : {&x, &y, &z}) ASSERT_EQ(tb_rows_open(wb, r->sheet, &r->cursor), TB_OK) << LastError();

  // What a hook's close returned, and a read of the closed id right after.
  struct Closing {
    explicit Closing(const char* of) : what(of) {}
    const char* what;
    int32_t status = 1;
    std::string message;
    int32_t read_after = 1;
  };
  Closing x_closes_y{"X's producer closing Y"};
  Closing y_closes_x{"Y's producer closing X"};
  Notification host_left;
  Notification in_x;
  Notification in_y;
  const auto close_cursor = [](uint64_t cursor, Closing& closing) {
    closing.status = tb_rows_close(cursor);
    if (closing.status != TB_OK) closing.message = LastError();
    NativeRow row{};
    closing.read_after = tb_rows_next_view(cursor, &row);
  };
  host.Arm(0, book.FirstBlockOfRead(0, kHookedRead), [&] {
    in_x.Notify();
    in_y.Wait();
    host_left.Wait();
    close_cursor(y.cursor, x_closes_y);
  });
  host.Arm(1, book.FirstBlockOfRead(1, kHookedRead), [&] {
    in_y.Notify();
    in_x.Wait();
    host_left.Wait();
    close_cursor(x.cursor, y_closes_x);
  });
  for (SheetRead* r : {&x, &y}) ReadRowsAndLeave(*r, kHostRows);
  host_left.Notify();
  // The producers may reach their blocks only now.
  in_x.Wait();
  in_y.Wait();

  const Host::Record a = host.Ran(0);
  const Host::Record b = host.Ran(1);
  ASSERT_TRUE(a.ran && b.ran);
  // Otherwise the case did not take the shape it means.
  EXPECT_NE(a.thread, std::this_thread::get_id()) << "X's block was loaded on the host thread, not on a worker";
  EXPECT_NE(b.thread, std::this_thread::get_id()) << "Y's block was loaded on the host thread, not on a worker";
  EXPECT_NE(a.thread, b.thread);
  for (const Closing* closing : {&x_closes_y, &y_closes_x}) {
    EXPECT_EQ(closing->status, TB_OK) << closing->what << ": " << closing->message;
    EXPECT_EQ(closing->read_after, TB_UNKNOWN_HANDLE) << closing->what;
  }
  for (const SheetRead* r : {&x, &y}) {
    NativeRow row{};
    EXPECT_EQ(tb_rows_next_view(r->cursor, &row), TB_UNKNOWN_HANDLE) << r->name;
    EXPECT_EQ(row.cell_count, 0);
    EXPECT_EQ(tb_rows_close(r->cursor), TB_UNKNOWN_HANDLE) << r->name;
  }

  // The blocks both rounds held, and the sheet no one had read, read whole.
  ReadCursor(z);
  ExpectWhole(z);
  for (const int32_t sheet : {0, 1}) {
    SheetRead parse{"tb_parse_typed of sheet " + std::to_string(sheet) + " after the closes", sheet};
    ParseTyped(parse, wb);
    ExpectWhole(parse);
  }
  EXPECT_EQ(tb_rows_close(z.cursor), TB_OK);
  ExpectClosedOnceAfterItsLastRead(host, wb);
}

// The shape of one: a prefetching cursor's producer, inside the load of a
// block of its sheet, closes that very cursor from the callback. The close
// stops the producer, whose running round is the one making the call, so
// it must not wait for it: it returns, and the round ends, freeing what it
// holds, once the callback has returned. Blocks as in the case above.
TEST(WorkerRingConcurrentTest, AProducerClosesItsOwnCursor) {
  Watchdog watchdog("a producer closing its own cursor");
  const Book& book = TheBook();
  constexpr int64_t kHostRows = 600;
  constexpr int64_t kHookedRead = 2;
  Host host(book);
  host.with_close = true;
  const uint64_t wb = Open(host, true);
  ASSERT_NE(wb, 0u);
  SheetRead x{"the host's rows of cursor X of sheet 0", 0};
  ASSERT_EQ(tb_rows_open(wb, x.sheet, &x.cursor), TB_OK) << LastError();
  Notification host_left;
  Notification in_x;
  int32_t closed = 1;
  int32_t read_after = 1;
  host.Arm(0, book.FirstBlockOfRead(0, kHookedRead), [&] {
    in_x.Notify();
    host_left.Wait();
    closed = tb_rows_close(x.cursor);
    NativeRow row{};
    read_after = tb_rows_next_view(x.cursor, &row);
  });
  ReadRowsAndLeave(x, kHostRows);
  host_left.Notify();
  in_x.Wait();
  const Host::Record a = host.Ran(0);
  ASSERT_TRUE(a.ran);
  EXPECT_NE(a.thread, std::this_thread::get_id()) << "X's block was loaded on the host thread, not on a worker";
  EXPECT_EQ(closed, TB_OK) << LastError();
  EXPECT_EQ(read_after, TB_UNKNOWN_HANDLE);
  NativeRow row{};
  EXPECT_EQ(tb_rows_next_view(x.cursor, &row), TB_UNKNOWN_HANDLE);
  SheetRead parse{"tb_parse_typed of sheet 0 after the close", 0};
  ParseTyped(parse, wb);
  ExpectWhole(parse);
  ExpectClosedOnceAfterItsLastRead(host, wb);
}

// Two threads need one block and no callback calls in. T1's load holds
// until T2 has read the rows before the block (a cursor's reads are the
// same on every cursor of a sheet, so T2's next read needs it), then goes
// on. Whether T2 then waits for the load or finds it done cannot be
// forced; either way both read whole.
TEST(WaitWithoutRingConcurrentTest, TwoThreadsNeedingOneBlock) {
  const Book& book = TheBook();
  for (const int64_t quarters : {1, 2, 3}) {
    const std::string what = "two threads needing block " + std::to_string(quarters) + "/4 of sheet 0";
    SCOPED_TRACE(what);
    Watchdog watchdog(what);
    Host host(book);
    const uint64_t wb = Open(host, false);
    ASSERT_NE(wb, 0u);
    SheetRead first{"T1's cursor", 0};
    SheetRead second{"T2's cursor", 0};
    ASSERT_EQ(tb_rows_open(wb, 0, &first.cursor), TB_OK) << LastError();
    ASSERT_EQ(tb_rows_open(wb, 0, &second.cursor), TB_OK) << LastError();
    std::atomic<int64_t> first_rows{0};
    int64_t rows_before = -1;  // written before in_load is notified
    Notification in_load;
    Notification second_there;
    host.Arm(0, book.BlockAt(0, quarters), [&] {
      rows_before = first_rows.load();
      in_load.Notify();
      second_there.Wait();
    });
    std::thread t1([&] { ReadCursor(first, [&](int64_t rows) { first_rows.store(rows); }); });
    std::thread t2([&] {
      in_load.Wait();
      if (rows_before == 0) second_there.Notify();
      ReadCursor(second, [&](int64_t rows) {
        if (rows == rows_before) second_there.Notify();
      });
    });
    t1.join();
    t2.join();
    EXPECT_GT(rows_before, 0);
    ExpectWhole(first);
    ExpectWhole(second);
    CloseCursors({&first, &second});
    EXPECT_EQ(tb_close(wb), TB_OK);
  }
}

// A slow host: every block around a and b takes 20 ms, while four threads
// read sheets 0 and 1, two each, so that the others wait for each slow
// load. Slow is not stuck: nothing is refused.
TEST(WaitWithoutRingConcurrentTest, SlowHostReadByFourThreads) {
  const Book& book = TheBook();
  for (const bool prefetch : {false, true}) {
    const std::string what = std::string("slow host, background decompression ") + (prefetch ? "on" : "off");
    SCOPED_TRACE(what);
    Watchdog watchdog(what);
    Host host(book);
    for (int32_t sheet : {0, 1}) {
      const int64_t middle = book.MiddleBlock(sheet);
      host.slow_blocks.emplace_back(middle - 2, middle + 2);
    }
    host.slow_for = std::chrono::milliseconds(20);
    const uint64_t wb = Open(host, prefetch);
    ASSERT_NE(wb, 0u);
    SheetRead reads[4] = {{"cursor 1 of sheet 0", 0}, {"cursor 2 of sheet 0", 0}, {"cursor 1 of sheet 1", 1},
                          {"cursor 2 of sheet 1", 1}};
    for (SheetRead& r : reads) ASSERT_EQ(tb_rows_open(wb, r.sheet, &r.cursor), TB_OK) << LastError();
    std::vector<std::thread> threads;
    for (SheetRead& r : reads) threads.emplace_back([&r] { ReadCursor(r); });
    for (std::thread& t : threads) t.join();
    for (const SheetRead& r : reads) ExpectWhole(r);
    CloseCursors({&reads[0], &reads[1], &reads[2], &reads[3]});
    EXPECT_EQ(tb_close(wb), TB_OK);
  }
}

// A callback on a prefetch worker, inside the load of block a, is slow
// (100 ms), then reads sheet 1 while another host thread reads it too,
// starting together: the two cursors' workers contend for sheet 1's
// blocks, and neither waits for anything the callback's thread holds.
TEST(WaitWithoutRingConcurrentTest, SlowCallbackOnAWorkerReadsASheetAnotherThreadReads) {
  Watchdog watchdog("slow callback on a worker");
  const Book& book = TheBook();
  Host host(book);
  const uint64_t wb = Open(host, true);
  ASSERT_NE(wb, 0u);
  SheetRead outer{"T1's cursor of sheet 0", 0};
  SheetRead inner{"the callback's cursor of sheet 1", 1};
  SheetRead other{"T2's cursor of sheet 1", 1};
  for (SheetRead* r : {&outer, &inner, &other}) ASSERT_EQ(tb_rows_open(wb, r->sheet, &r->cursor), TB_OK) << LastError();
  Notification reading;
  host.Arm(0, book.MiddleBlock(0), [&] {
    SleepFor(100);
    reading.Notify();
    ReadCursor(inner);
  });
  std::thread t1([&] { ReadCursor(outer); });
  std::thread t2([&] {
    reading.Wait();
    ReadCursor(other);
  });
  t1.join();
  t2.join();
  const Host::Record a = host.Ran(0);
  ASSERT_TRUE(a.ran);
  EXPECT_NE(a.thread, outer.thread) << "block a was loaded on T1, not on a worker";
  for (const SheetRead* r : {&outer, &inner, &other}) ExpectWhole(*r);
  CloseCursors({&outer, &inner, &other});
  EXPECT_EQ(tb_close(wb), TB_OK);
}

}  // namespace
