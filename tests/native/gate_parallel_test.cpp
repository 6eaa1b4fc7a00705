// A read callback that runs inside a block load of a source cache and calls
// back into the library with work that would go to worker threads: a
// parallel typed parse or Arrow parse of the same workbook, a CSV
// aggregation whose callbacks read that workbook, a cursor with background
// decompression. A worker would wait for the block the calling thread is
// loading while that thread waits for the worker, so the call must instead
// stay on the calling thread, where the block's own gate refuses the read at
// once (-5). Outside a callback the same calls read in parallel as before.
//
// Every case runs under a watchdog: a regression ends the program with a
// message instead of hanging CI.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/zip/entry_streams.h"
#include "core/zip/prefetch_stream.h"
#include "tabulo/tabulo.h"
#include "tests/core/parallel/handshake.h"

namespace {

std::string LastError() {
  int32_t len = 0;
  const char* p = tb_last_error_ptr(&len);
  return p == nullptr ? std::string() : std::string(p, static_cast<size_t>(len));
}

const std::string kBlockRefusal =
    "The source cache's read of a block is under way on this thread and called back into the library, "
    "which needs it; the callback cannot wait for its own load.";
const std::string kBlockRefusalWhole =
    kBlockRefusal +
    " A row cursor, typed reader or Arrow stream that made this read has ended: open a new one after the "
    "callback returns.";

using tabulo::testing::Notification;
using tabulo::testing::Watchdog;

constexpr int kRows = 6000;

// kRows rows ("r<i>", i, four pseudo-random numbers) written by our own
// writer: a sheet part well above the size that parallel reads and
// background decompression start at, which compresses poorly enough to
// span many 4 KiB blocks.
const std::vector<uint8_t>& Workbook(int32_t format) {
  static std::map<int32_t, std::vector<uint8_t>> made;
  auto [it, fresh] = made.try_emplace(format);
  if (!fresh) return it->second;
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint64_t w = 0;
  EXPECT_EQ(tb_open_write_handle_to_memory(format, nullptr, &w), TB_OK) << LastError();
  EXPECT_EQ(tb_start_sheet(w, "s", 1), TB_OK) << LastError();
  for (int r = 0; r < kRows; ++r) {
    const std::string a = "r" + std::to_string(r);
    int32_t status = tb_start_row(w) | tb_write_string(w, a.data(), static_cast<int32_t>(a.size())) |
                     tb_write_int64(w, r);
    for (int k = 0; k < 4; ++k) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      status |= tb_write_float64(w, static_cast<double>(state >> 11) / 9007199254740992.0);
    }
    EXPECT_EQ(status | tb_end_row(w), TB_OK);
  }
  tb_buffer out{};
  EXPECT_EQ(tb_write_handle_bytes(w, &out), TB_OK) << LastError();
  it->second.assign(out.data, out.data + out.length);
  tb_free_buffer(&out);
  EXPECT_EQ(tb_close_write_handle(w), TB_OK);
  return it->second;
}

// The host behind the source: short reads, and a hook run once, inside the
// first read after it is armed (that is, inside a block load).
struct Host {
  const std::vector<uint8_t>* bytes = nullptr;
  std::atomic<bool> armed{false};
  // When set, the hook waits for the load of this block.
  int64_t hook_block = -1;
  // When set, instead: the hook waits for a read at an offset this accepts
  // (called on the reading thread).
  std::function<bool(int64_t offset)> hook_at;
  std::function<void()> hook;
  std::atomic<int> hooks_run{0};
  // Said once the cursor that ReadWithHook reads through has opened.
  Notification opened;
  // A second hook, run once inside the first read of `stall_block` after it
  // is armed, before the first hook is looked at.
  std::atomic<bool> stall_armed{false};
  int64_t stall_block = -1;
  std::function<void()> stall;
};

bool HookHere(const Host& h, int64_t offset) {
  if (h.hook_at) return h.hook_at(offset);
  return h.hook_block < 0 || offset == h.hook_block * 4096;
}

int64_t HostReadAt(void* user, int64_t offset, uint8_t* buf, int64_t count) {
  auto& h = *static_cast<Host*>(user);
  if (offset == h.stall_block * 4096 && h.stall_armed.exchange(false)) h.stall();
  if (HookHere(h, offset) && h.armed.exchange(false)) {
    h.hook();
    h.hooks_run.fetch_add(1);
  }
  const int64_t n = std::min<int64_t>({count, 512, static_cast<int64_t>(h.bytes->size()) - offset});
  std::memcpy(buf, h.bytes->data() + offset, static_cast<size_t>(n));
  return n;
}

// 4 KiB blocks, the default capacity: every block stays cached, so the one
// loading when the hook runs is the one any later read of it waits for.
// Opens `bytes` through `host` with 4 KiB cache blocks; 0 when it fails.
uint64_t OpenBytes(Host& host, const std::vector<uint8_t>& bytes, int32_t format, bool prefetch) {
  host.bytes = &bytes;
  tb_open_options options{};
  options.struct_size = static_cast<int32_t>(sizeof(tb_open_options));
  options.source_cache_block_bytes = 4096;
  options.prefetch_decompression = prefetch ? TB_OPT_TRUE : TB_OPT_DEFAULT;
  tb_source source{static_cast<int32_t>(sizeof(tb_source)), 0, &host,
                   static_cast<int64_t>(bytes.size()), &HostReadAt, nullptr};
  uint64_t wb = 0;
  EXPECT_EQ(tb_open_source(&source, format, &options, &wb), TB_OK) << LastError();
  return wb;
}

uint64_t Open(Host& host, int32_t format, bool prefetch = false) {
  return OpenBytes(host, Workbook(format), format, prefetch);
}

// Column 1 (the row number) as int64, no header.
struct IndexSpec {
  tb_column_spec spec{nullptr, nullptr, 0, 1, TB_COLUMN_INT64, 0};
};

struct Outcome {
  int32_t status = 0;
  std::string message;
};

// Opens a cursor on `sheet` of `wb` into `cursor` and reads it until a call
// fails, counting the rows read: what a callback does with a cursor here.
void OpenAndDrain(uint64_t wb, int32_t sheet, uint64_t& cursor, Outcome& outcome, int& rows,
                  std::vector<uint8_t>& buf) {
  outcome.status = tb_rows_open(wb, sheet, &cursor);
  while (outcome.status == TB_OK) {
    int32_t len = 0;
    outcome.status = tb_rows_next(cursor, buf.data(), static_cast<int32_t>(buf.size()), &len);
    if (outcome.status == TB_OK) ++rows;
  }
  outcome.message = LastError();
}

// Reads `wb` through a cursor to the end, the hook running once inside the
// load of a block in the middle of the sheet. Without a hook block the
// cursor reads on this thread alone, and the hook is armed after the first
// row: the next block loaded lies beyond it. With one, whose load may run on
// a worker that decompresses ahead of the cursor (even past the first row),
// the hook is armed before the open; host.opened says when the open has
// returned. The cursor itself reads on to the end whatever the hook met.
void ReadWithHook(Host& host, uint64_t wb) {
  if (host.hook_block >= 0) host.armed = true;
  uint64_t cursor = 0;
  ASSERT_EQ(tb_rows_open(wb, 0, &cursor), TB_OK) << LastError();
  host.opened.Notify();
  std::vector<uint8_t> buf(1 << 16);
  int rows = 0;
  for (;;) {
    int32_t len = 0;
    const int32_t status = tb_rows_next(cursor, buf.data(), static_cast<int32_t>(buf.size()), &len);
    if (status == TB_END) break;
    ASSERT_EQ(status, TB_OK) << LastError();
    if (++rows == 1 && host.hook_block < 0) host.armed = true;
  }
  EXPECT_EQ(rows, kRows);
  EXPECT_EQ(tb_rows_close(cursor), TB_OK);
  EXPECT_EQ(host.hooks_run.load(), 1);
}

// The same export outside any callback reads every row: nothing changed
// there.
void ExpectWholeParse(uint64_t wb, int32_t degree) {
  IndexSpec s;
  tb_table table{};
  ASSERT_EQ(tb_parse_typed(wb, 0, &s.spec, 1, 0, degree, &table), TB_OK) << LastError();
  EXPECT_EQ(table.row_count, kRows);
  if (table.row_count == kRows) {
    const auto* v = static_cast<const int64_t*>(table.columns[0].values);
    EXPECT_EQ(v[0], 0);
    EXPECT_EQ(v[kRows - 1], kRows - 1);
  }
  tb_free_table(&table);
}

// Three sheets: 10 rows, `middle` rows (and, with `pad` 0 or more, one more
// row of padding: a number, `pad` letters and, with `flag`, a boolean), then
// LastRows rows, few enough that the last part is read without background
// decompression, and enough that its first block lies well before the parts
// the open reads. `options` null: the writer's defaults.
int LastRows(int32_t format) { return format == TB_FORMAT_XLSX ? 1200 : 4000; }
std::vector<uint8_t> WriteThreeSheets(int32_t format, const tb_write_options* options, int middle, int pad,
                                      bool flag) {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  uint64_t w = 0;
  EXPECT_EQ(tb_open_write_handle_to_memory(format, options, &w), TB_OK) << LastError();
  int sheet = 0;
  for (const int rows : {10, middle, LastRows(format)}) {
    const std::string name = "s" + std::to_string(++sheet);
    EXPECT_EQ(tb_start_sheet(w, name.data(), static_cast<int32_t>(name.size())), TB_OK) << LastError();
    for (int r = 0; r < rows; ++r) {
      int32_t status = tb_start_row(w) | tb_write_int64(w, r);
      for (int k = 0; k < 4; ++k) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        status |= tb_write_float64(w, static_cast<double>(state >> 11) / 9007199254740992.0);
      }
      EXPECT_EQ(status | tb_end_row(w), TB_OK);
    }
    if (sheet == 2 && pad >= 0) {
      const std::string letters(static_cast<size_t>(pad), 'p');
      int32_t status = tb_start_row(w) | tb_write_int64(w, rows) |
                       tb_write_string(w, letters.data(), static_cast<int32_t>(letters.size()));
      if (flag) status |= tb_write_bool(w, 1);
      EXPECT_EQ(status | tb_end_row(w), TB_OK) << LastError();
    }
    EXPECT_EQ(tb_end_sheet(w), TB_OK) << LastError();
  }
  tb_buffer out{};
  EXPECT_EQ(tb_write_handle_bytes(w, &out), TB_OK) << LastError();
  std::vector<uint8_t> bytes(out.data, out.data + out.length);
  tb_free_buffer(&out);
  EXPECT_EQ(tb_close_write_handle(w), TB_OK);
  return bytes;
}

// The middle sheet has kRows rows.
const std::vector<uint8_t>& ThreeSheets(int32_t format) {
  static std::map<int32_t, std::vector<uint8_t>> made;
  auto [it, fresh] = made.try_emplace(format);
  if (fresh) it->second = WriteThreeSheets(format, nullptr, kRows, -1, false);
  return it->second;
}

// The sheet part `n` (from 1) of a workbook in `format`.
std::string SheetPart(int32_t format, int n) {
  return "xl/worksheets/sheet" + std::to_string(n) + (format == TB_FORMAT_XLSX ? ".xml" : ".bin");
}

// The offset of the local header of the ZIP entry named `name` (its name
// starts 30 bytes in); -1 when there is none.
int64_t LocalHeaderOf(const std::vector<uint8_t>& zip, const std::string& name) {
  const std::string_view bytes(reinterpret_cast<const char*>(zip.data()), zip.size());
  for (size_t at = bytes.find(name); at != std::string_view::npos; at = bytes.find(name, at + 1)) {
    if (at >= 30 && bytes.substr(at - 30, 4) == std::string_view("PK\3\4", 4)) {
      return static_cast<int64_t>(at - 30);
    }
  }
  return -1;
}

uint32_t Le(const std::vector<uint8_t>& zip, size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes && at + static_cast<size_t>(i) < zip.size(); ++i) {
    v |= static_cast<uint32_t>(zip[at + static_cast<size_t>(i)]) << (8 * i);
  }
  return v;
}

// Where the ZIP entry named `name` keeps its data, from its central
// directory record and local header; header -1 when there is none.
struct EntrySpan {
  int64_t header = -1;
  int64_t data = -1;  // the first byte of the compressed data
  int64_t compressed = 0;
  int64_t uncompressed = 0;
};
EntrySpan EntryOf(const std::vector<uint8_t>& zip, const std::string& name) {
  const std::string_view bytes(reinterpret_cast<const char*>(zip.data()), zip.size());
  const std::string_view central("PK\1\2", 4);
  for (size_t at = bytes.find(central); at != std::string_view::npos; at = bytes.find(central, at + 1)) {
    if (bytes.substr(at + 46, Le(zip, at + 28, 2)) != name) continue;
    EntrySpan e;
    e.compressed = Le(zip, at + 20, 4);
    e.uncompressed = Le(zip, at + 24, 4);
    e.header = Le(zip, at + 42, 4);
    const size_t local = static_cast<size_t>(e.header);
    e.data = e.header + 30 + Le(zip, local + 26, 2) + Le(zip, local + 28, 2);
    return e;
  }
  return {};
}

// What background decompression queues: chunks of kChunk bytes, kQueue of
// them at most. A producer asks for room before each chunk and parks on a
// full queue; a consumer inside a callback that then finds no one producing
// makes chunks itself.
constexpr int64_t kChunk = static_cast<int64_t>(tabulo::PrefetchStream::kChunkSize);
constexpr int64_t kQueue = static_cast<int64_t>(tabulo::PrefetchStream::kQueueCapacity);
// A part of this size is decompressed in the background, and its worker
// makes every chunk in its first round, never parking, however its reader
// keeps up: the queue holds them all.
constexpr int64_t kOneRoundPart = kChunk * kQueue;
static_assert(kOneRoundPart > tabulo::PackageParts::kPrefetchThreshold,
              "a part the queue holds whole must be large enough to be decompressed in the background");

// ThreeSheets with a middle sheet whose part decompresses to exactly
// kOneRoundPart bytes: OneRoundRows(format) rows, the last one padding.
int OneRoundRows(int32_t format) { return format == TB_FORMAT_XLSX ? 1601 : 2251; }
const std::vector<uint8_t>& OneRoundThreeSheets(int32_t format) {
  static std::map<int32_t, std::vector<uint8_t>> made;
  auto [it, fresh] = made.try_emplace(format);
  if (!fresh) return it->second;
  tb_write_options options{};
  options.struct_size = static_cast<int32_t>(sizeof(tb_write_options));
  options.use_shared_strings = TB_OPT_FALSE;
  // A letter is one byte of XML or two of a BIFF12 string; the boolean
  // cell, of an odd size there, mends an odd remainder.
  const int64_t per_letter = format == TB_FORMAT_XLSX ? 1 : 2;
  for (const bool flag : {false, true}) {
    int pad = 200;
    for (int tries = 0; tries < 6; ++tries) {
      std::vector<uint8_t> bytes = WriteThreeSheets(format, &options, OneRoundRows(format) - 1, pad, flag);
      const int64_t size = EntryOf(bytes, SheetPart(format, 2)).uncompressed;
      if (size == kOneRoundPart) {
        it->second = std::move(bytes);
        return it->second;
      }
      const int64_t step = (kOneRoundPart - size) / per_letter;
      if (step == 0 || pad + step < 0) break;
      pad += static_cast<int>(step);
    }
  }
  ADD_FAILURE() << "no padding gives a middle sheet of " << kOneRoundPart << " bytes";
  return it->second;
}

struct FormatCase {
  const char* name;
  int32_t format;
};
constexpr FormatCase kSheetFormats[] = {{"XLSX", TB_FORMAT_XLSX}, {"XLSB", TB_FORMAT_XLSB}};

TEST(GateParallelConcurrentTest, ParallelTypedParseInsideABlockLoadFailsAtOnce) {
  for (const FormatCase& f : kSheetFormats) {
    for (int32_t degree : {0, 1, 2, 4}) {
      const std::string what = std::string(f.name) + " tb_parse_typed degree " + std::to_string(degree);
      SCOPED_TRACE(what);
      Watchdog watchdog(what);
      Host host;
      const uint64_t wb = Open(host, f.format);
      Outcome inner;
      host.hook = [&] {
        IndexSpec s;
        tb_table table{};
        inner.status = tb_parse_typed(wb, 0, &s.spec, 1, 0, degree, &table);
        inner.message = LastError();
        EXPECT_EQ(table.columns, nullptr);
        tb_free_table(&table);
      };
      ReadWithHook(host, wb);
      EXPECT_EQ(inner.status, TB_ERROR);
      EXPECT_EQ(inner.message.substr(0, kBlockRefusal.size()), kBlockRefusal);
      ExpectWholeParse(wb, degree);
      EXPECT_EQ(tb_close(wb), TB_OK);
    }
  }
}

TEST(GateParallelConcurrentTest, ParallelArrowParseInsideABlockLoadFailsAtOnce) {
  for (int32_t degree : {0, 2}) {
    const std::string what = "tb_parse_arrow degree " + std::to_string(degree);
    SCOPED_TRACE(what);
    Watchdog watchdog(what);
    Host host;
    const uint64_t wb = Open(host, TB_FORMAT_XLSX);
    Outcome inner;
    host.hook = [&] {
      IndexSpec s;
      ArrowArray array{};
      ArrowSchema schema{};
      inner.status = tb_parse_arrow(wb, 0, &s.spec, 1, 0, degree, &array, &schema);
      inner.message = LastError();
      if (array.release != nullptr) array.release(&array);
      if (schema.release != nullptr) schema.release(&schema);
    };
    ReadWithHook(host, wb);
    EXPECT_EQ(inner.status, TB_ERROR);
    EXPECT_EQ(inner.message.substr(0, kBlockRefusal.size()), kBlockRefusal);
    EXPECT_EQ(tb_close(wb), TB_OK);
  }
}

// A CSV aggregation over memory, called from inside the block load; each
// thread that runs an accumulate reads the gated workbook once. On a worker
// that read would wait for the calling thread's block load, which waits for
// the worker: were the ranges handed to workers, the case would either show
// a second thread or hang (and its watchdog end it).
struct AggregationProbe {
  // Tells the runs apart for the per-thread marks: two probes may share an
  // address.
  const int run = NextRun();
  static int NextRun() {
    static std::atomic<int> runs{0};
    return runs.fetch_add(1) + 1;
  }
  uint64_t wb = 0;
  std::mutex mutex;
  std::vector<Outcome> reads;
  std::atomic<int64_t> records{0};
};

int ProbeSeed(void** out, void*) {
  *out = nullptr;
  return 0;
}
int ProbeAccumulate(void*, const NativeRow*, void* user) {
  auto& p = *static_cast<AggregationProbe*>(user);
  p.records.fetch_add(1, std::memory_order_relaxed);
  thread_local int tried = 0;
  if (tried == p.run) return 0;
  tried = p.run;
  IndexSpec s;
  tb_table table{};
  Outcome o;
  o.status = tb_parse_typed(p.wb, 0, &s.spec, 1, 0, 1, &table);
  o.message = LastError();
  tb_free_table(&table);
  std::lock_guard<std::mutex> lock(p.mutex);
  p.reads.push_back(std::move(o));
  return 0;
}
int ProbeCombine(void*, void*, void*) { return 0; }
void ProbeFree(void*, void*) {}

TEST(GateParallelConcurrentTest, CsvAggregationInsideABlockLoadKeepsItsCallbacksOnTheCallingThread) {
  std::string csv;
  // Four ranges of at least 1 MiB each at degree 4.
  constexpr int kRecords = 400000;
  for (int r = 0; r < kRecords; ++r) csv += "a" + std::to_string(r) + "," + std::to_string(r * 3) + ",xyz\n";
  for (int32_t degree : {0, 4}) {
    const std::string what = "tb_csv_aggregate_memory degree " + std::to_string(degree);
    SCOPED_TRACE(what);
    Watchdog watchdog(what);
    Host host;
    AggregationProbe probe;
    probe.wb = Open(host, TB_FORMAT_XLSX);
    int32_t status = -100;
    std::thread::id hook_thread;
    host.hook = [&] {
      hook_thread = std::this_thread::get_id();
      csv_aggregation agg{static_cast<int32_t>(sizeof(csv_aggregation)), 0, &ProbeSeed, &ProbeAccumulate,
                          &ProbeCombine, &ProbeFree, &probe};
      csv_parallel_options options{};
      options.struct_size = static_cast<int32_t>(sizeof(csv_parallel_options));
      options.degree_of_parallelism = degree;
      void* state = nullptr;
      status = tb_csv_aggregate_memory(reinterpret_cast<const uint8_t*>(csv.data()),
                                       static_cast<int32_t>(csv.size()), &agg, &options, &state);
    };
    ReadWithHook(host, probe.wb);
    EXPECT_EQ(status, TB_OK) << LastError();
    EXPECT_EQ(probe.records.load(), kRecords);
    // One thread ran every accumulate: the hook's.
    ASSERT_EQ(probe.reads.size(), 1u);
    EXPECT_EQ(probe.reads[0].status, TB_ERROR);
    EXPECT_EQ(probe.reads[0].message.substr(0, kBlockRefusal.size()), kBlockRefusal);
    EXPECT_EQ(tb_close(probe.wb), TB_OK);
  }
}

// A cursor of a workbook with background decompression, opened and read
// inside a block load: its read fails at the block being loaded, and the
// cursor has ended, as the message says. The hook waits for a block in the
// middle of the sheet's data: the outer cursor's worker may decompress the
// whole sheet before the first row returns, so a hook armed after that row
// could find no load left. That worker, the one thread loading the sheet's
// data while the cursor reads outside any callback, runs the hook; it opens
// its cursor once the outer open has returned, so that the workbook is used
// by one thread at a time.
TEST(GateParallelConcurrentTest, PrefetchingCursorInsideABlockLoadFailsAtOnce) {
  for (const FormatCase& f : kSheetFormats) {
    const std::string what = std::string(f.name) + " prefetching cursor";
    SCOPED_TRACE(what);
    Watchdog watchdog(what);
    const std::vector<uint8_t>& bytes = Workbook(f.format);
    const EntrySpan sheet = EntryOf(bytes, SheetPart(f.format, 1));
    ASSERT_GE(sheet.header, 0);
    // Past the blocks the open reads (the local header's), short of the end.
    ASSERT_GT(sheet.compressed, 16 * 4096);
    Host host;
    host.hook_block = (sheet.data + sheet.compressed / 2) / 4096;
    const uint64_t wb = OpenBytes(host, bytes, f.format, /*prefetch=*/true);
    ASSERT_NE(wb, 0u);
    Outcome inner;
    int inner_rows = 0;
    uint64_t cursor = 0;
    std::vector<uint8_t> buf(1 << 16);
    host.hook = [&] {
      ASSERT_TRUE(host.opened.WaitForNotification());
      OpenAndDrain(wb, 0, cursor, inner, inner_rows, buf);
    };
    ReadWithHook(host, wb);
    EXPECT_EQ(inner.status, TB_ERROR);
    EXPECT_EQ(inner.message, kBlockRefusalWhole);
    EXPECT_LT(inner_rows, kRows);
    // The same answer after the callback returned.
    int32_t len = 0;
    EXPECT_EQ(tb_rows_next(cursor, buf.data(), static_cast<int32_t>(buf.size()), &len), TB_ERROR);
    EXPECT_EQ(LastError(), kBlockRefusalWhole);
    EXPECT_EQ(tb_rows_close(cursor), TB_OK);
    ExpectWholeParse(wb, 2);
    EXPECT_EQ(tb_close(wb), TB_OK);
  }
}

// The cursor with background decompression opened inside a block load on
// the caller's own thread, whose block the cursor's decompression needs:
// the open of a cursor on the third sheet loads the block that holds the
// end of the large sheet's data and the third one's start. A worker
// decompressing the large sheet would wait for that block while the caller
// waited for the worker; the caller decompresses itself and meets the
// refusal instead.
TEST(GateParallelConcurrentTest, PrefetchingCursorNeedingTheCallersBlockFailsAtOnce) {
  for (const FormatCase& f : kSheetFormats) {
    const std::string what = std::string(f.name) + " prefetching cursor, caller's block";
    SCOPED_TRACE(what);
    Watchdog watchdog(what);
    const std::vector<uint8_t>& bytes = ThreeSheets(f.format);
    const int64_t last_part =
        LocalHeaderOf(bytes, f.format == TB_FORMAT_XLSX ? "xl/worksheets/sheet3.xml" : "xl/worksheets/sheet3.bin");
    ASSERT_GT(last_part, 0);
    Host host;
    host.hook_block = last_part / 4096;
    const uint64_t wb = OpenBytes(host, bytes, f.format, /*prefetch=*/true);
    ASSERT_NE(wb, 0u);
    Outcome inner;
    int inner_rows = 0;
    uint64_t cursor = 0;
    std::vector<uint8_t> buf(1 << 16);
    host.hook = [&] { OpenAndDrain(wb, 1, cursor, inner, inner_rows, buf); };
    host.armed = true;
    uint64_t outer = 0;
    ASSERT_EQ(tb_rows_open(wb, 2, &outer), TB_OK) << LastError();
    int outer_rows = 0;
    for (;;) {
      int32_t len = 0;
      const int32_t status = tb_rows_next(outer, buf.data(), static_cast<int32_t>(buf.size()), &len);
      if (status == TB_END) break;
      ASSERT_EQ(status, TB_OK) << LastError();
      ++outer_rows;
    }
    EXPECT_EQ(outer_rows, LastRows(f.format));
    EXPECT_EQ(tb_rows_close(outer), TB_OK);
    ASSERT_EQ(host.hooks_run.load(), 1);
    EXPECT_EQ(inner.status, TB_ERROR);
    EXPECT_EQ(inner.message, kBlockRefusalWhole);
    EXPECT_LT(inner_rows, kRows);
    EXPECT_EQ(tb_rows_close(cursor), TB_OK);
    // Outside the callback the large sheet reads whole, in the background.
    ASSERT_EQ(tb_rows_open(wb, 1, &cursor), TB_OK) << LastError();
    int rows = 0;
    int32_t len = 0;
    while (tb_rows_next(cursor, buf.data(), static_cast<int32_t>(buf.size()), &len) == TB_OK) ++rows;
    EXPECT_EQ(rows, kRows);
    EXPECT_EQ(tb_rows_close(cursor), TB_OK);
    EXPECT_EQ(tb_close(wb), TB_OK);
  }
}

// What the test below reads through: a row cursor, or a typed reader of
// the first column (the row number) in batches of 50 rows.
struct SheetReader {
  const char* name;
  bool typed;
  uint64_t id = 0;

  int32_t Open(uint64_t wb, int32_t sheet) {
    if (!typed) return tb_rows_open(wb, sheet, &id);
    const tb_column_spec spec{nullptr, nullptr, 0, 0, TB_COLUMN_INT64, 0};
    return tb_typed_reader_open(wb, sheet, &spec, 1, 0, 50, &id);
  }
  // TB_OK with the rows read (`rows`), or the failure.
  int32_t Next(int64_t& rows) {
    rows = 0;
    if (!typed) {
      NativeRow row{};
      const int32_t status = tb_rows_next_view(id, &row);
      if (status == TB_OK) rows = 1;
      return status;
    }
    tb_table table{};
    const int32_t status = tb_typed_reader_next(id, &table);
    rows = table.row_count;
    tb_free_table(&table);
    return status;
  }
  int32_t Close() {
    if (!typed) return tb_rows_close(id);
    tb_typed_reader_close(id);
    return TB_OK;
  }
  // The rows up to the end; -1 when a read fails.
  int64_t ReadToEnd() {
    int64_t total = 0;
    for (;;) {
      int64_t rows = 0;
      const int32_t status = Next(rows);
      if (status == TB_END) return total;
      if (status != TB_OK) return -1;
      total += rows;
    }
  }
};

// A cursor or typed reader opened outside any callback, with background
// decompression already under way on a worker, read from a read callback
// inside the load of the very block its decompression needs next: the
// worker waits for that load while the callback waits for the worker. The
// worker's wait is ended instead, and the callback's read fails at once; the
// reader has ended, outside the callback too.
//
// The order is forced. The large sheet decompresses to kOneRoundPart bytes,
// so its worker makes every chunk in one round and nobody else makes any:
// the callback's reads find the production held and wait for it. The worker
// holds on at the block before the callback's until the callback, running
// inside this thread's load of that block, says go.
TEST(GateParallelConcurrentTest, PrefetchingReaderOpenedBeforeTheCallbackFailsAtOnce) {
  for (const FormatCase& f : kSheetFormats) {
    for (const bool typed : {false, true}) {
      SheetReader reader{typed ? "typed reader" : "row cursor", typed};
      const std::string what = std::string(f.name) + " " + reader.name + " opened before the callback";
      SCOPED_TRACE(what);
      Watchdog watchdog(what);
      const std::vector<uint8_t>& bytes = OneRoundThreeSheets(f.format);
      const EntrySpan large = EntryOf(bytes, SheetPart(f.format, 2));
      ASSERT_EQ(large.uncompressed, kOneRoundPart);
      const int64_t last_part = LocalHeaderOf(bytes, SheetPart(f.format, 3));
      ASSERT_GT(last_part, 0);
      Host host;
      host.hook_block = last_part / 4096;
      host.stall_block = host.hook_block - 1;
      // The large sheet's data ends in the block of the third sheet's header;
      // the block before is only ever loaded for that data.
      ASSERT_EQ((large.data + large.compressed - 1) / 4096, host.hook_block);
      ASSERT_GT(host.stall_block, large.header / 4096);
      std::thread::id stall_thread;
      Notification stalled;
      Notification go;
      host.stall = [&] {
        stall_thread = std::this_thread::get_id();
        stalled.Notify();
        EXPECT_TRUE(go.WaitForNotification());
      };
      host.stall_armed = true;
      const uint64_t wb = OpenBytes(host, bytes, f.format, /*prefetch=*/true);
      ASSERT_NE(wb, 0u);
      ASSERT_EQ(reader.Open(wb, 1), TB_OK) << LastError();
      // Decompression under way: the worker holds on at the stall block. The
      // reader is not read here: its first row may need the whole part.
      ASSERT_TRUE(stalled.WaitForNotification());
      EXPECT_NE(stall_thread, std::this_thread::get_id());

      int64_t inner_rows = 0;
      std::thread::id hook_thread;
      Outcome inner;
      host.hook = [&] {
        hook_thread = std::this_thread::get_id();
        go.Notify();
        for (;;) {
          int64_t rows = 0;
          inner.status = reader.Next(rows);
          if (inner.status != TB_OK) break;
          inner_rows += rows;
        }
        inner.message = LastError();
      };
      host.armed = true;
      uint64_t outer = 0;
      ASSERT_EQ(tb_rows_open(wb, 2, &outer), TB_OK) << LastError();
      ASSERT_EQ(host.hooks_run.load(), 1);
      EXPECT_EQ(hook_thread, std::this_thread::get_id());
      EXPECT_EQ(inner.status, TB_ERROR);
      EXPECT_EQ(inner.message,
                "The source cache's read of a block is under way on another thread that is waiting for this "
                "thread's work, so this thread cannot wait for it: a read callback called back into the library. "
                "A row cursor, typed reader or Arrow stream that made this read has ended: open a new one after "
                "the callback returns.");
      EXPECT_LT(inner_rows, OneRoundRows(f.format));
      // The read that ran the callback goes on.
      NativeRow row{};
      int outer_rows = 0;
      while (tb_rows_next_view(outer, &row) == TB_OK) ++outer_rows;
      EXPECT_EQ(outer_rows, LastRows(f.format));
      EXPECT_EQ(tb_rows_close(outer), TB_OK);
      // The reader has ended, with the same answer.
      int64_t rows = 0;
      EXPECT_EQ(reader.Next(rows), TB_ERROR);
      EXPECT_EQ(LastError(), inner.message);
      EXPECT_EQ(reader.Close(), TB_OK);
      // A new one reads the large sheet whole, in the background.
      ASSERT_EQ(reader.Open(wb, 1), TB_OK) << LastError();
      EXPECT_EQ(reader.ReadToEnd(), OneRoundRows(f.format)) << LastError();
      EXPECT_EQ(reader.Close(), TB_OK);
      EXPECT_EQ(tb_close(wb), TB_OK);
    }
  }
}

// kStrings rows of one distinct string each, in a shared-string table well
// above the size background decompression starts at, with letters random
// enough to span many 4 KiB blocks.
constexpr int kStrings = 12000;
const std::vector<uint8_t>& SharedStringWorkbook() {
  static const std::vector<uint8_t> made = [] {
    std::vector<uint8_t> bytes;
    tb_write_options options{};
    options.struct_size = static_cast<int32_t>(sizeof(tb_write_options));
    options.use_shared_strings = TB_OPT_TRUE;
    uint64_t w = 0;
    EXPECT_EQ(tb_open_write_handle_to_memory(TB_FORMAT_XLSX, &options, &w), TB_OK) << LastError();
    EXPECT_EQ(tb_start_sheet(w, "s", 1), TB_OK) << LastError();
    uint64_t state = 0x9E3779B97F4A7C15ull;
    for (int r = 0; r < kStrings; ++r) {
      std::string text = "s" + std::to_string(r) + "-";
      for (int k = 0; k < 24; ++k) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        text += static_cast<char>('a' + (state >> 60));
      }
      EXPECT_EQ(tb_start_row(w) | tb_write_string(w, text.data(), static_cast<int32_t>(text.size())) |
                    tb_end_row(w),
                TB_OK);
    }
    tb_buffer out{};
    EXPECT_EQ(tb_write_handle_bytes(w, &out), TB_OK) << LastError();
    bytes.assign(out.data, out.data + out.length);
    tb_free_buffer(&out);
    EXPECT_EQ(tb_close_write_handle(w), TB_OK);
    return bytes;
  }();
  return made;
}

// The shared-string load on the calling thread, its part decompressed in
// the background: a read callback on the worker, inside the load of a block
// of that part, opens a cursor, which needs the strings. It would wait for
// the load while the load waits for the worker's block; the worker's open
// fails at once instead, and the load, and the read that started it, go on
// whole.
//
// Who loads a block of the part is not ours to force: the load runs inside
// its run-once gate, where a consumer that finds the posted producer not yet
// started makes the chunk itself rather than wait for ever. So the hook runs
// inside the first load of the part's data made on a worker. Should the
// worker never have got to run (every chunk made on this thread), there is
// nothing to refuse: every string still arrives.
TEST(GateParallelConcurrentTest, ACallbackOnTheWorkerNeedingTheSharedStringsFailsAtOnce) {
  Watchdog watchdog("shared strings needed on the worker");
  const std::vector<uint8_t>& bytes = SharedStringWorkbook();
  const int64_t part = LocalHeaderOf(bytes, "xl/sharedStrings.xml");
  ASSERT_GT(part, 0);
  const int64_t sheet = LocalHeaderOf(bytes, "xl/worksheets/sheet1.xml");
  ASSERT_GE(sheet, 0);
  // The table's data follows its local header and ends at the part after it.
  int64_t end = static_cast<int64_t>(bytes.size());
  for (const char* next : {"xl/worksheets/sheet1.xml", "_rels/.rels", "xl/styles.xml", "xl/workbook.xml",
                           "xl/_rels/workbook.xml.rels", "[Content_Types].xml"}) {
    const int64_t at = LocalHeaderOf(bytes, next);
    if (at > part && at < end) end = at;
  }
  ASSERT_GT(end - part, 16 * 4096);
  // The blocks holding the table's data alone: only its load reads them.
  const int64_t first_block = part / 4096 + 1;
  const int64_t end_block = end / 4096;
  const std::thread::id caller = std::this_thread::get_id();
  std::atomic<int64_t> loads_here{0};
  Host host;
  host.hook_at = [&](int64_t offset) {
    if (offset % 4096 != 0 || offset / 4096 < first_block || offset / 4096 >= end_block) return false;
    if (std::this_thread::get_id() != caller) return true;
    loads_here.fetch_add(1);
    return false;
  };
  const uint64_t wb = OpenBytes(host, bytes, TB_FORMAT_XLSX, /*prefetch=*/true);
  ASSERT_NE(wb, 0u);
  Outcome inner;
  std::thread::id hook_thread;
  host.hook = [&] {
    hook_thread = std::this_thread::get_id();
    uint64_t c = 0;
    inner.status = tb_rows_open(wb, 0, &c);
    inner.message = LastError();
    EXPECT_EQ(c, 0u);
  };
  host.armed = true;
  uint64_t cursor = 0;
  ASSERT_EQ(tb_rows_open(wb, 0, &cursor), TB_OK) << LastError();
  if (host.hooks_run.load() == 0) {
    EXPECT_EQ(loads_here.load(), end_block - first_block);
  } else {
    ASSERT_EQ(host.hooks_run.load(), 1);
    EXPECT_NE(hook_thread, caller);
    EXPECT_EQ(inner.status, TB_ERROR);
    EXPECT_EQ(inner.message,
              "The shared-string load is under way on another thread that is waiting for this thread's work, so "
              "this thread cannot wait for it: a read callback called back into the library. A row cursor, typed "
              "reader or Arrow stream that made this read has ended: open a new one after the callback returns.");
  }
  // Every string arrived, the last one included.
  NativeRow row{};
  int rows = 0;
  std::string last;
  while (tb_rows_next_view(cursor, &row) == TB_OK) {
    ++rows;
    ASSERT_EQ(row.cell_count, 1);
    last.assign(row.cells[0].text, static_cast<size_t>(row.cells[0].text_len));
  }
  EXPECT_EQ(rows, kStrings);
  EXPECT_EQ(last.substr(0, 7), "s" + std::to_string(kStrings - 1) + "-");
  EXPECT_EQ(last.size(), 7u + 24u);
  EXPECT_EQ(tb_rows_close(cursor), TB_OK);
  EXPECT_EQ(tb_close(wb), TB_OK);
}

}  // namespace
