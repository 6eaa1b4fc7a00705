// A seeded, randomized stress of read callbacks that call back into the
// library, through the C ABI alone. The fixed shapes of
// wait_cycle_concurrent_test.cpp show that each kind of ring is refused;
// this host looks for the interleavings no fixed shape forces: a waiter on
// a block gate that its runner releases while other releases of that
// gate's waiters fall between its look at the gate and its sleep; closes
// from producers' callbacks that wait for each other's round, or for their
// own.
//
// The host: one callback source over a workbook of six sheets of 5000 x 5
// numbers (XLSX or XLSB, per run), with 4 KiB cache blocks, read by two
// workbooks, the second with background decompression; in some runs also a
// CSV source of one sheet, read by row cursors and by parallel typed
// parses. In some runs each cache keeps only 48 blocks, so blocks are
// evicted and loaded again. Every cell is a function of its sheet, row and
// column, so every read is checked cell by cell. Cursors are opened
// beforehand; 2 to 8 host threads make 1 to 3 reads each: drains, partial
// reads of 100 to 1500 rows (the cursor is then left idle, its producer
// refilling behind it), and typed parses. At 1 in 8 block loads, on
// whatever thread runs them (host thread, prefetch worker, parse worker),
// the callback sleeps 0 to 5 ms half the time, as a slow host does, then
// reads on, nested up to three deep on one thread: a cursor of its own, a
// typed parse, or an idle pre-opened cursor (so that it may wait for a
// producer that waits for this very load); in two runs of three it may
// instead close an idle pre-opened prefetching cursor, whose producer may
// be the very one inside this load. A handle is used by one thread at a
// time: workbooks and idle cursors are claimed by an atomic exchange, which
// a callback only tries and never waits for, so the host never waits for
// itself.
//
// Two modes:
// - No ring. A load ranks by the bytes of its block: bytes of sheet k's ZIP
//   entry (local header and data) rank k, other package bytes rank 6, the
//   CSV source 7 or -1 (per run). A callback in a load of rank r reads and
//   closes only sheets ranked above r. Reading sheet s needs only blocks
//   holding its entry, so of rank s or more (the entries lie in sheet
//   order, so reading ahead past an entry meets higher ranks only), and the
//   shared strings and other parts rank 6. A thread waits only for work of
//   a higher rank than any load it is inside (a block, a producer's round,
//   a close's wait for that round), and whoever runs that work waits higher
//   still, so no chain of waits can return to its start: every read must
//   be whole, and any refusal fails the run.
// - Any ring. Any sheet of any source may be read or closed: a read ends
//   whole, or with -5 and one of the documented messages after a correct
//   prefix, its cursor ended. The host threads' own reads own no work
//   anyone could wait for, so they always end whole.
// In both, every close returns 0, and each source's close runs exactly
// once, after its last read_at.
//
// Seeding: a run's plan (format, cache, closes, threads and their reads,
// the idle cursors) comes from its seed, and each load's decision (whether
// it calls in, its sleep, what it reads or closes) from the seed, the
// source, the block and how often that block was loaded before. The
// threads' timing is not replayable, so a replay repeats the plan only as
// far as the loads happen in the same order. A failure prints the seed;
// TABULO_STRESS_SEED=<n> runs that one plan. Otherwise each case starts
// new runs until TABULO_STRESS_SECONDS (default 3) have passed. Each run
// sits under a watchdog (TABULO_TEST_WATCHDOG_SECONDS, default 60) that
// names the seed and ends the process: a ring that is not broken waits for
// ever.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tabulo/tabulo.h"
#include "tests/core/parallel/handshake.h"
#include "tests/native/zip_entry_places.h"

namespace {

constexpr int32_t kSheets = 6;
constexpr int64_t kSheetRows = 5000;
// Large enough that a parallel typed parse cuts the CSV into several ranges.
constexpr int64_t kCsvRows = 12000;
constexpr int32_t kColumns = 5;
constexpr int64_t kBlockBytes = 4096;
constexpr int64_t kSmallCacheBlocks = 48;
constexpr int kMaxDepth = 3;

// Ranks of the bytes a load holds (see the top of the file).
constexpr int32_t kPartsRank = kSheets;
constexpr int32_t kCsvHighRank = kSheets + 1;
constexpr int32_t kCsvLowRank = -1;

std::string LastError() {
  int32_t len = 0;
  const char* p = tb_last_error_ptr(&len);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(len));
}

const std::string kEnded =
    " A row cursor, typed reader or Arrow stream that made this read has ended: open a new one after the "
    "callback returns.";
std::string Elsewhere(const std::string& work) {
  return work +
         " is under way on another thread that is waiting for this thread's work, so this thread cannot wait for "
         "it: a read callback called back into the library." +
         kEnded;
}
std::string Here(const std::string& work) {
  return work +
         " is under way on this thread and called back into the library, which needs it; the callback "
         "cannot wait for its own load." +
         kEnded;
}
const std::string kRefusals[] = {
    Elsewhere("The source cache's read of a block"),
    Elsewhere("The background decompression"),
    Elsewhere("The shared-string load"),
    Here("The source cache's read of a block"),
    Here("The shared-string load"),
};
bool Documented(const std::string& message) {
  return std::find(std::begin(kRefusals), std::end(kRefusals), message) != std::end(kRefusals);
}

long long EnvNumber(const char* name, long long fallback) {
  const char* text = std::getenv(name);
  long long value = 0;
  if (text == nullptr) return fallback;
  const auto [end, error] = std::from_chars(text, text + std::strlen(text), value);
  return error == std::errc() && *end == '\0' && value > 0 ? value : fallback;
}

std::optional<uint64_t> ReplaySeed() {
  const char* text = std::getenv("TABULO_STRESS_SEED");
  uint64_t seed = 0;
  if (text == nullptr) return std::nullopt;
  const auto [end, error] = std::from_chars(text, text + std::strlen(text), seed);
  if (error != std::errc() || *end != '\0') {
    ADD_FAILURE() << "TABULO_STRESS_SEED='" << text << "' is not a number";
    return std::nullopt;
  }
  return seed;
}

uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}
uint64_t Mix(std::initializer_list<uint64_t> parts) {
  uint64_t h = 0;
  for (const uint64_t part : parts) h = SplitMix(h ^ part);
  return h;
}
// mt19937_64's output is fixed by the standard, its distributions are not:
// a plain modulus keeps a seed's plan the same under every library.
int64_t Pick(std::mt19937_64& rng, int64_t n) { return static_cast<int64_t>(rng() % static_cast<uint64_t>(n)); }

// Which of a run's workbooks a read goes through.
enum Book : int32_t { kPlain = 0, kPrefetch = 1, kCsv = 2 };
constexpr int32_t kBooks = 3;

struct Target {
  int32_t book;
  int32_t sheet;
};

int64_t TotalRows(const Target& t) { return t.book == kCsv ? kCsvRows : kSheetRows; }

// Below 2^40, so exact in every reader (XLSB keeps numbers as doubles); the
// CSV's cells are sheet 6's.
int64_t Value(const Target& t, int64_t row, int32_t column) {
  const uint64_t sheet = t.book == kCsv ? kSheets : static_cast<uint64_t>(t.sheet);
  return static_cast<int64_t>(
      SplitMix(((sheet << 20) + static_cast<uint64_t>(row)) * kColumns + static_cast<uint64_t>(column)) >> 24);
}

// The bytes a source serves, and the rank of each of its blocks.
struct File {
  std::vector<uint8_t> bytes;
  std::vector<int32_t> block_rank;  // workbooks only
};

std::vector<uint8_t> Write(int32_t format, int32_t sheets, int64_t rows, int32_t book) {
  uint64_t w = 0;
  EXPECT_EQ(tb_open_write_handle_to_memory(format, nullptr, &w), TB_OK) << LastError();
  for (int32_t sheet = 0; sheet < sheets; ++sheet) {
    const std::string name = "s" + std::to_string(sheet + 1);
    EXPECT_EQ(tb_start_sheet(w, name.data(), static_cast<int32_t>(name.size())), TB_OK) << LastError();
    for (int64_t row = 0; row < rows; ++row) {
      int32_t status = tb_start_row(w);
      for (int32_t c = 0; c < kColumns; ++c) status |= tb_write_int64(w, Value({book, sheet}, row, c));
      EXPECT_EQ(status | tb_end_row(w), TB_OK) << LastError();
    }
    EXPECT_EQ(tb_end_sheet(w), TB_OK) << LastError();
  }
  return tabulo::testing::TakeWrittenBytes(w);
}

File MakeWorkbook(int32_t format) {
  File file;
  file.bytes = Write(format, kSheets, kSheetRows, kPlain);
  const std::vector<uint8_t>& b = file.bytes;
  const std::string suffix = format == TB_FORMAT_XLSB ? ".bin" : ".xml";
  int64_t entry_begin[kSheets];
  int64_t entry_end[kSheets];
  std::fill(std::begin(entry_begin), std::end(entry_begin), -1);
  for (const tabulo::testing::ZipEntryPlace& entry : tabulo::testing::ZipEntryPlaces(b)) {
    for (int32_t sheet = 0; sheet < kSheets; ++sheet) {
      if (entry.name != "xl/worksheets/sheet" + std::to_string(sheet + 1) + suffix) continue;
      entry_begin[sheet] = entry.local;
      entry_end[sheet] = entry.End();
    }
  }
  std::vector<int32_t> byte_rank(b.size(), kPartsRank);
  for (int32_t sheet = 0; sheet < kSheets; ++sheet) {
    EXPECT_GE(entry_begin[sheet], 0) << "no entry for sheet " << sheet;
    // The ranks hold only with the entries in sheet order: reading ahead
    // past the end of one must meet higher ranks.
    if (sheet > 0) {
      EXPECT_GE(entry_begin[sheet], entry_end[sheet - 1]) << "sheet " << sheet;
    }
    for (int64_t i = std::max<int64_t>(entry_begin[sheet], 0); i < entry_end[sheet]; ++i) {
      byte_rank[static_cast<size_t>(i)] = sheet;
    }
  }
  file.block_rank.assign((b.size() + kBlockBytes - 1) / kBlockBytes, -1);
  for (size_t i = 0; i < b.size(); ++i) {
    int32_t& rank = file.block_rank[i / kBlockBytes];
    rank = std::max(rank, byte_rank[i]);
  }
  // Every sheet spans many blocks, well beyond a small cache's.
  EXPECT_GT(b.size(), static_cast<size_t>(3 * kSmallCacheBlocks * kBlockBytes));
  return file;
}

const File& Workbook(int32_t format) {
  static const File xlsx = MakeWorkbook(TB_FORMAT_XLSX);
  static const File xlsb = MakeWorkbook(TB_FORMAT_XLSB);
  return format == TB_FORMAT_XLSB ? xlsb : xlsx;
}

const File& Csv() {
  static const File csv{Write(TB_FORMAT_CSV, 1, kCsvRows, kCsv), {}};
  return csv;
}

enum class Mode { kNoRing, kAnyRing };
const char* Name(Mode mode) { return mode == Mode::kNoRing ? "no ring" : "any ring"; }

struct OuterRead {
  enum class Kind { kDrain, kPartial, kParse } kind;
  Target target;
  int64_t rows = 0;    // kPartial
  int32_t degree = 0;  // kParse
  size_t cursor = 0;   // kDrain, kPartial: its pre-opened cursor
};

struct Plan {
  uint64_t seed = 0;
  Mode mode = Mode::kNoRing;
  int32_t format = TB_FORMAT_XLSX;
  bool csv = false;
  int32_t csv_rank = kCsvHighRank;
  bool small_cache = false;
  // Callbacks close idle prefetching cursors.
  bool closes = false;
  std::vector<std::vector<OuterRead>> threads;
  // Opened beforehand, in this order: the outer reads' cursors, then those
  // left idle from the start.
  std::vector<Target> cursors;
};

Target RandomTarget(std::mt19937_64& rng, bool csv) {
  if (csv && Pick(rng, 5) == 0) return {kCsv, 0};
  return {static_cast<int32_t>(Pick(rng, 2)), static_cast<int32_t>(Pick(rng, kSheets))};
}

Plan MakePlan(uint64_t seed, Mode mode) {
  std::mt19937_64 rng(Mix({seed, 1}));
  Plan plan;
  plan.seed = seed;
  plan.mode = mode;
  plan.format = Pick(rng, 2) == 0 ? TB_FORMAT_XLSX : TB_FORMAT_XLSB;
  plan.csv = Pick(rng, 3) != 0;
  plan.csv_rank = Pick(rng, 2) == 0 ? kCsvHighRank : kCsvLowRank;
  plan.small_cache = Pick(rng, 2) == 0;
  plan.closes = Pick(rng, 3) != 0;
  plan.threads.resize(static_cast<size_t>(2 + Pick(rng, 7)));
  for (std::vector<OuterRead>& reads : plan.threads) {
    reads.resize(static_cast<size_t>(1 + Pick(rng, 3)));
    for (OuterRead& r : reads) {
      const int64_t kind = Pick(rng, 20);
      r.target = RandomTarget(rng, plan.csv);
      if (kind < 8) {
        r.kind = OuterRead::Kind::kDrain;
      } else if (kind < 15) {
        r.kind = OuterRead::Kind::kPartial;
        r.rows = 100 + Pick(rng, 1400);
      } else {
        r.kind = OuterRead::Kind::kParse;
        r.degree = static_cast<int32_t>(2 + Pick(rng, 3));
        continue;
      }
      r.cursor = plan.cursors.size();
      plan.cursors.push_back(r.target);
    }
  }
  // Mostly prefetching: their producers are what a callback may wait for.
  for (int64_t n = 2 + Pick(rng, 5); n > 0; --n) {
    Target t = RandomTarget(rng, plan.csv);
    if (t.book == kPlain && Pick(rng, 3) != 0) t.book = kPrefetch;
    plan.cursors.push_back(t);
  }
  return plan;
}

std::string Describe(const Plan& plan) {
  size_t reads = 0;
  for (const auto& t : plan.threads) reads += t.size();
  return "seed " + std::to_string(plan.seed) + " (mode " + Name(plan.mode) + "; " +
         (plan.format == TB_FORMAT_XLSB ? "XLSB" : "XLSX") +
         (plan.csv ? std::string(", CSV ranked ") + (plan.csv_rank < 0 ? "low" : "high") : "") +
         (plan.small_cache ? ", 48-block caches" : "") + (plan.closes ? ", closes" : "") + ", " +
         std::to_string(plan.threads.size()) + " host threads, " + std::to_string(reads) + " outer reads, " +
         std::to_string(plan.cursors.size()) + " cursors opened beforehand)";
}

// One read's result, checked as it was read.
struct Outcome {
  int32_t status = TB_OK;
  std::string message;
  int64_t rows = 0;
  std::string wrong;  // the first cell (or count) that differs from what was written
  bool whole = false;
};

std::string Describe(const Outcome& o) {
  return "status " + std::to_string(o.status) + " after " + std::to_string(o.rows) + " rows" +
         (o.message.empty() ? "" : ", \"" + o.message + "\"") + (o.wrong.empty() ? "" : "; " + o.wrong);
}

std::string CheckRow(const Target& t, int64_t row, const NativeRow& view) {
  const std::string where = "row " + std::to_string(row);
  if (row >= TotalRows(t)) return where + " is past the last";
  if (view.cell_count != kColumns) return where + " has " + std::to_string(view.cell_count) + " cells";
  // CSV cells are text; the workbooks hold numbers.
  const int32_t kind = t.book == kCsv ? 1 : 2;
  for (int32_t c = 0; c < kColumns; ++c) {
    const tb_cell_view& cell = view.cells[c];
    const char* end = cell.text + cell.text_len;
    int64_t v = 0;
    const auto [stop, error] = std::from_chars(cell.text, end, v);
    if (cell.column != c || cell.kind != kind || error != std::errc() || stop != end || v != Value(t, row, c)) {
      return where + " column " + std::to_string(c) + " reads '" + std::string(cell.text, end) + "'";
    }
  }
  return {};
}

// Rows [from, from + limit) of the cursor, or up to its end when limit < 0.
Outcome ReadRows(uint64_t cursor, const Target& t, int64_t from, int64_t limit) {
  Outcome o;
  while (limit < 0 || o.rows < limit) {
    NativeRow row{};
    const int32_t status = tb_rows_next_view(cursor, &row);
    if (status != TB_OK) {
      o.status = status;
      if (status == TB_END) {
        if (o.wrong.empty() && from + o.rows != TotalRows(t)) {
          o.wrong = "the end came after row " + std::to_string(from + o.rows);
        }
      } else {
        o.message = LastError();
      }
      o.whole = status == TB_END && o.wrong.empty();
      return o;
    }
    if (o.wrong.empty()) o.wrong = CheckRow(t, from + o.rows, row);
    ++o.rows;
  }
  o.whole = o.wrong.empty();
  return o;
}

Outcome Parse(uint64_t workbook, const Target& t, int32_t degree) {
  tb_column_spec specs[kColumns];
  for (int32_t c = 0; c < kColumns; ++c) specs[c] = {nullptr, nullptr, 0, c, TB_COLUMN_INT64, 0};
  tb_table table{};
  Outcome o;
  o.status = tb_parse_typed(workbook, t.sheet, specs, kColumns, 0, degree, &table);
  o.rows = table.row_count;
  if (o.status != TB_OK) {
    // Only a failure's: a call that succeeds may leave the message of a
    // failed call its callback made on this thread.
    o.message = LastError();
    if (table.columns != nullptr || table.row_count != 0) o.wrong = "a failed parse handed out a table";
  } else if (table.column_count != kColumns || table.row_count != TotalRows(t)) {
    o.wrong = std::to_string(table.column_count) + " columns of " + std::to_string(table.row_count) + " rows";
  } else {
    for (int32_t c = 0; c < kColumns && o.wrong.empty(); ++c) {
      const NativeColumn& column = table.columns[c];
      const auto* values = static_cast<const int64_t*>(column.values);
      for (int64_t row = 0; row < table.row_count; ++row) {
        if (values[row] != Value(t, row, c) ||
            (column.validity != nullptr && ((column.validity[row / 8] >> (row % 8)) & 1) == 0)) {
          o.wrong =
              "row " + std::to_string(row) + " column " + std::to_string(c) + " holds " + std::to_string(values[row]);
          break;
        }
      }
    }
  }
  o.whole = o.status == TB_OK && o.wrong.empty();
  tb_free_table(&table);
  return o;
}

// How deep the calling-in callbacks on this thread are nested.
thread_local int t_depth = 0;

struct Totals {
  int64_t runs = 0;
  int64_t call_ins = 0;
  int64_t refusals = 0;
  int64_t closes = 0;
};

class Run {
 public:
  explicit Run(const Plan& plan) : plan_(plan) {}
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  void Execute();
  std::vector<std::string> Faults() {
    std::lock_guard<std::mutex> lock(faults_mutex_);
    return faults_;
  }
  // Once every source's close has run nothing reads through this run any
  // more, and it may go.
  bool SourcesClosed() const {
    for (const auto& s : sources_) {
      if (s != nullptr && s->closes.load() == 0) return false;
    }
    return true;
  }
  void AddTo(Totals& totals) const {
    ++totals.runs;
    totals.call_ins += call_ins_.load();
    totals.refusals += refusals_.load();
    totals.closes += closes_.load();
  }

 private:
  struct Source {
    Run* run;
    int32_t book;
    const File* file;
    std::unique_ptr<std::atomic<uint32_t>[]> loads;  // per block, while armed
    std::atomic<int> in_flight{0};
    std::atomic<bool> closed{false};
    std::atomic<int> closes{0};
  };
  // kHeld: its host thread's until that thread's read; kIdle: any thread
  // may claim it; kClaimed: one thread's; kRetired: never read again (at
  // its end, ended by a refusal, or closed).
  enum CursorState : int { kHeld, kIdle, kClaimed, kRetired };
  struct Cursor {
    Target target;
    uint64_t handle = 0;
    std::atomic<int> state{kHeld};
    // Touched only by the thread that holds the cursor.
    int64_t position = 0;
    bool closed = false;
  };

  static int64_t ReadAt(void* user, int64_t offset, uint8_t* buf, int64_t count);
  static void Close(void* user);

  void Fault(const std::string& what) {
    std::lock_guard<std::mutex> lock(faults_mutex_);
    if (faults_.size() < 20) faults_.push_back(what);
  }
  int32_t Rank(const Target& t) const { return t.book == kCsv ? plan_.csv_rank : t.sheet; }
  bool MayRead(int32_t load_rank, const Target& t) const { return plan_.mode == Mode::kAnyRing || Rank(t) > load_rank; }
  // Records a fault unless the read was whole or, where refusals are
  // allowed, refused with a documented message after a correct prefix.
  // True when it was refused.
  bool Judge(const Outcome& o, bool may_refuse, const std::string& what);
  // A refused cursor has ended: every later read repeats the failure.
  void ExpectEnded(uint64_t cursor, const std::string& message, const std::string& what);

  bool TryClaimBook(int32_t book) { return !book_busy_[book].exchange(true, std::memory_order_acquire); }
  void ClaimBook(int32_t book) {
    while (book_busy_[book].exchange(true, std::memory_order_acquire)) book_busy_[book].wait(true);
  }
  void ReleaseBook(int32_t book) {
    book_busy_[book].store(false, std::memory_order_release);
    book_busy_[book].notify_all();
  }
  Cursor* ClaimIdle(uint64_t pick, int32_t load_rank, bool prefetching_only);
  void Release(Cursor& c, bool retire) {
    c.state.store(retire ? kRetired : kIdle, std::memory_order_release);
    c.state.notify_all();
  }

  void OuterThread(const std::vector<OuterRead>& reads);
  void OnBlockLoad(Source& source, int64_t block);
  void CallIn(std::mt19937_64& rng, int32_t load_rank);
  bool ReadOwnCursor(const Target& t, int64_t limit);
  bool ParseInCallback(const Target& t, int32_t degree);
  void ReadIdleCursor(uint64_t pick, int32_t load_rank, int64_t limit);
  bool CloseIdleCursor(uint64_t pick, int32_t load_rank);
  void Finish();

  const Plan& plan_;
  std::unique_ptr<Source> sources_[kBooks];
  uint64_t books_[kBooks] = {};
  std::atomic<bool> book_busy_[kBooks]{};
  std::vector<std::unique_ptr<Cursor>> cursors_;
  std::atomic<bool> armed_{false};
  std::atomic<int> active_{0};  // block loads in OnBlockLoad
  std::atomic<int64_t> call_ins_{0};
  std::atomic<int64_t> refusals_{0};
  std::atomic<int64_t> closes_{0};
  std::mutex faults_mutex_;
  std::vector<std::string> faults_;
};

int64_t Run::ReadAt(void* user, int64_t offset, uint8_t* buf, int64_t count) {
  Source& source = *static_cast<Source*>(user);
  // Sequentially consistent with the close's store and load, so that one
  // of the two sees the other.
  source.in_flight.fetch_add(1);
  if (source.closed.load()) source.run->Fault("a read_at came after the source's close");
  // The cache fetches each block by reads from its aligned start.
  if (offset % kBlockBytes == 0) source.run->OnBlockLoad(source, offset / kBlockBytes);
  const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(source.file->bytes.size()) - offset);
  std::memcpy(buf, source.file->bytes.data() + offset, static_cast<size_t>(n));
  source.in_flight.fetch_sub(1);
  return n;
}

void Run::Close(void* user) {
  Source& source = *static_cast<Source*>(user);
  source.closed.store(true);
  if (source.in_flight.load() != 0) source.run->Fault("the source's close ran while a read_at was in flight");
  source.closes.fetch_add(1);
}

bool Run::Judge(const Outcome& o, bool may_refuse, const std::string& what) {
  if (o.whole) return false;
  if (may_refuse && o.status == TB_ERROR && o.wrong.empty() && Documented(o.message)) {
    refusals_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  Fault(what + ": " + Describe(o));
  return false;
}

void Run::ExpectEnded(uint64_t cursor, const std::string& message, const std::string& what) {
  NativeRow row{};
  const int32_t status = tb_rows_next_view(cursor, &row);
  const std::string again = LastError();
  if (status != TB_ERROR || again != message || row.cell_count != 0) {
    Fault(what + ", refused, then read on: status " + std::to_string(status) + ", \"" + again + "\"");
  }
}

Run::Cursor* Run::ClaimIdle(uint64_t pick, int32_t load_rank, bool prefetching_only) {
  const size_t n = cursors_.size();
  for (size_t i = 0; i < n; ++i) {
    Cursor& c = *cursors_[(pick + i) % n];
    if (!MayRead(load_rank, c.target) || (prefetching_only && c.target.book != kPrefetch)) continue;
    int expected = kIdle;
    if (c.state.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire)) return &c;
  }
  return nullptr;
}

void Run::OuterThread(const std::vector<OuterRead>& reads) {
  for (const OuterRead& r : reads) {
    const std::string what = "a host thread's " +
                             std::string(r.kind == OuterRead::Kind::kParse   ? "tb_parse_typed"
                                         : r.kind == OuterRead::Kind::kDrain ? "drain"
                                                                             : "partial read") +
                             " of book " + std::to_string(r.target.book) + " sheet " + std::to_string(r.target.sheet);
    if (r.kind == OuterRead::Kind::kParse) {
      // A host thread inside no load may wait for a callback's claim.
      ClaimBook(r.target.book);
      const Outcome o = Parse(books_[r.target.book], r.target, r.degree);
      ReleaseBook(r.target.book);
      Judge(o, false, what);
      continue;
    }
    Cursor& c = *cursors_[r.cursor];
    const bool partial = r.kind == OuterRead::Kind::kPartial;
    const Outcome o = ReadRows(c.handle, c.target, 0, partial ? r.rows : -1);
    Judge(o, false, what);
    c.position = o.rows;
    // Left behind: its producer refills the queue the read drew from, and
    // callbacks may read on from here or close it.
    Release(c, !(partial && o.whole));
  }
}

void Run::OnBlockLoad(Source& source, int64_t block) {
  // Counted before it looks, and the end of the run disarms before it
  // waits for the count (both sequentially consistent): a load either sees
  // the run disarmed or is waited for.
  active_.fetch_add(1);
  if (armed_.load()) {
    const uint32_t nth = source.loads[static_cast<size_t>(block)].fetch_add(1, std::memory_order_relaxed);
    std::mt19937_64 rng(Mix({plan_.seed, 2, static_cast<uint64_t>(source.book), static_cast<uint64_t>(block), nth}));
    if (Pick(rng, 8) == 0 && t_depth < kMaxDepth) {
      const int32_t rank = source.book == kCsv ? plan_.csv_rank : source.file->block_rank[static_cast<size_t>(block)];
      ++t_depth;
      call_ins_.fetch_add(1, std::memory_order_relaxed);
      const bool sleeps = Pick(rng, 2) == 0;
      const int64_t ms = Pick(rng, 6);
      // A slow host, not an order the test relies on.
      if (sleeps && ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      CallIn(rng, rank);
      --t_depth;
    }
  }
  active_.fetch_sub(1);
}

void Run::CallIn(std::mt19937_64& rng, int32_t load_rank) {
  std::vector<Target> targets;
  for (int32_t book = 0; book < kBooks; ++book) {
    if (books_[book] == 0) continue;
    for (int32_t sheet = 0; sheet < (book == kCsv ? 1 : kSheets); ++sheet) {
      if (MayRead(load_rank, {book, sheet})) targets.push_back({book, sheet});
    }
  }
  // Every choice is drawn before any is used, so that a replay draws the
  // same whichever claim fails.
  const int64_t action = Pick(rng, 20);
  const uint64_t pick = rng();
  const int64_t target = Pick(rng, 64);
  const bool to_end = Pick(rng, 3) == 0;
  const int64_t rows = 1 + Pick(rng, kSheetRows / 2);
  const int32_t degree = static_cast<int32_t>(1 + Pick(rng, 4));
  if (action < 4 && plan_.closes && CloseIdleCursor(pick, load_rank)) return;
  if (!targets.empty()) {
    const Target& t = targets[static_cast<size_t>(target) % targets.size()];
    const int64_t limit = to_end ? -1 : rows;
    if (action >= 4 && action < 6 && ParseInCallback(t, degree)) return;
    if (action >= 6 && action < 13 && ReadOwnCursor(t, limit)) return;
  }
  ReadIdleCursor(pick, load_rank, to_end ? -1 : rows);
}

bool Run::ReadOwnCursor(const Target& t, int64_t limit) {
  const std::string what =
      "a callback's own cursor of book " + std::to_string(t.book) + " sheet " + std::to_string(t.sheet);
  const bool may_refuse = plan_.mode == Mode::kAnyRing;
  if (!TryClaimBook(t.book)) return false;
  uint64_t cursor = 0;
  const int32_t opened = tb_rows_open(books_[t.book], t.sheet, &cursor);
  const std::string message = opened == TB_OK ? std::string() : LastError();
  ReleaseBook(t.book);
  if (opened != TB_OK) {
    // Opening reads the entry's local header, which may be the block under
    // load on this thread.
    Outcome o;
    o.status = opened;
    o.message = message;
    Judge(o, may_refuse, what + ", opening");
    return true;
  }
  const Outcome o = ReadRows(cursor, t, 0, limit);
  if (Judge(o, may_refuse, what)) ExpectEnded(cursor, o.message, what);
  if (tb_rows_close(cursor) != TB_OK) Fault(what + ": its close failed");
  return true;
}

bool Run::ParseInCallback(const Target& t, int32_t degree) {
  if (!TryClaimBook(t.book)) return false;
  const Outcome o = Parse(books_[t.book], t, degree);
  ReleaseBook(t.book);
  Judge(o, plan_.mode == Mode::kAnyRing,
        "a callback's tb_parse_typed of book " + std::to_string(t.book) + " sheet " + std::to_string(t.sheet));
  return true;
}

void Run::ReadIdleCursor(uint64_t pick, int32_t load_rank, int64_t limit) {
  Cursor* c = ClaimIdle(pick, load_rank, false);
  if (c == nullptr) return;
  const std::string what = "a callback's read of an idle cursor of book " + std::to_string(c->target.book) + " sheet " +
                           std::to_string(c->target.sheet) + " from row " + std::to_string(c->position);
  const Outcome o = ReadRows(c->handle, c->target, c->position, limit);
  const bool refused = Judge(o, plan_.mode == Mode::kAnyRing, what);
  if (refused) ExpectEnded(c->handle, o.message, what);
  c->position += o.rows;
  Release(*c, o.status != TB_OK);
}

bool Run::CloseIdleCursor(uint64_t pick, int32_t load_rank) {
  Cursor* c = ClaimIdle(pick, load_rank, true);
  if (c == nullptr) return false;
  const int32_t status = tb_rows_close(c->handle);
  if (status != TB_OK) {
    Fault("a callback's close of an idle cursor of sheet " + std::to_string(c->target.sheet) + " returned " +
          std::to_string(status) + ", \"" + LastError() + "\"");
  }
  closes_.fetch_add(1, std::memory_order_relaxed);
  c->closed = true;
  Release(*c, true);
  return true;
}

void Run::Execute() {
  const File* files[kBooks] = {&Workbook(plan_.format), &Workbook(plan_.format), plan_.csv ? &Csv() : nullptr};
  for (int32_t book = 0; book < kBooks; ++book) {
    if (files[book] == nullptr) continue;
    auto source = std::make_unique<Source>();
    source->run = this;
    source->book = book;
    source->file = files[book];
    source->loads =
        std::make_unique<std::atomic<uint32_t>[]>((files[book]->bytes.size() + kBlockBytes - 1) / kBlockBytes);
    tb_open_options options{};
    options.struct_size = static_cast<int32_t>(sizeof(tb_open_options));
    options.source_cache_block_bytes = static_cast<int32_t>(kBlockBytes);
    options.source_cache_bytes = plan_.small_cache ? kSmallCacheBlocks * kBlockBytes : 0;
    options.prefetch_decompression = book == kPrefetch ? TB_OPT_TRUE : TB_OPT_FALSE;
    const tb_source callbacks{static_cast<int32_t>(sizeof(tb_source)),
                              0,
                              source.get(),
                              static_cast<int64_t>(files[book]->bytes.size()),
                              &Run::ReadAt,
                              &Run::Close};
    const int32_t format = book == kCsv ? TB_FORMAT_CSV : plan_.format;
    sources_[book] = std::move(source);
    if (tb_open_source(&callbacks, format, &options, &books_[book]) != TB_OK) {
      Fault("opening book " + std::to_string(book) + ": " + LastError());
    }
  }
  for (const Target& t : plan_.cursors) {
    auto c = std::make_unique<Cursor>();
    c->target = t;
    if (books_[t.book] == 0 || tb_rows_open(books_[t.book], t.sheet, &c->handle) != TB_OK) {
      Fault("opening a cursor of book " + std::to_string(t.book) + " sheet " + std::to_string(t.sheet) + ": " +
            LastError());
      c->closed = true;
    }
    cursors_.push_back(std::move(c));
  }
  size_t outer_cursors = 0;
  for (const auto& reads : plan_.threads) {
    for (const OuterRead& r : reads) outer_cursors += r.kind == OuterRead::Kind::kParse ? 0 : 1;
  }
  for (size_t i = outer_cursors; i < cursors_.size(); ++i) cursors_[i]->state.store(kIdle);
  if (Faults().empty()) {
    armed_.store(true);
    std::vector<std::thread> threads;
    for (const auto& reads : plan_.threads) threads.emplace_back([this, &reads] { OuterThread(reads); });
    for (std::thread& t : threads) t.join();
  }
  Finish();
}

void Run::Finish() {
  // Every cursor, once no callback holds it; a callback never waits for
  // this thread, so the claims are given back.
  for (const auto& c : cursors_) {
    for (int state = c->state.load(std::memory_order_acquire); state != kRetired;
         state = c->state.load(std::memory_order_acquire)) {
      if ((state == kIdle || state == kHeld) &&
          c->state.compare_exchange_strong(state, kRetired, std::memory_order_acquire)) {
        break;
      }
      if (state == kClaimed) c->state.wait(kClaimed, std::memory_order_acquire);
    }
    if (!c->closed && tb_rows_close(c->handle) != TB_OK) Fault("closing a cursor at the end: " + LastError());
    c->closed = true;
  }
  // No callback calls in from here on. Those still reading end by
  // themselves: they claim no cursor any more, and a decompression that a
  // close from a callback left running stops once its callback returns.
  armed_.store(false);
  if (!tabulo::testing::AwaitCondition([this] { return active_.load() == 0; })) {
    Fault("callbacks still reading at the end");
  }
  for (int32_t book = 0; book < kBooks; ++book) {
    if (sources_[book] == nullptr) continue;
    Source& source = *sources_[book];
    if (books_[book] == 0) {
      if (source.closes.load() != 1) Fault("a failed open did not close its source once");
      continue;
    }
    if (source.closes.load() != 0) Fault("book " + std::to_string(book) + "'s source closed before its workbook");
    ClaimBook(book);
    if (tb_close(books_[book]) != TB_OK) Fault("closing book " + std::to_string(book) + ": " + LastError());
    books_[book] = 0;
    // The close runs once the workbook and its last cursor are closed, and
    // any decompression left running has stopped: possibly on that
    // decompression's worker, after tb_close has returned.
    if (!tabulo::testing::AwaitCondition([&source] { return source.closes.load() != 0; })) {
      Fault("book " + std::to_string(book) + "'s source was never closed");
    } else if (source.closes.load() != 1) {
      Fault("book " + std::to_string(book) + "'s source closed " + std::to_string(source.closes.load()) + " times");
    }
  }
}

std::chrono::seconds WatchdogLimit() { return std::chrono::seconds(EnvNumber("TABULO_TEST_WATCHDOG_SECONDS", 60)); }

void Stress(Mode mode, const char* test_name) {
  const std::optional<uint64_t> replay = ReplaySeed();
  const auto budget = std::chrono::seconds(EnvNumber("TABULO_STRESS_SECONDS", 3));
  // The fixtures are written once, outside every run's watchdog.
  Workbook(TB_FORMAT_XLSX);
  Csv();
  std::random_device entropy;
  const uint64_t base = (static_cast<uint64_t>(entropy()) << 32) ^ entropy() ^
                        static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  Totals totals;
  const auto start = std::chrono::steady_clock::now();
  do {
    const uint64_t seed = replay.has_value() ? *replay : SplitMix(base + static_cast<uint64_t>(totals.runs));
    const Plan plan = MakePlan(seed, mode);
    auto run = std::make_unique<Run>(plan);
    {
      tabulo::testing::Watchdog watchdog("The wait-ring stress run with " + Describe(plan), WatchdogLimit());
      run->Execute();
    }
    run->AddTo(totals);
    const std::vector<std::string> faults = run->Faults();
    // A source whose close never ran may still call into its run.
    if (!run->SourcesClosed()) run.release();
    if (!faults.empty()) {
      std::string all;
      for (const std::string& f : faults) all += "\n  " + f;
      ADD_FAILURE() << "The run with " << Describe(plan) << " failed:" << all
                    << "\nReplay it with TABULO_STRESS_SEED=" << seed << " --gtest_filter=WaitRingStressConcurrentTest."
                    << test_name;
      break;
    }
  } while (!replay.has_value() && std::chrono::steady_clock::now() - start < budget);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("[ stress   ] %s: %lld runs in %.1f s; %lld callbacks called in, %lld reads refused, %lld closes\n",
              Name(mode), static_cast<long long>(totals.runs), seconds, static_cast<long long>(totals.call_ins),
              static_cast<long long>(totals.refusals), static_cast<long long>(totals.closes));
}

TEST(WaitRingStressConcurrentTest, NoRingNoRefusal) { Stress(Mode::kNoRing, "NoRingNoRefusal"); }

TEST(WaitRingStressConcurrentTest, AnyRingRefusedOrWhole) { Stress(Mode::kAnyRing, "AnyRingRefusedOrWhole"); }

}  // namespace
