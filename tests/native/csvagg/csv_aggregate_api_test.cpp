// tb_csv_aggregate_file / tb_csv_aggregate_memory through C callbacks: the
// sequential and partitioned roads against each other and against Python's
// csv module on committed files, callback accounting through a counting
// fake, failures and their codes, argument messages, paths, the row view's
// size limit, and calls from pool tasks, forked children and many threads.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <latch>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/io/errors.h"
#include "core/parallel/worker_pool.h"
#include "native/csvagg/csv_aggregate_api.h"
#include "native/export_frame.h"
#include "native/last_error.h"
#include "tabulo/tabulo.h"
#include "tests/core/io/temp_path.h"
#include "tests/core/parallel/handshake.h"

namespace tabulo::native {
namespace {

using CsvAggregateApi::ScopedTuning;

// Copies the library's last message with the length it reports, and turns a null pointer into an
// empty string, so a test can compare with "" to say that no message is set. It must run on the
// thread that made the call and before another library call, because that call may replace the
// message.
std::string LastErrorText() {
  int32_t n = 0;
  const char* p = tb_last_error_ptr(&n);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(n));
}

// A file that cannot be opened comes back as an empty string, not as a failure. Callers guard
// against that themselves: the oracle test asserts the number of cases and that the bytes of each
// file are not empty.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string TempPath(const std::string& name) { return ::tabulo::testing::TempPath("csvagg_" + name); }

// The ofstream is a temporary, so it is flushed and closed at the end of its statement, before the
// path is handed to a test that opens the file again. Removing the file is left to the caller.
std::string WriteTemp(const std::string& name, const std::string& bytes) {
  const std::string path = TempPath(name);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

// ---- The folds under test: plain C callbacks ----------------------------

// Records, cell bytes, sums of whole-integer cells per column, and a hash
// of every cell in order that two states combine into exactly: h = h_a *
// p_b + h_b with p the base to the power of the bytes hashed.
struct Agg {
  int64_t records = 0;
  int64_t cell_bytes = 0;
  // Indexed by column and grown just when an integer cell turns up, so trailing columns without
  // integers have no entry. Two lists for the same columns can therefore differ in length until
  // they are padded.
  std::vector<int64_t> sums;
  // Hash 0 with pow 1 is the state of no bytes at all, and combining with it on either side
  // changes nothing. A range that holds no records is then harmless in a merge.
  uint64_t hash = 0;
  uint64_t pow = 1;
};

constexpr uint64_t kBase = 1099511628211ull;

// Adding 1 keeps zero bytes visible: from the empty state one zero byte gives hash 1 and two give
// kBase + 1, where adding the bare byte would leave 0 both times. The arithmetic wraps modulo
// 2^64, which is defined for unsigned types and keeps the combine rule exact.
void HashByte(Agg& a, uint8_t b) {
  a.hash = a.hash * kBase + b + 1;
  a.pow *= kBase;
}

int AggSeed(void** out, void*) {
  *out = new Agg();
  return 0;
}

// Folds one record into the state. Besides the text, the hash takes in the column, the kind and a
// closing byte for each cell and for the record, so a cell that moves to another column or record
// changes the result even when the total text stays the same. A nonzero return is a failure code
// that ends the whole aggregation.
int AggAccumulate(void* state, const NativeRow* row, void*) {
  Agg& a = *static_cast<Agg*>(state);
  ++a.records;
  for (int32_t i = 0; i < row->cell_count; ++i) {
    const tb_cell_view& c = row->cells[i];
    if (c.text[c.text_len] != '\0') return 99;  // every text ends in a NUL
    a.cell_bytes += c.text_len;
    // The column goes in as four bytes, lowest first, taken by shifts, so the hash does not depend
    // on the byte order of the machine.
    for (int k = 0; k < 4; ++k) HashByte(a, static_cast<uint8_t>(c.column >> (8 * k)));
    HashByte(a, static_cast<uint8_t>(c.kind));
    for (int32_t j = 0; j < c.text_len; ++j) HashByte(a, static_cast<uint8_t>(c.text[j]));
    // 0xFE ends a cell and 0xFF below ends a record. Neither value occurs in valid UTF-8, so text
    // in that encoding cannot imitate a boundary.
    HashByte(a, 0xFE);
    int64_t v = 0;
    const char* end = c.text + c.text_len;
    // Steps over one minus sign, so that an empty cell and a lone "-" are turned away before
    // parsing. For "-12" digits points at the 1, while from_chars still starts at the sign.
    const char* digits = c.text_len > 0 && c.text[0] == '-' ? c.text + 1 : c.text;
    if (digits < end && *digits != '+') {
      auto [p, ec] = std::from_chars(c.text, end, v);
      // Parsing has to reach the end of the cell: "12x" yields 12 but stops at the x and is not
      // summed. A number too large for 64 bits reports an error and is skipped as well.
      if (ec == std::errc() && p == end) {
        // A first integer in column 3 grows an empty list to four entries, with zeros for columns
        // 0 to 2.
        if (a.sums.size() <= static_cast<size_t>(c.column)) a.sums.resize(static_cast<size_t>(c.column) + 1);
        a.sums[static_cast<size_t>(c.column)] += v;
      }
    }
  }
  HashByte(a, 0xFF);
  return 0;
}

// Appends the records of from after those of into, so the hash comes out right just when the
// states are merged in input order. Swapped or skipped ranges show up as a different hash even
// though the counts and sums would still agree. The from state is left alive, since the library
// releases it through free_state.
int AggCombine(void* into, void* from, void*) {
  Agg& a = *static_cast<Agg*>(into);
  const Agg& b = *static_cast<const Agg*>(from);
  a.records += b.records;
  a.cell_bytes += b.cell_bytes;
  if (a.sums.size() < b.sums.size()) a.sums.resize(b.sums.size());
  for (size_t i = 0; i < b.sums.size(); ++i) a.sums[i] += b.sums[i];
  // Shifts the left hash past the bytes of the right one. If the left state hashed byte 0 (hash 1)
  // and the right one byte 1 (hash 2, pow kBase), the result is kBase + 2, just what a single
  // state gets from hashing 0 and then 1.
  a.hash = a.hash * b.pow + b.hash;
  a.pow *= b.pow;
  return 0;
}

void AggFree(void* state, void*) { delete static_cast<Agg*>(state); }

csv_aggregation AggCallbacks() {
  // 48 is the exact struct_size the library accepts. The last field is the user pointer handed to
  // each callback; these folds keep everything in their state and leave it null.
  return csv_aggregation{48, 0, AggSeed, AggAccumulate, AggCombine, AggFree, nullptr};
}

// Zero stands for the default throughout: degree 0 means the processor count, header_row 0 no
// header, and delimiter or quote 0 the usual byte. Degree 1 selects the sequential road, which the
// tests use as their reference. The 28 is the exact struct_size required.
csv_parallel_options Options(int32_t degree, int32_t header_row = 0, int32_t delimiter = 0,
                             int32_t quote = 0) {
  return csv_parallel_options{28, degree, header_row, delimiter, quote, 0, 0};
}

struct Result {
  int32_t status = 0;
  Agg agg;
  // Status takes part in the comparison, so a failed run cannot pass as equal to a successful one
  // whose input was empty.
  bool operator==(const Result& o) const {
    return status == o.status && agg.records == o.agg.records && agg.cell_bytes == o.agg.cell_bytes &&
           agg.sums == o.agg.sums && agg.hash == o.agg.hash && agg.pow == o.agg.pow;
  }
};

// The returned state belongs to the caller, so it is copied into the result and then freed here.
// After a failure out is null and the result keeps an empty Agg beside the status. The length is
// passed as int32_t, which limits inputs to less than 2 GiB.
Result RunMemory(const std::string& bytes, const csv_parallel_options& o) {
  const csv_aggregation a = AggCallbacks();
  void* out = nullptr;
  Result r;
  r.status = tb_csv_aggregate_memory(reinterpret_cast<const uint8_t*>(bytes.data()),
                                     static_cast<int32_t>(bytes.size()), &a, &o, &out);
  if (out != nullptr) {
    r.agg = *static_cast<Agg*>(out);
    AggFree(out, nullptr);
  }
  return r;
}

Result RunFile(const std::string& path, const csv_parallel_options& o) {
  const csv_aggregation a = AggCallbacks();
  void* out = nullptr;
  Result r;
  r.status = tb_csv_aggregate_file(path.data(), static_cast<int32_t>(path.size()), &a, &o, &out);
  if (out != nullptr) {
    r.agg = *static_cast<Agg*>(out);
    AggFree(out, nullptr);
  }
  return r;
}

// A minimum of 0 bytes lets even tiny inputs take the partitioned road, which the default
// threshold could keep sequential. It takes effect for as long as the ScopedTuning built from it
// is alive.
ParallelCsvTuning SmallChunks(int64_t chunk) {
  ParallelCsvTuning t;
  t.min_partition_bytes = 0;
  t.chunk_size = chunk;
  return t;
}

// ---- Python's csv module as the oracle ----------------------------------

struct OracleCase {
  std::string file;
  int32_t header_row = 0, delimiter = 0, quote = 0;
  int64_t records = 0, cell_bytes = 0;
  std::vector<int64_t> sums;
};

// Finds the key with its quotes, colon and space, which is the key's length plus 4: for quote the
// match is 9 characters long and the number starts right after it. stoll stops at the first
// character that is not a digit, such as the comma.
int64_t NumberAfter(const std::string& line, const std::string& key) {
  std::string quoted = "\"";
  quoted.append(key).append("\": ");
  const size_t p = line.find(quoted);
  EXPECT_NE(p, std::string::npos) << key;
  return std::stoll(line.substr(p + key.size() + 4));
}

// Reads the file line by line instead of parsing JSON, so each case has to stay on a single line
// with one space after each colon. Lines without a "file" key, such as the brackets around the
// list, are passed over.
std::vector<OracleCase> LoadOracle() {
  std::istringstream in(ReadFile(std::string(TABULO_TEST_DATA_DIR) + "/csvagg/oracle.json"));
  std::vector<OracleCase> cases;
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"file\"") == std::string::npos) continue;
    OracleCase c;
    // The 9 is the length of the search text itself, which puts f on the first character of the
    // name. The name then runs to the next quote, so it cannot contain an escaped one.
    const size_t f = line.find("\"file\": \"") + 9;
    c.file = line.substr(f, line.find('"', f) - f);
    c.header_row = static_cast<int32_t>(NumberAfter(line, "header_row"));
    c.delimiter = static_cast<int32_t>(NumberAfter(line, "delimiter"));
    c.quote = static_cast<int32_t>(NumberAfter(line, "quote"));
    c.records = NumberAfter(line, "records");
    c.cell_bytes = NumberAfter(line, "cell_bytes");
    // Takes the text between the brackets that follow "sums". An empty list gives an empty stream
    // and no entries, and stoll skips the space after each comma.
    const size_t s = line.find('[', line.find("\"sums\"")) + 1;
    std::istringstream sums(line.substr(s, line.find(']', s) - s));
    for (std::string v; std::getline(sums, v, ',');) c.sums.push_back(std::stoll(v));
    cases.push_back(c);
  }
  return cases;
}

TEST(CsvAggregateTest, MatchesPythonCsvOnCommittedFilesOnEveryRoad) {
  const std::vector<OracleCase> cases = LoadOracle();
  // Without this count an unreadable oracle file would give an empty list, and the loops below
  // would pass without checking anything.
  ASSERT_EQ(cases.size(), 5u);
  for (const OracleCase& c : cases) {
    const std::string path = std::string(TABULO_TEST_DATA_DIR) + "/csvagg/" + c.file;
    const std::string bytes = ReadFile(path);
    ASSERT_FALSE(bytes.empty()) << path;
    // Seven bytes is shorter than many records, so cuts land inside fields, quotes and line
    // breaks, and a range may hold no record start at all.
    for (int64_t chunk : {int64_t{0}, int64_t{7}, int64_t{64}, int64_t{1000}}) {
      ScopedTuning tuning(SmallChunks(chunk));
      for (int32_t degree : {1, 0, 2, 3, 8}) {
        SCOPED_TRACE(c.file + " header " + std::to_string(c.header_row) + " chunk " +
                     std::to_string(chunk) + " degree " + std::to_string(degree));
        const csv_parallel_options o = Options(degree, c.header_row, c.delimiter, c.quote);
        const Result m = RunMemory(bytes, o);
        ASSERT_EQ(m.status, 0) << LastErrorText();
        EXPECT_EQ(m.agg.records, c.records);
        EXPECT_EQ(m.agg.cell_bytes, c.cell_bytes);
        std::vector<int64_t> sums = m.agg.sums;
        // Both lists are padded with zeros to the longer length, because the fold leaves out
        // trailing columns without integers while the oracle may list them.
        sums.resize(std::max(sums.size(), c.sums.size()));
        std::vector<int64_t> want = c.sums;
        want.resize(sums.size());
        EXPECT_EQ(sums, want);
        // The oracle has no hash, so the checks above cannot see the order or the text of cells.
        // Comparing the file run with the memory run on the whole Agg covers both for the two ways
        // in.
        EXPECT_TRUE(RunFile(path, o) == m);
      }
    }
  }
}

// Records with quoted line breaks of every kind, doubled quotes, empty
// fields and empty lines, so that small ranges cut inside quoted fields.
std::string Generated(size_t target, uint32_t seed) {
  // mt19937 gives the same sequence for the same seed, so a failing input can be produced again
  // from its size and seed.
  std::mt19937 rng(seed);
  auto word = [&](int n) {
    std::string w;
    for (int i = 0; i < n; ++i) w += static_cast<char>('a' + rng() % 26);
    return w;
  };
  std::string s = "id,qty,text,more\n";
  // The size is tested before each record, so the text ends on a whole record and may run past the
  // target by part of one. Ids count up from 1, which lets a test pick out a single record by its
  // first cell; qty lies between -1000 and 1000.
  for (int64_t id = 1; s.size() < target; ++id) {
    s += std::to_string(id) + "," + std::to_string(static_cast<int>(rng() % 2001) - 1000) + ",";
    switch (rng() % 5) {
      // The field reads back as five letters, LF, three letters, CRLF, then two letters in quotes.
      // The last three quote characters are one doubled quote followed by the closing one.
      case 0: s.append("\"").append(word(5)).append("\n").append(word(3)).append("\r\n\"\"").append(word(2)).append("\"\"\""); break;
      // A quoted field of 304 bytes that holds a delimiter and a bare CR, neither of which may end
      // the cell or the record.
      case 1: s.append("\"").append(word(200)).append(",\r").append(word(100)).append("\""); break;
      case 2: break;
      default: s += word(1 + static_cast<int>(rng() % 20));
    }
    // About a third of the records get a fourth field, so the number of cells varies from row to
    // row.
    if (rng() % 3 == 0) s.append(",").append(word(4));
    // Roughly one record in eleven ends in CRLF and is followed by an empty line, which counts as
    // a record of its own with one empty cell.
    s += rng() % 11 == 0 ? "\r\n\n" : "\n";
  }
  return s;
}

TEST(CsvAggregateTest, PartitionedEqualsSequentialOnGeneratedMegabytes) {
  const std::string bytes = Generated(3 << 20, 7);
  const std::string path = WriteTemp("generated.csv", bytes);
  Result truth;
  {
    truth = RunMemory(bytes, Options(1, 1));
    ASSERT_EQ(truth.status, 0);
    // Guards the comparison itself: two roads that both found next to nothing would also agree.
    ASSERT_GT(truth.agg.records, 10000);
    EXPECT_TRUE(RunFile(path, Options(1, 1)) == truth);
  }
  for (int64_t chunk : {int64_t{0}, int64_t{4093}, int64_t{65536}}) {
    ScopedTuning tuning(SmallChunks(chunk));
    for (int32_t degree : {0, 2, 3, 8}) {
      SCOPED_TRACE("chunk " + std::to_string(chunk) + " degree " + std::to_string(degree));
      EXPECT_TRUE(RunMemory(bytes, Options(degree, 1)) == truth);
      EXPECT_TRUE(RunFile(path, Options(degree, 1)) == truth);
    }
  }
  // The default threshold and chunk size, as a caller gets them.
  EXPECT_TRUE(RunMemory(bytes, Options(4, 1)) == truth);
  std::remove(path.c_str());
}

// ---- The counting fake ----------------------------------------------------

struct Tracker {
  // Guards seeded and frees, because seeds may run on worker threads at the same time. The plain
  // fields for the failure plans are set before the call and just read during it.
  std::mutex mutex;
  std::vector<int*> seeded;  // in seed order
  // Counts frees per pointer, so a double free shows as 2 in a failed check and does not corrupt
  // the heap.
  std::map<void*, int> frees;
  std::atomic<int> accumulates{0};
  std::atomic<int> combines{0};
  std::atomic<int> calls_after_free{0};
  // Raised by the first free and left up. A seed, accumulate or combine that runs later adds to
  // calls_after_free, which is how the rule that freeing comes last is checked.
  std::atomic<bool> freeing{false};
  std::thread::id caller;
  bool free_off_caller = false;
  // Failure plans.
  int seed_fail_at = -1;   // 0-based seed number that stores a pointer, then fails
  int seed_code = 42;
  int combine_fail_at = -1;  // 1-based combine call that fails
  int combine_code = 9;
  std::map<std::string, int> fail_on_cell;  // first cell text -> code
  std::string slow_cell;                    // waits for another failure first
  std::atomic<bool> other_failed{false};
  std::atomic<bool> other_never_failed{false};
  std::atomic<int> seeds{0};
};

// The pointer is stored and recorded even when this seed is the one that fails, so the library has
// to free that state too. The integer inside is the seed number, which names the state in a
// failure message.
int FakeSeed(void** out, void* user) {
  Tracker& t = *static_cast<Tracker*>(user);
  if (t.freeing) ++t.calls_after_free;
  const int n = t.seeds.fetch_add(1);
  int* state = new int(n);
  {
    std::lock_guard<std::mutex> lock(t.mutex);
    t.seeded.push_back(state);
  }
  *out = state;
  return n == t.seed_fail_at ? t.seed_code : 0;
}

int FakeAccumulate(void*, const NativeRow* row, void* user) {
  Tracker& t = *static_cast<Tracker*>(user);
  if (t.freeing) ++t.calls_after_free;
  ++t.accumulates;
  if (row->cell_count > 0 && !t.fail_on_cell.empty()) {
    const std::string first(row->cells[0].text, static_cast<size_t>(row->cells[0].text_len));
    auto it = t.fail_on_cell.find(first);
    if (it != t.fail_on_cell.end()) {
      if (first == t.slow_cell) {
        // Fails only once the later range has: its range runs on another of
        // the loop's threads, which go on while this one waits.
        if (!::tabulo::testing::AwaitCondition([&] { return t.other_failed.load(); })) t.other_never_failed = true;
      } else {
        t.other_failed = true;
      }
      return it->second;
    }
  }
  return 0;
}

// Touches neither state; it just counts the call and fails at the planned one. The increment is
// atomic and returns the new value, so combine numbers start at 1, whereas seed numbers start at
// 0.
int FakeCombine(void*, void*, void* user) {
  Tracker& t = *static_cast<Tracker*>(user);
  if (t.freeing) ++t.calls_after_free;
  const int n = ++t.combines;
  return n == t.combine_fail_at ? t.combine_code : 0;
}

// Records the free without deleting. A real delete would let a later seed receive the same
// address, and the counts of two states would run together.
void FakeFree(void* state, void* user) {
  Tracker& t = *static_cast<Tracker*>(user);
  t.freeing = true;
  if (std::this_thread::get_id() != t.caller) t.free_off_caller = true;
  std::lock_guard<std::mutex> lock(t.mutex);
  ++t.frees[state];
}

struct FakeRun {
  int32_t status = 0;
  void* out = nullptr;
  std::string error;
};

FakeRun RunFake(Tracker& t, const std::string& bytes, const csv_parallel_options& o) {
  t.caller = std::this_thread::get_id();
  const csv_aggregation a{48, 0, FakeSeed, FakeAccumulate, FakeCombine, FakeFree, &t};
  FakeRun r;
  // A non-null marker, so that a failing call which leaves out untouched is caught by the test for
  // null.
  r.out = reinterpret_cast<void*>(1);
  r.status = tb_csv_aggregate_memory(reinterpret_cast<const uint8_t*>(bytes.data()),
                                     static_cast<int32_t>(bytes.size()), &a, &o, &r.out);
  r.error = LastErrorText();
  return r;
}

// Every state but the result freed exactly once, on the calling thread,
// after every other callback; the result never.
void ExpectAccounted(Tracker& t, const FakeRun& r) {
  EXPECT_EQ(t.calls_after_free.load(), 0);
  EXPECT_FALSE(t.free_off_caller);
  for (int* s : t.seeded) {
    const int freed = t.frees.count(s) != 0 ? t.frees[s] : 0;
    EXPECT_EQ(freed, s == r.out ? 0 : 1) << "state " << *s;
  }
  // frees has one entry per distinct pointer, so this also catches a free of something that was
  // not seeded. With 5 states and a result, 4 entries are expected; with no result, 5.
  EXPECT_EQ(t.frees.size(), t.seeded.size() - (r.out != nullptr ? 1 : 0));
  // Deletes the result along with the other states, so r.out dangles from here on and this check
  // has to come last for a run.
  for (int* s : t.seeded) delete s;
}

// Each first cell is unique, such as r500, so a failure plan can name one exact record. 20000
// lines take 208890 bytes: 6 fixed bytes per line plus 88890 digits.
std::string Lines(int n, const std::string& prefix = "r") {
  std::string s;
  for (int i = 0; i < n; ++i) s += prefix + std::to_string(i) + ",x,y\n";
  return s;
}

TEST(CsvAggregateTest, CallbackAccountingOnSuccess) {
  const std::string bytes = Lines(20000);
  {
    Tracker t;
    const FakeRun r = RunFake(t, bytes, Options(1));
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(t.seeds.load(), 1);
    EXPECT_EQ(t.combines.load(), 0);
    EXPECT_EQ(t.accumulates.load(), 20000);
    ExpectAccounted(t, r);
  }
  ScopedTuning tuning(SmallChunks(4096));
  for (int32_t degree : {0, 2, 4, 8}) {
    SCOPED_TRACE(degree);
    Tracker t;
    const FakeRun r = RunFake(t, bytes, Options(degree));
    ASSERT_EQ(r.status, 0);
    // 208890 bytes in chunks of 4096 make about 51 ranges, so more than 20 seeds shows that the
    // input really was split, with room for how the cuts fall.
    EXPECT_GT(t.seeds.load(), 20);
    EXPECT_EQ(t.accumulates.load(), 20000);
    // Every range has its seed, reparsed ranges a second one; the merge
    // combines each range after the first once.
    EXPECT_LE(t.combines.load(), t.seeds.load() - 1);
    EXPECT_GE(t.combines.load(), 20);
    ExpectAccounted(t, r);
  }
}

TEST(CsvAggregateTest, FailuresComeBackUnchangedAndFreeEveryState) {
  const std::string bytes = Lines(20000);
  struct Case {
    const char* name;
    int32_t degree;
    int seed_fail_at, combine_fail_at;
    std::map<std::string, int> fail_on_cell;
    std::string slow_cell;
    int32_t want;
    int want_combines;  // -1: not checked
  };
  // With cuts at each 8192 bytes, r500 (byte 4390) lies in the first range, r1000 (byte 8890) in
  // the second and r18000 (byte 186890) in the 23rd. The two codes of an "earliest range" case
  // thus come from different ranges. Accumulate and seed failures expect 0 combines, because the
  // merge must not start once a range has failed.
  const std::vector<Case> cases = {
      {"accumulate 7, sequential", 1, -1, -1, {{"r500", 7}}, "", 7, 0},
      {"accumulate 7, partitioned", 4, -1, -1, {{"r500", 7}}, "", 7, 0},
      {"a library-looking code passes unchanged", 4, -1, -1, {{"r500", -5}}, "", -5, 0},
      {"sequential seed stores then fails", 1, 0, -1, {}, "", 42, 0},
      {"third seed stores then fails", 4, 2, -1, {}, "", 42, 0},
      {"combine 9 at the second merge step", 4, -1, 2, {}, "", 9, 2},
      {"earliest range wins, later one failing first", 4, -1, -1,
       {{"r1000", 11}, {"r18000", 12}}, "r1000", 11, 0},
      {"earliest range wins, both at once", 8, -1, -1, {{"r3000", 13}, {"r15000", 14}}, "", 13, 0},
  };
  ScopedTuning tuning(SmallChunks(8192));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ::tabulo::testing::Watchdog watchdog(c.name);
    Tracker t;
    t.seed_fail_at = c.seed_fail_at;
    t.combine_fail_at = c.combine_fail_at;
    t.fail_on_cell = c.fail_on_cell;
    t.slow_cell = c.slow_cell;
    // Plants a message so that the empty text expected below proves the call cleared it. A
    // callback's own code comes back without any library message.
    LastError::Set("an earlier message");
    const FakeRun r = RunFake(t, bytes, Options(c.degree));
    EXPECT_EQ(r.status, c.want);
    EXPECT_EQ(r.out, nullptr);
    EXPECT_EQ(r.error, "");
    EXPECT_FALSE(t.other_never_failed.load());
    if (c.want_combines >= 0) {
      EXPECT_EQ(t.combines.load(), c.want_combines);
    }
    ExpectAccounted(t, r);
  }
}

TEST(CsvAggregateTest, EmptyInputAndHeaderPastTheEndGiveTheOneSeededState) {
  ScopedTuning tuning(SmallChunks(16));
  struct Case {
    const char* name;
    std::string bytes;
    int32_t degree, header_row;
  };
  // Lines(5) is 35 bytes, more than two chunks of 16, so the partitioned cases have something to
  // split and still must end with a single seed. Header row 5 skips all five records; 6 and 9
  // point past the last one.
  const std::vector<Case> cases = {
      {"empty, sequential", "", 1, 0},
      {"empty, partitioned", "", 8, 0},
      {"header past the end, sequential", Lines(5), 1, 6},
      {"header past the end, partitioned", Lines(5), 4, 9},
      {"header exactly all records", Lines(5), 4, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker t;
    // RunFake is not used here, so the caller has to be set by hand; otherwise each free would
    // count as made on a foreign thread.
    t.caller = std::this_thread::get_id();
    const csv_aggregation a{48, 0, FakeSeed, FakeAccumulate, FakeCombine, FakeFree, &t};
    const csv_parallel_options o = Options(c.degree, c.header_row);
    void* out = nullptr;
    const int32_t status =
        c.bytes.empty()
            ? tb_csv_aggregate_memory(nullptr, 0, &a, &o, &out)
            : tb_csv_aggregate_memory(reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                      static_cast<int32_t>(c.bytes.size()), &a, &o, &out);
    ASSERT_EQ(status, 0) << LastErrorText();
    EXPECT_EQ(t.seeds.load(), 1);
    EXPECT_EQ(t.accumulates.load(), 0);
    ASSERT_EQ(t.seeded.size(), 1u);
    EXPECT_EQ(out, t.seeded[0]);
    ExpectAccounted(t, FakeRun{status, out, ""});
  }
}

// Cells as accumulate sees them: an empty cell is length 0 at a NUL, an
// empty line one empty cell.
TEST(CsvAggregateTest, EmptyCellsAndEmptyLines) {
  struct Seen {
    std::vector<std::vector<std::pair<int32_t, std::string>>> rows;
    bool nul_ok = true;
  } seen;
  // The seed hands back the user pointer itself and the free does nothing, so seen is both state
  // and result and stays on the stack. That works because the input is folded into one state,
  // whose rows arrive in order.
  const csv_aggregation a{
      48, 0, [](void** out, void* user) { *out = user; return 0; },
      [](void*, const NativeRow* row, void* user) {
        Seen& s = *static_cast<Seen*>(user);
        s.rows.emplace_back();
        for (int32_t i = 0; i < row->cell_count; ++i) {
          const tb_cell_view& c = row->cells[i];
          if (c.text == nullptr || c.text[c.text_len] != '\0') s.nul_ok = false;
          s.rows.back().emplace_back(c.kind, std::string(c.text, static_cast<size_t>(c.text_len)));
        }
        return 0;
      },
      [](void*, void*, void*) { return 0; }, [](void*, void*) {}, &seen};
  const std::string bytes = "a,,\"\"\n\nb\n";
  void* out = nullptr;
  ASSERT_EQ(tb_csv_aggregate_memory(reinterpret_cast<const uint8_t*>(bytes.data()),
                                    static_cast<int32_t>(bytes.size()), &a, nullptr, &out),
            0);
  EXPECT_EQ(out, &seen);
  EXPECT_TRUE(seen.nul_ok);
  ASSERT_EQ(seen.rows.size(), 3u);
  ASSERT_EQ(seen.rows[0].size(), 3u);
  EXPECT_EQ(seen.rows[0][1].second, "");
  EXPECT_EQ(seen.rows[0][2].second, "");
  ASSERT_EQ(seen.rows[1].size(), 1u);
  EXPECT_EQ(seen.rows[1][0].second, "");
  EXPECT_EQ(seen.rows[2][0].second, "b");
}

// Differs from an empty line, which has one empty cell: a row with no cells at all must give a
// null pointer with its zero count, not a pointer to nothing.
TEST(CsvAggregateTest, RowWithoutCellsIsZeroAndNull) {
  CsvAggregateState state;
  Row row;
  const NativeRow view = state.RowToView(row);
  EXPECT_EQ(view.cell_count, 0);
  EXPECT_EQ(view.cells, nullptr);
}

// A record whose view would pass the largest array length fails before
// anything is written. The texts' sizes are faked: the spans claim bytes
// that were never allocated, and none of them may be read.
TEST(CsvAggregateTest, ViewPastTheArrayLimitFailsWithoutOverrun) {
  static const uint8_t tiny[64] = {};
  // Claims 3 GiB over a 64-byte array. The limit has to be worked out from the lengths and offsets
  // alone, since touching the text would read far outside tiny.
  const std::span<const uint8_t> huge(tiny, size_t{3} << 30);
  struct Case {
    const char* name;
    std::vector<CellDesc> cells;
  };
  auto cell = [](int32_t column, int32_t offset, int32_t length, uint8_t source) {
    CellDesc c{};
    c.Column = column;
    c.TextOffset = offset;
    c.TextLength = length;
    c.Kind = 1;
    c.TextSource = source;
    c.SharedStringIndex = -1;
    return c;
  };
  // No single length is above 2147483647, but each case passes it as a whole. In the first the
  // lengths add up to just 1000000001, yet the stretch from offset 0 ends at 2500000000; the
  // second adds up to 2400000000. The third counts one text of 1000000000 bytes three times.
  const std::vector<Case> cases = {
      {"texts in order in the parse buffer",
       {cell(0, 0, 1, 0), cell(1, 1500000000, 1000000000, 0)}},
      {"unescaped texts", {cell(0, 0, 1200000000, 1), cell(1, 0, 1200000000, 1)}},
      {"many cells at one text", std::vector<CellDesc>(3, cell(0, 0, 1000000000, 1))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int accumulates = 0;
    csv_aggregation a{48, 0, nullptr,
                      [](void*, const NativeRow*, void* user) { ++*static_cast<int*>(user); return 0; },
                      nullptr, [](void*, void*) {}, &accumulates};
    // A null state is enough here, because the accumulate callback counts through the user pointer
    // and does not look at its state.
    a.seed = [](void** out, void*) { *out = nullptr; return 0; };
    CsvAggregateContext context(a);
    CsvAggregateState* state = context.Seed();
    Row row;
    row.Cells = c.cells;
    row.Text0 = huge;
    row.Text1 = huge;
    int32_t status = 0;
    try {
      // Called directly on the context, beneath the C entry points, so the exception arrives here
      // and the catch block has to turn it into a status and a last-error message.
      context.Accumulate(state, row);
    } catch (...) {
      status = detail::MapCurrentFailure("test", FailureMapping::kPlain);
    }
    EXPECT_EQ(status, TB_ERROR);
    EXPECT_NE(LastErrorText().find("ArrayMaxLength"), std::string::npos) << LastErrorText();
    EXPECT_EQ(accumulates, 0);
    context.FreeStates(nullptr);
  }
}

// ---- Arguments, options and paths ----------------------------------------

TEST(CsvAggregateTest, ArgumentMessagesInCheckOrder) {
  const csv_aggregation good = AggCallbacks();
  // Each case starts from a valid copy, so the fields it edits are the sole faults. Cases with
  // several faults pin the order of the checks: a bad degree, header row and delimiter together
  // must report the degree.
  auto with = [&](auto edit) {
    csv_aggregation a = good;
    edit(a);
    return a;
  };
  auto opts = [](auto edit) {
    csv_parallel_options o = Options(0);
    edit(o);
    return o;
  };
  struct Case {
    const char* name;
    bool null_aggregation;
    csv_aggregation aggregation;
    bool null_options;
    csv_parallel_options options;
    std::string message;
  };
  const csv_parallel_options d = Options(0);
  const std::vector<Case> cases = {
      {"NULL aggregation", true, good, true, d, "csv_aggregation must not be NULL."},
      {"aggregation size 0", false, with([](auto& a) { a.struct_size = 0; }), true, d,
       "csv_aggregation.struct_size must be exactly 48; got 0."},
      {"aggregation size before callbacks", false,
       with([](auto& a) { a.struct_size = 40; a.seed = nullptr; }), true, d,
       "csv_aggregation.struct_size must be exactly 48; got 40."},
      {"combine and free_state missing", false,
       with([](auto& a) { a.combine = nullptr; a.free_state = nullptr; }), true, d,
       "csv_aggregation.combine, csv_aggregation.free_state must not be NULL."},
      {"all missing", false,
       with([](auto& a) { a.seed = nullptr; a.accumulate = nullptr; a.combine = nullptr; a.free_state = nullptr; }),
       false, opts([](auto& o) { o.struct_size = 0; }),
       "csv_aggregation.seed, csv_aggregation.accumulate, csv_aggregation.combine, "
       "csv_aggregation.free_state must not be NULL."},
      {"zeroed options", false, good, false, csv_parallel_options{},
       "csv_parallel_options.struct_size must be exactly 28; got 0. Pass NULL for defaults, not a "
       "zeroed struct."},
      {"degree before everything else", false, good, false,
       opts([](auto& o) { o.degree_of_parallelism = -1; o.header_row = -1; o.delimiter = 256; }),
       "csv_parallel_options.degree_of_parallelism must be 0 (processor count) or positive; got -1."},
      {"header_row", false, good, false,
       opts([](auto& o) { o.header_row = -2; o.max_cell_bytes = -1; }),
       "csv_parallel_options.header_row must be 0 (no header) or a 1-based record number; got -2."},
      {"max_cell_bytes before the bytes", false, good, false,
       opts([](auto& o) { o.max_cell_bytes = -3; o.delimiter = -1; }),
       "csv_parallel_options.max_cell_bytes must be 0 (default) or positive; got -3."},
      {"delimiter 256", false, good, false, opts([](auto& o) { o.delimiter = 256; o.quote = 300; }),
       "csv_parallel_options.delimiter must be 0 (default) or a byte value 1-255; got 256."},
      {"delimiter -1", false, good, false, opts([](auto& o) { o.delimiter = -1; }),
       "csv_parallel_options.delimiter must be 0 (default) or a byte value 1-255; got -1."},
      {"quote before detect_bom", false, good, false, opts([](auto& o) { o.quote = 256; o.detect_bom = 3; }),
       "csv_parallel_options.quote must be 0 (default) or a byte value 1-255; got 256."},
      {"detect_bom 3", false, good, false, opts([](auto& o) { o.detect_bom = 3; }),
       "csv_parallel_options.detect_bom must be TB_OPT_DEFAULT/FALSE/TRUE (0/1/2); got 3."},
  };
  const std::string data = "a,b\n";
  const std::string path = WriteTemp("args.csv", data);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const csv_aggregation* a = c.null_aggregation ? nullptr : &c.aggregation;
    const csv_parallel_options* o = c.null_options ? nullptr : &c.options;
    // Starts out non-null, so the check below shows that even a call refused for its arguments
    // resets the result.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(tb_csv_aggregate_memory(reinterpret_cast<const uint8_t*>(data.data()), 4, a, o, &out),
              TB_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(LastErrorText(), c.message);
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(tb_csv_aggregate_file(path.data(), static_cast<int32_t>(path.size()), a, o, &out),
              TB_INVALID_ARGUMENT);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(LastErrorText(), c.message);
  }
  std::remove(path.c_str());
}

TEST(CsvAggregateTest, BareChecksKeepTheEarlierMessage) {
  const csv_aggregation a = AggCallbacks();
  const uint8_t byte = 'x';
  void* out = reinterpret_cast<void*>(1);
  struct Case {
    const char* name;
    std::function<int32_t()> call;
  };
  // These calls are refused before any message is written, so the text planted in the loop must
  // survive. The last case has both an empty path and a NULL aggregation, and the surviving text
  // shows that the path was checked first.
  const std::vector<Case> cases = {
      {"memory, NULL out", [&] { return tb_csv_aggregate_memory(&byte, 1, &a, nullptr, nullptr); }},
      {"memory, negative len", [&] { return tb_csv_aggregate_memory(&byte, -1, &a, nullptr, &out); }},
      {"memory, NULL data with len", [&] { return tb_csv_aggregate_memory(nullptr, 1, &a, nullptr, &out); }},
      {"file, NULL out", [&] { return tb_csv_aggregate_file("x", 1, &a, nullptr, nullptr); }},
      {"file, NULL path", [&] { return tb_csv_aggregate_file(nullptr, 1, &a, nullptr, &out); }},
      {"file, empty path", [&] { return tb_csv_aggregate_file("x", 0, &a, nullptr, &out); }},
      {"file, negative length", [&] { return tb_csv_aggregate_file("x", -1, &a, nullptr, &out); }},
      {"bare checks come before the structure", [&] { return tb_csv_aggregate_file("x", 0, nullptr, nullptr, &out); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LastError::Set("earlier");
    out = reinterpret_cast<void*>(1);
    EXPECT_EQ(c.call(), TB_INVALID_ARGUMENT);
    EXPECT_EQ(LastErrorText(), "earlier");
    // The case name decides this check: the "NULL out" cases do not pass out to the call, so it
    // keeps its marker. Renaming such a case would break the test.
    if (std::string(c.name).find("NULL out") == std::string::npos) {
      EXPECT_EQ(out, nullptr);
    }
  }
}

TEST(CsvAggregateTest, ReaderFailuresAreMinusFiveWithTheirMessage) {
  const std::string data = "a,b\n\"" + std::string(100, 'x') + "\"\n";
  const std::string path = WriteTemp("fail.csv", data);
  struct Case {
    const char* name;
    csv_parallel_options options;
    std::string needle;
  };
  // Each byte is in range on its own, so the argument checks let both through and the clash is
  // reported by the reader, as TB_ERROR and not TB_INVALID_ARGUMENT.
  const std::vector<Case> cases = {
      {"delimiter equals quote", Options(1, 0, '"', '"'), "Delimiter and Quote must be different bytes."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunMemory(data, c.options).status, TB_ERROR);
    EXPECT_NE(LastErrorText().find(c.needle), std::string::npos) << LastErrorText();
    EXPECT_EQ(RunFile(path, c.options).status, TB_ERROR);
    EXPECT_NE(LastErrorText().find(c.needle), std::string::npos) << LastErrorText();
  }
  EXPECT_EQ(RunFile(TempPath("missing.csv"), Options(1)).status, TB_ERROR);
  EXPECT_FALSE(LastErrorText().empty());
  std::remove(path.c_str());
}

TEST(CsvAggregateTest, PathBytesGoToTheSystemUnchanged) {
  // Latin-1 bytes that are not UTF-8.
  const std::string path = TempPath(std::string("caf\xE9\xFF.csv"));
  std::ofstream(path, std::ios::binary) << "1,2\n3,4\n";
  const Result r = RunFile(path, Options(1));
  ASSERT_EQ(r.status, 0) << LastErrorText();
  EXPECT_EQ(r.agg.records, 2);
  // The columns add up to 1 + 3 = 4 and 2 + 4 = 6, which shows that the file written under those
  // bytes is the one that was read.
  EXPECT_EQ(r.agg.sums, (std::vector<int64_t>{4, 6}));
  std::remove(path.c_str());

  // The length must be given: built from the literal alone, the string would end at the NUL and
  // hold just "abc".
  const std::string with_nul("abc\0def", 7);
  const csv_aggregation a = AggCallbacks();
  void* out = nullptr;
  EXPECT_EQ(tb_csv_aggregate_file(with_nul.data(), 7, &a, nullptr, &out), TB_ERROR);
  EXPECT_EQ(LastErrorText(),
            "The path passed to tb_csv_aggregate_file contains a NUL byte; got a path of 7 bytes.");
  // The options come first.
  const csv_parallel_options zeroed{};
  EXPECT_EQ(tb_csv_aggregate_file(with_nul.data(), 7, &a, &zeroed, &out), TB_INVALID_ARGUMENT);
}

TEST(CsvAggregateTest, TranscodedInputIsFoldedSequentially) {
  // UTF-16LE with its byte-order mark.
  std::string utf16 = "\xFF\xFE";
  // A zero byte after each ASCII character makes it a UTF-16LE unit. The result is 57782 bytes,
  // far more than one 1024-byte chunk, so the single seed below is not a matter of size.
  for (char ch : Lines(3000)) {
    utf16 += ch;
    utf16 += '\0';
  }
  ScopedTuning tuning(SmallChunks(1024));
  Tracker t;
  const FakeRun r = RunFake(t, utf16, Options(8));
  ASSERT_EQ(r.status, 0) << r.error;
  EXPECT_EQ(t.seeds.load(), 1);
  EXPECT_EQ(t.combines.load(), 0);
  EXPECT_EQ(t.accumulates.load(), 3000);
  ExpectAccounted(t, r);
}

// ---- Threads and processes --------------------------------------------------

TEST(CsvAggregateTest, CallFromInsideAPoolTaskCompletes) {
  const std::string bytes = Generated(1 << 20, 3);
  const Result truth = RunMemory(bytes, Options(1));
  ScopedTuning tuning(SmallChunks(8192));
  // Two more tasks than there are CPUs, so the outer calls can occupy the pool's threads while
  // each still wants help for its own ranges. A call that waited for a free pool thread before
  // going on could then hang. The vector is not resized later, so the references held by the tasks
  // stay valid.
  std::vector<Result> results(WorkerPool::AvailableCpus() + 2);
  std::latch done(static_cast<ptrdiff_t>(results.size()));
  for (Result& r : results) {
    WorkerPool::Shared().Post([&] {
      r = RunMemory(bytes, Options(4));
      // Comes after the result is stored, so once wait returns the main thread can read all the
      // results without a lock.
      done.count_down();
    });
  }
  done.wait();
  for (const Result& r : results) EXPECT_TRUE(r == truth);
}

TEST(CsvAggregateTest, ForkedChildAggregates) {
#if defined(TABULO_TESTS_EMULATED)
  // qemu-user aborts when the forked child of a threaded process starts a
  // thread (an emulator limit, not ours); native runs cover this test.
  GTEST_SKIP() << "threads in a forked child are not emulated";
#endif
  const std::string bytes = Generated(1 << 20, 5);
  ScopedTuning tuning(SmallChunks(16384));
  const Result truth = RunMemory(bytes, Options(4));  // the parent's pool is running
  ASSERT_EQ(truth.status, 0);
  // The child gets a copy of the calling thread alone: the parent's pool threads do not exist
  // there, although the memory describing them was copied. The aggregation has to finish in the
  // child all the same.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A hung child is ended by the alarm signal, so waitpid returns and the WIFEXITED check fails
    // instead of the test run standing still.
    alarm(30);
    const Result r = RunMemory(bytes, Options(4));
    // Leaves without exit handlers or flushing buffers copied from the parent. Just the exit code
    // reaches the parent, so the comparison is folded into it.
    _exit(r == truth ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(CsvAggregateConcurrentTest, ManyCallersAtOnce) {
  const std::string bytes = Generated(600000, 11);
  const Result truth = RunMemory(bytes, Options(1));
  ScopedTuning tuning(SmallChunks(4096));
  std::vector<std::thread> threads;
  std::vector<Result> results(6);
  // Holds int and not bool, because vector<bool> packs its elements into shared bytes and the
  // threads' writes to neighbouring elements would race.
  std::vector<int> aborted(6, 0);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      // The six threads run with degrees 2, 3, 4, 2, 3 and 4. Each also runs an aborted fold with
      // its own Tracker, so a failure in one call must not disturb the others.
      results[i] = RunMemory(bytes, Options(static_cast<int32_t>(2 + i % 3)));
      Tracker t;
      t.fail_on_cell = {{"300", 21}};
      const FakeRun r = RunFake(t, bytes, Options(3));
      aborted[i] = r.status == 21 && r.out == nullptr && r.error.empty();
      ExpectAccounted(t, r);
    });
  }
  for (std::thread& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_TRUE(results[i] == truth);
    EXPECT_TRUE(aborted[i]);
  }
}

// max_cell_bytes reaches every range parser: a cell over it fails the fold
// with the limit's message whether the input is read in one pass or in
// ranges (the long cell inside a range, or starting one), from memory or a file.
TEST(CsvAggregateTest, CellLongerThanMaxCellBytesFailsTheFoldOnEveryRoad) {
  std::string head;
  for (int i = 0; i < 3000; ++i) head += std::to_string(i) + ",abc\n";
  // One cell over the limit of 4096 and one exactly at it: the limit is inclusive, so the second
  // has to give the same result as a run without it.
  for (int32_t cell : {5000, 4096}) {
    // The records before the long one take 25890 bytes, which puts it in a later range for both
    // nonzero chunk sizes. A 4093-byte chunk is shorter than either cell, so there the cell has to
    // cross a boundary.
    const std::string bytes = head + "9,\"" + std::string(static_cast<size_t>(cell), 'x') + "\"\n" + head;
    const std::string path = WriteTemp("cell_limit.csv", bytes);
    auto with_limit = [](csv_parallel_options o) {
      o.max_cell_bytes = 4096;
      return o;
    };
    const Result unlimited = RunMemory(bytes, Options(1));
    ASSERT_EQ(unlimited.status, TB_OK);
    for (int64_t chunk : {int64_t{0}, int64_t{4093}, int64_t{16411}}) {
      ScopedTuning tuning(SmallChunks(chunk));
      for (int32_t degree : {1, 3}) {
        for (bool file : {false, true}) {
          SCOPED_TRACE("cell " + std::to_string(cell) + " chunk " + std::to_string(chunk) +
                       " degree " + std::to_string(degree) + (file ? " file" : " memory"));
          const csv_parallel_options o = with_limit(Options(degree));
          const Result r = file ? RunFile(path, o) : RunMemory(bytes, o);
          if (cell > 4096) {
            EXPECT_EQ(r.status, TB_ERROR);
            EXPECT_EQ(LastErrorText(), "MaxCellBytes limit exceeded: 5000 exceeds 4096.");
          } else {
            EXPECT_TRUE(r == unlimited) << LastErrorText();
          }
        }
      }
    }
    std::remove(path.c_str());
  }
}

}  // namespace
}  // namespace tabulo::native
