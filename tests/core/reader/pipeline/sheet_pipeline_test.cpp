// The parallel sheet read against the sequential reader, the row cutter and
// chunk producer, failure and cancellation paths, and small pools.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>

#include "core/io/array_pool.h"
#include "core/io/errors.h"
#include "core/io/byte_source.h"
#include "core/parallel/worker_pool.h"
#include "core/reader/excel.h"
#include "core/reader/pipeline/chunk_producer.h"
#include "core/reader/pipeline/sheet_pipeline_runner.h"
#include "core/reader/xlsx/xlsx_workbook.h"
#include "core/zip/zip_index.h"
#include "tests/core/reader/pipeline/fold_util.h"
#include "tests/core/reader/pipeline/sheet_gen.h"
#include "tests/core/reader/sheet_tail_fixture.h"
#include "tests/core/parallel/forked_child.h"
#include "tests/core/parallel/handshake.h"

#if defined(__SANITIZE_THREAD__)
// The fork test starts threads in a child of a multi-threaded parent, which
// the pool is built to survive; ThreadSanitizer would kill the child.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_options() {
  return "die_after_fork=0";
}
#endif

namespace tabulo {
namespace {

using testing::Counters;
using testing::CountedFold;
using testing::CountedState;
using testing::Hashes;
using testing::HashFold;
using testing::ParallelFold;
using testing::SequentialFold;
using testing::MakeSheetXml;
using testing::OneSheetWorkbook;
using testing::SheetSpec;

std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::vector<std::string> FixturePaths() {
  std::vector<std::string> names;
  for (const auto& e :
       std::filesystem::directory_iterator(std::string(TABULO_TEST_DATA_DIR) + "/xlsx")) {
    if (e.path().extension() == ".xlsx") names.push_back(e.path().string());
  }
  names.push_back(std::string(TABULO_TEST_DATA_DIR) + "/sample/sample.xlsx");
  std::sort(names.begin(), names.end());
  return names;
}

std::shared_ptr<XlsxWorkbook> OpenFile(const std::string& path) {
  return XlsxWorkbook::Open(ZipIndex::Open(FileByteSource::Open(path), TabuloOptions::Default()),
                            TabuloOptions::Default());
}

const int32_t kDegrees[] = {2, 3, 8};
const int32_t kChunks[] = {4096, 65536, 262144};

void ExpectParallelEqualsSequential(const XlsxWorkbook& wb, const std::string& label,
                                    int32_t max_header = 3) {
  for (int32_t sheet = 0; sheet < wb.SheetCount(); ++sheet) {
    for (int32_t h = 0; h <= max_header; ++h) {
      const Hashes expected = SequentialFold(wb, sheet, h);
      for (int32_t d : kDegrees) {
        for (int32_t chunk : kChunks) {
          EXPECT_EQ(ParallelFold(wb, sheet, HashFold(), h, d, chunk), expected)
              << label << " sheet " << sheet << " header " << h << " degree " << d << " chunk "
              << chunk;
        }
      }
    }
  }
}

TEST(SheetPipelineTest, CommittedFixturesEqualTheSequentialFold) {
  const int64_t tails = SheetPipelineRunner::TailRuns();
  for (const std::string& path : FixturePaths()) {
    ExpectParallelEqualsSequential(*OpenFile(path), path, 2);
  }
  // A chunk cut after the end tag's name ends as sheet-data end, never as
  // a cut row, so ordinary files never need the sequential tail.
  EXPECT_EQ(SheetPipelineRunner::TailRuns(), tails);
}

TEST(SheetPipelineTest, GeneratedSheetsEqualTheSequentialFold) {
  struct Case {
    const char* name;
    SheetSpec spec;
  };
  std::vector<Case> cases = {
      {"narrow", SheetSpec::Of(2 << 20).Columns(2).Text(3)},
      {"wide", SheetSpec::Of(2 << 20).Columns(40).Text(30).Seed(2)},
      {"long inline text", SheetSpec::Of(1 << 20).Columns(3).Text(9000).Seed(3)},
      {"prefixed", SheetSpec::Of(1 << 20).Prefix("x").Seed(4)},
      {"no trailing parts", SheetSpec::Of(1 << 20).NoTrailingParts().Seed(5)},
  };
  if (std::getenv("TABULO_LARGE_TESTS") != nullptr) {
    cases.push_back({"50 MB", SheetSpec::Of(50 << 20).Columns(8).Seed(6)});
  }
  const int64_t tails = SheetPipelineRunner::TailRuns();
  for (const Case& c : cases) {
    ExpectParallelEqualsSequential(*OneSheetWorkbook(MakeSheetXml(c.spec)), c.name);
  }
  EXPECT_EQ(SheetPipelineRunner::TailRuns(), tails);
}

TEST(SheetPipelineTest, ChunkEndingInsideSkippedMarkupFallsBackToTheTail) {
  // Comments holding row tags: a cut may fall inside one; the chunk before
  // it then ends inside the comment and the rest is read sequentially.
  auto wb = OneSheetWorkbook(
      MakeSheetXml(SheetSpec::Of(1 << 20).Columns(4).CommentsWithRows()));
  const int64_t tails = SheetPipelineRunner::TailRuns();
  for (int32_t h : {0, 2}) {
    EXPECT_EQ(ParallelFold(*wb, 0, HashFold(), h, 3, 4096), SequentialFold(*wb, 0, h));
  }
  EXPECT_GT(SheetPipelineRunner::TailRuns(), tails);
}

TEST(SheetPipelineTest, RowsAfterTheSheetDataEndAreNeverRead) {
  // Rows the sequential reader never sees (after the end tag) must not
  // reach the fold either, though the producer may have cut them.
  std::string xml = MakeSheetXml(SheetSpec::Of(300000).NoTrailingParts());
  const std::string tail = "</sheetData></worksheet>";
  xml.resize(xml.size() - tail.size());
  xml += "</sheetData>";
  for (int i = 0; i < 3000; ++i) xml += "<row><c><v>" + std::to_string(i) + "</v></c></row>";
  xml += "</worksheet>";
  auto wb = OneSheetWorkbook(xml);
  EXPECT_EQ(ParallelFold(*wb, 0, HashFold(), 0, 8, 4096), SequentialFold(*wb, 0, 0));
}

// Regression: the producer stopped reading at the end of the sheet data, so
// a damaged entry whose tail outlasted the last chunk parsed as sound. Now
// the failure comes in sheet order, before anything is combined, whether
// the header rows leave data rows or not.
TEST(SheetPipelineTest, DamagedEntryFailsTheFoldPastTheSheetData) {
  using testing::EntryDamage;
  using testing::SheetFormat;
  using testing::TailSheet;
  for (SheetFormat f : {SheetFormat::kXlsx, SheetFormat::kXlsb}) {
    for (EntryDamage d : {EntryDamage::kNone, EntryDamage::kCrc, EntryDamage::kSizeOver}) {
      const TailSheet s = TailSheet::Of(f, d);
      auto bytes = std::make_shared<std::vector<uint8_t>>(testing::TailPackage(s));
      Excel::WorkbookPtr wb = Excel::OpenMemory(*bytes, bytes, ExcelFileFormat::kUnknown);
      for (int32_t header_rows : {0, 1, s.rows}) {
        SCOPED_TRACE(testing::TailName(s, false) + " header rows " + std::to_string(header_rows));
        Counters c;
        std::string failure;
        try {
          const CountedState state = ParallelFold(*wb, 0, CountedFold(c, {}), header_rows, 3, 16384);
          EXPECT_EQ(state.hashes.size(), static_cast<size_t>(s.rows - header_rows));
        } catch (const InvalidDataError& e) {
          failure = e.Message();
          EXPECT_EQ(c.combines.load(), 0);
        }
        EXPECT_EQ(failure, d == EntryDamage::kNone ? "" : testing::ExpectedFailure(s));
        EXPECT_EQ(c.made.load(), c.released.load());
      }
    }
  }
}

TEST(SheetPipelineTest, HeaderRowsBeyondTheDataGiveTheSeed) {
  auto wb = OneSheetWorkbook("<worksheet><sheetData><row><c><v>1</v></c></row><row><c><v>2</v></c>"
                             "</row></sheetData></worksheet>");
  Counters c;
  CountedState s = ParallelFold(*wb, 0, CountedFold(c, {}), 2, 4, 4096);
  EXPECT_TRUE(s.hashes.empty());
  EXPECT_EQ(c.made.load(), 1);  // the run made none, only the final Seed
  EXPECT_EQ(ParallelFold(*wb, 0, HashFold(), 5, 4, 4096), Hashes{});
}

TEST(SheetPipelineTest, SizeGateAndSources) {
  std::string xml = "<worksheet><sheetData><row><c><v>1</v></c></row></sheetData></worksheet>";
  const std::string pad = "<!--" + std::string(262144 - xml.size() - 7, ' ') + "-->";
  xml.insert(xml.size() - 12, pad);  // before </worksheet>
  ASSERT_EQ(xml.size(), 262144u);
  auto exact = OneSheetWorkbook(xml);
  EXPECT_NE(SheetPipelineSource::TryCreate(exact->GetSheet(0), 2), nullptr);
  EXPECT_EQ(SheetPipelineSource::TryCreate(exact->GetSheet(0), 1), nullptr);
  xml.erase(xml.size() - 14, 1);
  auto short_one = OneSheetWorkbook(xml);
  EXPECT_EQ(SheetPipelineSource::TryCreate(short_one->GetSheet(0), 8), nullptr);
  EXPECT_NE(SheetPipelineSource::TryCreate(short_one->GetSheet(0), 8, 262143), nullptr);
  XlsxSheet orphan;
  EXPECT_THROW(SheetPipelineSource::For(orphan), InvalidOperationError);
  SheetParallelOptions negative;
  negative.HeaderRow = -1;
  EXPECT_THROW(SheetParallelOptions::Resolve(&negative), ArgumentOutOfRangeError);
}

TEST(SheetPipelineTest, RowCutterTable) {
  struct Case {
    const char* bytes;
    const char* prefix;
    int64_t cut;
    bool ended;
  };
  const Case cases[] = {
      {"<row r=\"1\"></row><row r=\"2\">", "", 17, false},
      {"<row r=\"1\"></row><rowBreaks/>", "", -1, false},  // a longer tag name
      {"<row></row><row></row><row", "", 11, false},       // "<row" as the last bytes
      {"<row></row>", "", -1, false},                      // a row at 0 is no cut
      {"<row></row><row/></sheetData><row>", "", 29, false},  // end tags are looked for after the last row only
      {"<row></row><row/></sheetData>", "", 28, true},
      {"<row></row></sheetData", "", 22, true},
      {"<x:row></x:row><x:row>\n</x:row></x:sheetData>", "x:", 44, true},
      {"<x:row></x:row><row></row>", "x:", -1, false},
  };
  for (const Case& c : cases) {
    XlsxRowCutter cutter(Bytes(c.prefix));
    bool ended = false;
    EXPECT_EQ(cutter.FindCut(Bytes(c.bytes), ended), c.cut) << c.bytes;
    EXPECT_EQ(ended, c.ended) << c.bytes;
  }
}

TEST(SheetPipelineTest, ProducerGrowsForLongRowsWithinTheCellLimit) {
  std::string rows = "<row>" + std::string(10000, 'a') + "</row>";
  for (int i = 0; i < 3000; ++i) rows += "<row>b</row>";
  auto run = [&](int32_t limit) {
    ChunkProducer p(std::make_shared<MemoryStream>(std::vector<uint8_t>(rows.begin(), rows.end())),
                    std::make_unique<XlsxRowCutter>(std::span<const uint8_t>()), 4096, limit);
    std::vector<std::string> chunks;
    SheetChunk chunk;
    while (p.Next(chunk)) {
      chunks.emplace_back(reinterpret_cast<const char*>(chunk.Buffer.data()), chunk.Length);
      chunk.Buffer.Return();
    }
    return chunks;
  };
  const std::vector<std::string> chunks = run(0);
  ASSERT_GE(chunks.size(), 3u);
  // The buffer doubled twice (16 KiB) before the long row and a row start fit.
  EXPECT_GT(chunks[0].size(), 10000u);
  EXPECT_LE(chunks[0].size(), 16384u);
  std::string joined;
  for (const std::string& c : chunks) {
    EXPECT_EQ(c.substr(0, 4), "<row");
    joined += c;
  }
  EXPECT_EQ(joined, rows);
  try {
    run(8192);
    FAIL() << "no limit failure";
  } catch (const ExcelLimitExceededException& e) {
    EXPECT_EQ(e.LimitName(), "MaxCellBytes");
  }
}

TEST(SheetPipelineTest, FailureInChunkKRaisesTheEarliestAndCombinesNothing) {
  auto wb = OneSheetWorkbook(MakeSheetXml(SheetSpec::Of(1 << 20).Columns(3)));
  // Rows whose first cell holds these texts fail; pick two far apart.
  std::vector<std::string> firsts;
  {
    auto rows = wb->OpenRows(0);
    while (rows->Advance()) firsts.push_back(testing::FirstCellText(rows->Current()));
  }
  const std::string early = firsts[firsts.size() / 3], late = firsts[firsts.size() * 4 / 5];
  ASSERT_NE(early, late);
  for (int32_t d : kDegrees) {
    Counters c;
    try {
      ParallelFold(*wb, 0, CountedFold(c, {late, early}), 0, d, 4096);
      FAIL() << "no failure";
    } catch (const std::runtime_error& e) {
      // The earlier row in sheet order, whichever chunk finished first.
      const size_t e_at = std::find(firsts.begin(), firsts.end(), early) - firsts.begin();
      const size_t l_at = std::find(firsts.begin(), firsts.end(), late) - firsts.begin();
      EXPECT_EQ(e.what(), e_at < l_at ? early : late) << d;
    }
    EXPECT_EQ(c.combines.load(), 0);
    EXPECT_GT(c.made.load(), 1);
    EXPECT_EQ(c.made.load(), c.released.load());
    EXPECT_EQ(c.accumulating.load(), 0);
  }
}

TEST(SheetPipelineConcurrentTest, CancelJoinsEveryTask) {
  auto wb = OneSheetWorkbook(MakeSheetXml(SheetSpec::Of(2 << 20).Columns(4)));
  for (int32_t d : kDegrees) {
    Counters c;
    CancellationSource cancel;
    std::atomic<int64_t> seen{0};
    const int64_t pooled = RawArrayPool::Shared().OutstandingBytes();
    try {
      ParallelFold(*wb, 0, CountedFold(c, {}, [&] {
                     if (seen.fetch_add(1) == 3000) cancel.Cancel();
                   }),
                   0, d, 4096, cancel.Token());
      FAIL() << "not cancelled";
    } catch (const OperationCancelledError&) {
    }
    // Nothing runs after the return, and every state went exactly once:
    // tasks of the run still queued then find it closed.
    EXPECT_EQ(c.accumulating.load(), 0);
    const int64_t after = c.accumulated.load();
    {
      testing::HeldWorkers held(WorkerPool::Shared());
      ASSERT_TRUE(held.WaitAllHeld());
    }
    EXPECT_EQ(c.accumulated.load(), after);
    EXPECT_EQ(c.made.load(), c.released.load());
    EXPECT_EQ(c.combines.load(), 0);
    // Chunks dropped at the cancellation gave their buffers back.
    EXPECT_EQ(RawArrayPool::Shared().OutstandingBytes(), pooled);
  }
}

TEST(SheetPipelineConcurrentTest, EarlyStopJoinsEveryTask) {
  // The sheet data ends in the first chunks while the producer has made
  // more: those are dropped, their states released, their buffers returned.
  std::string xml = "<worksheet><sheetData><row><c><v>1</v></c></row></sheetData>";
  for (int i = 0; i < 20000; ++i) xml += "<row><c><v>" + std::to_string(i) + "</v></c></row>";
  xml += "</worksheet>";
  auto wb = OneSheetWorkbook(xml);
  for (int32_t d : kDegrees) {
    Counters c;
    const int64_t pooled = RawArrayPool::Shared().OutstandingBytes();
    CountedState s = ParallelFold(*wb, 0, CountedFold(c, {}), 0, d, 4096);
    EXPECT_EQ(s.hashes.size(), 1u);
    EXPECT_EQ(c.made.load(), c.released.load() + 1);  // the result is still held
    EXPECT_EQ(RawArrayPool::Shared().OutstandingBytes(), pooled);
  }
}

TEST(SheetPipelineConcurrentTest, SmallPoolsAndCallsFromPoolThreadsComplete) {
  auto wb = OneSheetWorkbook(MakeSheetXml(SheetSpec::Of(1 << 20).Columns(5)));
  const Hashes expected = SequentialFold(*wb, 0, 1);
  {
    // Degree 8 on a pool of two threads.
    WorkerPool pool(2);
    EXPECT_EQ(ParallelFold(*wb, 0, HashFold(), 1, 8, 4096, {}, &pool), expected);
  }
  {
    // From the only thread of a one-thread pool: the caller does the work.
    WorkerPool pool(1);
    Hashes got;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    pool.Post([&] {
      Hashes h = ParallelFold(*wb, 0, HashFold(), 1, 4, 4096, {}, &pool);
      std::lock_guard<std::mutex> lock(m);
      got = std::move(h);
      done = true;
      cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, testing::kHandshakeLimit, [&] { return done; }));
    EXPECT_EQ(got, expected);
  }
  {
    // Several runs at once on the shared pool, each from a pool thread.
    std::vector<Hashes> got(6);
    std::atomic<int> left{6};
    for (int i = 0; i < 6; ++i) {
      WorkerPool::Shared().Post([&, i] {
        got[static_cast<size_t>(i)] = ParallelFold(*wb, 0, HashFold(), 1, 8, 4096);
        left.fetch_sub(1);
      });
    }
    ASSERT_TRUE(testing::AwaitCondition([&] { return left.load() == 0; }));
    for (const Hashes& h : got) EXPECT_EQ(h, expected);
  }
}

TEST(SheetPipelineConcurrentTest, ForkedChildReadsInParallel) {
#if defined(TABULO_TESTS_EMULATED)
  // qemu-user aborts when the forked child of a threaded process starts a
  // thread (an emulator limit, not ours); native runs cover this test.
  GTEST_SKIP() << "threads in a forked child are not emulated";
#endif
  auto wb = OneSheetWorkbook(MakeSheetXml(SheetSpec::Of(1 << 20).Columns(4)));
  const Hashes expected = SequentialFold(*wb, 0, 0);
  // The parent's pool has started threads; the child gets a fresh one.
  ASSERT_EQ(ParallelFold(*wb, 0, HashFold(), 0, 4, 4096), expected);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    bool ok = false;
    try {
      ok = ParallelFold(*wb, 0, HashFold(), 0, 4, 4096) == expected;
    } catch (...) {
    }
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A child forked while a run is under way, its first chunk held by a parse
// task and the chunks after it made: the child's Next fails with the reason and its Stop (which the
// destructor runs) returns at once.
TEST(SheetPipelineConcurrentTest, AForkedChildNeverWaitsOnItsParentsRun) {
#if defined(TABULO_TESTS_EMULATED)
  GTEST_SKIP() << "fork of a threaded process is not emulated";
#endif
  auto wb = OneSheetWorkbook(MakeSheetXml(SheetSpec::Of(300000)));
  auto source = SheetPipelineSource::TryCreate(wb->GetSheet(0), 4);
  ASSERT_NE(source, nullptr);
  std::optional<PipelineStart> start = source->Start(0);
  ASSERT_TRUE(start.has_value());
  WorkerPool pool(2);
  testing::HeldThread worker;
  SheetPipelineRun run(
      std::move(*start), 3, 4096, source->MaxCellBytes(),
      [&](PipelineChunk& chunk, const CancellationToken&) {
        if (chunk.First) worker.Hold();
      },
      {}, &pool);
  worker.WaitHeld();
  // The pool's other worker is held too, in a task queued behind the
  // producer's and the other parse task's: neither worker is inside the
  // allocator at the fork (see HeldThread). Shared with the task, which
  // may still be polling it when the case ends.
  auto other = std::make_shared<testing::HeldThread>();
  pool.Post([other] { other->Hold(); });
  other->WaitHeld();
  const pid_t owner = getpid();
  const int child = testing::InForkedChild([&] {
    const std::string want = "The parallel sheet read belongs to process " + std::to_string(owner) +
                             ", which started it; a forked child (process " + std::to_string(getpid()) +
                             ") cannot go on with it. Start the read again in the child.";
    try {
      run.Next();
      return 1;
    } catch (const InvalidOperationError& e) {
      if (e.Message() != want) return 2;
    }
    run.Stop();
    return run.Next() == nullptr ? 0 : 3;
  });
  EXPECT_EQ(child, 0);
  other->Release();
  worker.Release();
  int chunks = 0;
  while (run.Next() != nullptr) ++chunks;
  EXPECT_GT(chunks, 1);
  EXPECT_EQ(run.TakeProductionFailure(), nullptr);
  run.Stop();
}

TEST(SheetPipelineTest, ClosedWorkbookFailsBeforeAnythingStarts) {
  auto wb = OneSheetWorkbook(MakeSheetXml(SheetSpec::Of(300000)));
  auto source = SheetPipelineSource::TryCreate(wb->GetSheet(0), 4);
  ASSERT_NE(source, nullptr);
  wb->Dispose();
  EXPECT_THROW(SheetPipelineRunner::Aggregate(*source, HashFold(), 0, 4), ObjectDisposedError);
}

}  // namespace
}  // namespace tabulo
