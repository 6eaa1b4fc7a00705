// The parallel read of XLSB sheets against the sequential reader: committed
// fixtures written by the npm xlsx package and sheets written by our XLSB
// writer, the record-walking row cutter, header rows and the first chunk's
// pending row header, long rows, and failure and cancellation paths.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <thread>

#include "core/io/array_pool.h"
#include "core/io/byte_source.h"
#include "core/io/errors.h"
#include "core/parallel/worker_pool.h"
#include "core/reader/pipeline/chunk_producer.h"
#include "core/reader/pipeline/sheet_pipeline_runner.h"
#include "core/reader/xlsb/xlsb_workbook.h"
#include "core/writer/xlsb/xlsb_workbook_writer.h"
#include "core/zip/zip_index.h"
#include "tests/core/reader/pipeline/fold_util.h"
#include "tests/core/reader/xlsb/biff12_builder.h"
#include "tests/core/writer/xlsb/xlsb_test_support.h"

namespace tabulo {
namespace {

using testing::Counters;
using testing::CountedFold;
using testing::CountedState;
using testing::Hashes;
using testing::HashFold;
using testing::ParallelFold;
using testing::SequentialFold;
using Bytes = std::vector<uint8_t>;

// The bytes move into a shared vector that is passed twice, as the data and as its owner, so the
// workbook can go on reading after this function's own variables are gone.
std::shared_ptr<XlsbWorkbook> OpenBytes(Bytes bytes,
                                        const TabuloOptions& options = TabuloOptions::Default()) {
  auto owned = std::make_shared<Bytes>(std::move(bytes));
  return XlsbWorkbook::OpenMemory(*owned, owned, options);
}

std::shared_ptr<XlsbWorkbook> OpenFile(const std::string& path) {
  return XlsbWorkbook::Open(ZipIndex::Open(FileByteSource::Open(path), TabuloOptions::Default()),
                            TabuloOptions::Default());
}

// Directory iteration has no fixed order, so the paths are sorted to keep runs and their failure
// messages comparable. The typed fixture lies in another directory and is added by hand.
std::vector<std::string> FixturePaths() {
  const std::string root = TABULO_TEST_DATA_DIR;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(root + "/xlsb")) {
    if (e.path().extension() == ".xlsb") names.push_back(e.path().string());
  }
  names.push_back(root + "/typed/typed_npm.xlsb");
  std::sort(names.begin(), names.end());
  return names;
}

// Degree 1 is left out because a sheet gets no pipeline source for it, as SourcesAndSizeGate
// checks.
const int32_t kDegrees[] = {2, 3, 8};

// The sequential fold runs once per sheet and header count, and each degree and chunk size must
// reproduce its hashes. With three chunk sizes that makes 4 * 3 * 3 = 36 parallel reads per sheet,
// so a new chunk size adds 12.
void ExpectParallelEqualsSequential(const XlsbWorkbook& wb, const std::string& label,
                                    std::initializer_list<int32_t> chunks) {
  for (int32_t sheet = 0; sheet < wb.SheetCount(); ++sheet) {
    for (int32_t h = 0; h <= 3; ++h) {
      const Hashes expected = SequentialFold(wb, sheet, h);
      for (int32_t d : kDegrees) {
        for (int32_t chunk : chunks) {
          EXPECT_EQ(ParallelFold(wb, sheet, HashFold(), h, d, chunk), expected)
              << label << " sheet " << sheet << " header " << h << " degree " << d << " chunk "
              << chunk;
        }
      }
    }
  }
}

// A workbook of about `target` bytes per sheet from our XLSB writer: numbers,
// dates, booleans, inline or shared strings, gaps, empty rows and, now and
// then, a row far longer than the others.
struct GenSpec {
  // Compared with a running estimate in WriteGenerated, not with the real size of the part, so a
  // test that needs a minimum size has to check it itself.
  int64_t target = 1 << 20;
  int32_t columns = 6;
  // Mean length of the random strings: they run from 0 to twice this many letters.
  int32_t text = 8;
  bool shared = false;
  int32_t sheets = 1;
  uint32_t seed = 1;

  static GenSpec Of(int64_t bytes) {
    GenSpec g;
    g.target = bytes;
    return g;
  }
  // The setters return a reference to the object they are called on. Chained on the temporary from
  // Of, the result must be copied or used within the same full expression.
  GenSpec& Columns(int32_t v) { columns = v; return *this; }
  GenSpec& Text(int32_t v) { text = v; return *this; }
  // Sets the sheet count along with the flag, so that several sheets refer to one table of
  // strings.
  GenSpec& Shared(int32_t sheet_count) { shared = true; sheets = sheet_count; return *this; }
  GenSpec& Seed(uint32_t v) { seed = v; return *this; }
};

// The output depends on the spec alone: mt19937 yields the same numbers everywhere, and one
// generator runs on through all the sheets, so they differ from each other. Adding, removing or
// reordering a draw changes all the content after it.
Bytes WriteGenerated(const GenSpec& g) {
  XlsbWriterOptions options;
  options.UseSharedStrings = g.shared;
  return xlsb_test::WriteBook(options, [&](XlsbWorkbookWriter& wb) {
    std::mt19937 rng(g.seed);
    const int32_t date_style = wb.RegisterStyle(CellStyle{std::string("yyyy-mm-dd"), false, false});
    for (int32_t s = 0; s < g.sheets; ++s) {
      auto& sheet = wb.AddSheet("S" + std::to_string(s + 1));
      // Ties the date style to column 1, so the generated books also exercise styled cells.
      sheet.SetColumnStyle(1, date_style);
      int64_t written = 0;
      for (int64_t r = 0; written < g.target; ++r) {
        auto& row = sheet.StartRow();
        // Both draws are made for every row, even one that turns out empty. About one row in 23
        // gets no cells, and about one in 97 is 40 times as wide, for example 240 cells instead of
        // 6.
        const bool empty = rng() % 23 == 0;
        const int32_t columns = rng() % 97 == 0 ? g.columns * 40 : g.columns;
        for (int32_t c = 0; c < columns && !empty; ++c) {
          switch (rng() % 7) {
            case 0:
              row.WriteEmpty();
              written += 1;
              break;
            case 1:
              row.Write(rng() % 2 == 0);
              written += 11;
              break;
            case 2:
            case 3: {
              std::string t;
              // With the default text of 8 this gives 0 to 16 letters, so empty strings occur too.
              const int32_t n = static_cast<int32_t>(rng() % static_cast<uint32_t>(2 * g.text + 1));
              for (int32_t i = 0; i < n; ++i) t += static_cast<char>('a' + rng() % 26);
              if (rng() % 5 == 0) t += "\xC3\xA9\xE2\x82\xAC";  // non-ASCII
              row.Write(std::string_view(t));
              // Counts two bytes per character, as for UTF-16, plus a fixed share for the record.
              // It is an estimate: the non-ASCII suffix has five UTF-8 bytes and counts as ten,
              // though it is only two UTF-16 units.
              written += 14 + 2 * static_cast<int64_t>(t.size());
              break;
            }
            case 4:
              row.Write(static_cast<int64_t>(rng() % 100000));
              written += 14;
              break;
            // Takes the draws 5 and 6. The values run from -1e8 to about 5.1e8 and mostly have a
            // fraction, unlike the integers of case 4.
            default:
              row.Write(static_cast<double>(rng()) / 7.0 - 1e8);
              written += 18;
          }
        }
        row.Close();
        // Charged for empty rows as well, so each pass brings the loop nearer to its target.
        written += 30;
      }
      sheet.End();
    }
  });
}

TEST(XlsbPipelineTest, CommittedFixturesEqualTheSequentialFold) {
  // The counter is static and other tests in the process may have raised it, so it is compared
  // with its value at the start and not with zero.
  const int64_t tails = SheetPipelineRunner::TailRuns();
  for (const std::string& path : FixturePaths()) {
    ExpectParallelEqualsSequential(*OpenFile(path), path, {16, 64, 512});
  }
  EXPECT_EQ(SheetPipelineRunner::TailRuns(), tails);
}

TEST(XlsbPipelineTest, GeneratedSheetsEqualTheSequentialFold) {
  struct Case {
    const char* name;
    GenSpec spec;
  };
  std::vector<Case> cases = {
      {"narrow", GenSpec::Of(1 << 20).Columns(2).Text(3)},
      {"wide", GenSpec::Of(1 << 20).Columns(40).Text(20).Seed(2)},
      {"long text", GenSpec::Of(512 << 10).Columns(3).Text(5000).Seed(3)},
      {"shared strings, two sheets", GenSpec::Of(512 << 10).Shared(2).Seed(4)},
  };
  // The large case is opt-in, since every case is read once for each combination of header count,
  // degree and chunk size.
  if (std::getenv("TABULO_LARGE_TESTS") != nullptr) {
    cases.push_back({"50 MB", GenSpec::Of(50 << 20).Columns(8).Seed(6)});
  }
  const int64_t tails = SheetPipelineRunner::TailRuns();
  for (const Case& c : cases) {
    ExpectParallelEqualsSequential(*OpenBytes(WriteGenerated(c.spec)), c.name,
                                   {1024, 4096, 65536});
  }
  // An XLSB chunk ends on a record boundary: the tail is never read.
  EXPECT_EQ(SheetPipelineRunner::TailRuns(), tails);
}

TEST(XlsbPipelineTest, CutterWalksRecordsAndResumesAfterACut) {
  using namespace testing;
  // BrtRowHdr (5-byte body) at [0, 7), BrtCellReal at [7, 25), BrtRowHdr at
  // [25, 32), BrtCellIsst at [32, 46) of which 40 bytes have arrived.
  const Bytes full = Record(0, Bytes(5, 0)) + Record(5, Bytes(16, 1)) + Record(0, Bytes(5, 0)) +
                     Record(7, Bytes(12, 2));
  ASSERT_EQ(full.size(), 46u);
  XlsbRowCutter cutter;
  // Starts as true so that the check below proves FindCut clears it and doesn't merely leave it
  // alone.
  bool ended = true;
  // The last record is incomplete, so the walk stops at 32. The cut is the start of the last row
  // seen, 25, and not the end of the last whole record.
  EXPECT_EQ(cutter.FindCut(std::span(full).first(40), ended), 25);
  EXPECT_FALSE(ended);
  EXPECT_EQ(cutter.ResumeOffset(), 32);
  // Dropping 25 bytes moves the resume point from 32 to 7. The row header that was at 25 is now at
  // 0, where it can't serve as a cut, so no row start is remembered.
  cutter.Consumed(25);
  EXPECT_EQ(cutter.ResumeOffset(), 7);
  EXPECT_EQ(cutter.LastRowStart(), -1);

  // The rest arrives behind the carried-over row: the walk goes on at 7 and
  // finds no row start after 0, so the buffer must grow.
  const Bytes rest(full.begin() + 25, full.end());
  EXPECT_EQ(cutter.FindCut(rest, ended), -1);
  // The 7-byte row header and the 14-byte cell are now both complete, so the walk has reached the
  // end of the 21 bytes.
  EXPECT_EQ(cutter.ResumeOffset(), 21);
  const Bytes more = rest + Record(0, {}) + EndSheetData() + Record(0, {});
  // The row header at 21 would be a possible cut, but the end record wins: 21 + 2 for the empty
  // row header + 3 for the end record = 26. What follows it is not looked at.
  EXPECT_EQ(cutter.FindCut(more, ended), 26);  // just after BrtEndSheetData
  EXPECT_TRUE(ended);
}

TEST(XlsbPipelineTest, CutterTable) {
  using namespace testing;
  struct Case {
    const char* name;
    Bytes bytes;
    int64_t cut;
    bool ended;
  };
  // A row header here takes 19 bytes, type and size included, and a cell 14, so a second row after
  // one cell starts at 33 and the end record of a one-row sheet stops at 36.
  const Bytes row = Record(0, Bytes(17, 0));
  const Bytes cell = RkCell(0, 0, 6);
  // A cut is the start of the last row header read whole, provided it is not at 0, or the position
  // after the end record. A record that is incomplete or has an unreadable size stops the walk but
  // keeps the cut found so far. In the case with skipped types, the second row starts at 3 + 19 +
  // 6 = 28.
  const Case cases[] = {
      {"row at 0 only", row + cell, -1, false},
      {"two rows", row + cell + row + cell, 33, false},
      {"row header itself cut", row + cell + Bytes(row.begin(), row.begin() + 5), -1, false},
      {"two-byte type cut after its first byte", row + cell + row + Bytes{0x92}, 33, false},
      {"size needing a fifth byte", row + row + Bytes{5, 0x80, 0x80, 0x80, 0x80, 1}, 19, false},
      {"end record", row + cell + EndSheetData() + row, 36, true},
      {"end before any row", Record(129, {}) + EndSheetData() + row, 6, true},
      {"two-byte types are skipped", Record(129, {}) + row + Record(0x4000, Bytes(3, 0)) + row,
       28, false},
      {"empty", {}, -1, false},
  };
  for (const Case& c : cases) {
    XlsbRowCutter cutter;
    // Preset to the opposite of the expected value, so a FindCut that leaves the flag untouched
    // fails.
    bool ended = !c.ended;
    EXPECT_EQ(cutter.FindCut(c.bytes, ended), c.cut) << c.name;
    EXPECT_EQ(ended, c.ended) << c.name;
  }
}

// The cut of a plain walk over the whole buffer from its start.
int64_t PlainWalkCut(std::span<const uint8_t> bytes, bool& ended) {
  ended = false;
  int64_t last = -1;
  size_t pos = 0;
  XlsbRecord record;
  while (XlsbRecords::TryReadRecordGeneral(bytes, pos, record)) {
    if (record.type == XlsbRecordType::kRowHdr) last = static_cast<int64_t>(pos);
    if (record.type == XlsbRecordType::kEndSheetData) {
      ended = true;
      return static_cast<int64_t>(record.next);
    }
    pos = record.next;
  }
  // A row at 0 gives no cut, because the chunk before it would be empty.
  return last > 0 ? last : -1;
}

// Random record streams fed as the producer feeds them (growing buffers,
// cut and carried over or not): the resuming walk, short-record loop
// included, cuts where a plain walk does. Records of every header length,
// bodies around the short loop's 129-byte margin, rows both short and long.
TEST(XlsbPipelineTest, CutterEqualsAPlainWalkOnRandomRecordStreams) {
  using namespace testing;
  std::mt19937 rng(41);
  for (int round = 0; round < 300; ++round) {
    Bytes stream;
    const int records = 50 + static_cast<int>(rng() % 300);
    for (int i = 0; i < records; ++i) {
      const uint32_t pick = rng() % 100;
      if (pick < 30) {
        stream = stream + Record(0, Bytes(rng() % 40, 0));
      } else if (pick < 75) {
        stream = stream + Record(1 + rng() % 18, Bytes(rng() % 128, static_cast<uint8_t>(rng())));
      } else if (pick < 85) {
        // Type 0 is among these, so some row headers are long as well. Sizes from 128 up need a
        // second size byte, and the 0x80 filling has the continuation bit set, which would show up
        // a walk that reads a body as a header.
        stream = stream + Record(rng() % 19, Bytes(120 + rng() % 400, 0x80));
      } else if (pick < 98) {
        uint32_t type = 128 + rng() % 600;
        // Keeps the end record out of this branch; it comes only from the last one, in about 2 of
        // 100 records, so that streams grow long enough to be cut several times.
        if (type == XlsbRecordType::kEndSheetData) ++type;
        stream = stream + Record(type, Bytes(rng() % 140, 0));
      } else {
        stream = stream + EndSheetData();
      }
    }
    XlsbRowCutter cutter;
    Bytes buffer;
    size_t fed = 0;
    while (fed < stream.size()) {
      // Steps of 1 to 700 bytes let a buffer end anywhere, also inside a record's type or size.
      const size_t step = std::min<size_t>(1 + rng() % 700, stream.size() - fed);
      buffer.insert(buffer.end(), stream.begin() + static_cast<std::ptrdiff_t>(fed),
                    stream.begin() + static_cast<std::ptrdiff_t>(fed + step));
      fed += step;
      bool ended = false;
      bool plain_ended = false;
      const int64_t cut = cutter.FindCut(buffer, ended);
      const int64_t plain = PlainWalkCut(buffer, plain_ended);
      ASSERT_EQ(cut, plain) << "round " << round << " fed " << fed;
      ASSERT_EQ(ended, plain_ended) << "round " << round << " fed " << fed;
      if (ended) break;
      // In the other half of the rounds the cut is left in place and the buffer grows. The cutter
      // must then still know the row start it found earlier, even if no new one arrives.
      if (cut > 0 && rng() % 2 == 0) {
        // The buffer and the cutter must move by the same amount, or the resume offset would point
        // into the middle of a record.
        buffer.erase(buffer.begin(), buffer.begin() + cut);
        cutter.Consumed(cut);
      }
    }
  }
}

TEST(XlsbPipelineTest, ProducerDoublesForLongRowsWithinTheCellLimit) {
  using namespace testing;
  // The first row holds 800 cells of 14 bytes, 11200 bytes in all, more than two of the initial
  // 4096-byte buffers can take.
  Bytes records = RowHdr(0);
  for (int i = 0; i < 800; ++i) Append(records, RkCell(static_cast<uint32_t>(i), 0, 6));  // 10 KB
  for (uint32_t r = 1; r < 3000; ++r) Append(records, RowHdr(r) + RkCell(0, 0, r << 2));
  Append(records, EndSheetData());
  Append(records, Bytes(50, 0xFF));  // never read
  auto run = [&](int32_t limit) {
    ChunkProducer p(std::make_shared<ChunkedStream>(records, 0, 7),
                    std::make_unique<XlsbRowCutter>(), 4096, limit);
    std::vector<Bytes> chunks;
    SheetChunk chunk;
    while (p.Next(chunk)) {
      // The bytes are copied out before the buffer goes back to its pool, since it may be reused
      // for the next chunk.
      chunks.emplace_back(chunk.Buffer.data(), chunk.Buffer.data() + chunk.Length);
      chunk.Buffer.Return();
    }
    return chunks;
  };
  const std::vector<Bytes> chunks = run(0);
  ASSERT_GE(chunks.size(), 3u);
  // 4 KiB doubled twice before the long row and the next row header fit.
  EXPECT_GT(chunks[0].size(), 10000u);
  EXPECT_LE(chunks[0].size(), 16384u);
  Bytes joined;
  for (const Bytes& c : chunks) {
    EXPECT_EQ(c[0], 0) << "a chunk starts with BrtRowHdr";
    Append(joined, c);
  }
  // Nothing is lost, doubled or reordered by the carrying over, and the end record belongs to the
  // last chunk while the 50 bytes behind it do not.
  EXPECT_EQ(joined, Bytes(records.begin(), records.end() - 50));
  try {
    // The first row alone is longer than 8192 bytes, so no buffer within the limit can hold it
    // together with the next row header.
    run(8192);
    FAIL() << "no limit failure";
  } catch (const ExcelLimitExceededException& e) {
    EXPECT_EQ(e.LimitName(), "MaxCellBytes");
    EXPECT_EQ(e.Limit(), 8192);
  }
}

TEST(XlsbPipelineTest, HeaderRowsLeaveTheFirstRowHeaderPending) {
  using namespace testing;
  Bytes sheet = Record(129, {});  // BrtBeginSheet
  for (uint32_t r = 0; r < 6; ++r) Append(sheet, RowHdr(r) + RkCell(0, 0, r << 2));
  const auto wb = OpenBytes(XlsbPackage({sheet}));
  // The minimum size of 0 lets this tiny sheet through the size gate.
  auto source = SheetPipelineSource::TryCreate(wb->GetSheet(0), 2, 0);
  auto& xlsb = dynamic_cast<XlsbPipelineSource&>(*source);
  auto first_type = [](PipelineStart& start) {
    uint8_t head[2] = {0, 0};
    const size_t n = start.Stream->Read(head);
    start.Stream->Dispose();
    if (n == 0) return -1;
    // Types below 0x80 take one byte, others two with seven bits from the first: 0x81 0x01 gives 1
    // + 128 = 129.
    return head[0] < 0x80 ? int32_t{head[0]} : (head[0] & 0x7F) | (head[1] << 7);
  };
  std::optional<PipelineStart> start = xlsb.Start(0);
  ASSERT_TRUE(start.has_value());
  EXPECT_FALSE(xlsb.PendingRowHeader());
  EXPECT_EQ(first_type(*start), 129);  // the part's start
  start = xlsb.Start(3);
  ASSERT_TRUE(start.has_value());
  // The end of row 3 shows only when the header of row 4 has been read. That header is then gone
  // from the stream, and the flag records that the first chunk begins inside a row.
  EXPECT_TRUE(xlsb.PendingRowHeader());
  EXPECT_EQ(first_type(*start), 2);  // the cells of row 4, not its header
  // All six rows are taken as header rows, so there is nothing left to start on.
  EXPECT_FALSE(xlsb.Start(6).has_value());
  // Chunks end on record boundaries, so this source has no tail to open.
  EXPECT_THROW(xlsb.OpenTailRows(), InternalError);
}

TEST(XlsbPipelineTest, HandBuiltSheetsEqualTheSequentialRead) {
  using namespace testing;
  const Bytes begin = Record(129, {}) + Record(145, {});
  // The last record is a row header: the sheet ends with an empty row,
  // which must survive header rows that end just before it.
  const Bytes trailing_empty_row = begin + RowHdr(0) + RkCell(0, 0, 6) + RowHdr(1) +
                                   StCell(1, 0, u"x") + RowHdr(2);
  struct Case {
    const char* name;
    Bytes sheet;
  };
  // Bytes 7 and 0x80 after the end record form a record cut short, so a reader that went on past
  // the end would fail there. The compact cells hold the RK integers 6, 10 and 14, which are 1, 2
  // and 3 shifted left by two with the integer bit set.
  const Case cases[] = {
      {"trailing empty row", trailing_empty_row},
      {"trailing empty row, then the end", trailing_empty_row + EndSheetData()},
      {"rows after the end are never read",
       begin + RowHdr(0) + RkCell(0, 0, 6) + EndSheetData() + RowHdr(1) + Bytes{7, 0x80}},
      {"only the prolog", begin},
      {"empty part", {}},
      {"compact cells", begin + RowHdr(0) + Record(13, Bytes{0, 0, 0, 0, 6, 0, 0, 0}) +
                            Record(13, Bytes{0, 0, 0, 0, 10, 0, 0, 0}) + RowHdr(1) +
                            Record(13, Bytes{0, 0, 0, 0, 14, 0, 0, 0})},
  };
  for (const Case& c : cases) {
    const auto wb = OpenBytes(XlsbPackage({c.sheet}));
    // No sheet here has more than three rows, so the counts go past the last row as well.
    for (int32_t h = 0; h <= 4; ++h) {
      const Hashes expected = SequentialFold(*wb, 0, h);
      for (int32_t chunk : {1, 8, 4096}) {
        EXPECT_EQ(ParallelFold(*wb, 0, HashFold(), h, 3, chunk), expected)
            << c.name << " header " << h << " chunk " << chunk;
      }
    }
  }
}

TEST(XlsbPipelineTest, TruncatedPartFailsAsTheSequentialRead) {
  using namespace testing;
  Bytes sheet = Record(129, {});
  for (uint32_t r = 0; r < 2000; ++r) Append(sheet, RowHdr(r) + RkCell(0, 0, r << 2));
  // Announces a body of 16 bytes and supplies two.
  Append(sheet, Bytes{5, 16, 0, 0});  // a BrtCellReal cut short
  const auto wb = OpenBytes(XlsbPackage({sheet}));
  std::string sequential;
  try {
    SequentialFold(*wb, 0, 0);
  } catch (const InvalidDataError& e) {
    sequential = e.what();
  }
  // An empty text would mean that the sequential read didn't fail, and the comparison below would
  // prove nothing.
  ASSERT_NE(sequential, "");
  for (int32_t d : kDegrees) {
    Counters c;
    try {
      ParallelFold(*wb, 0, CountedFold(c, {}), 1, d, 256);
      FAIL() << "no failure";
    } catch (const InvalidDataError& e) {
      EXPECT_EQ(e.what(), sequential);
    }
    // A failed run must not combine partial results, and each state it made must have been
    // released by the time the exception arrives.
    EXPECT_EQ(c.combines.load(), 0);
    EXPECT_EQ(c.made.load(), c.released.load());
  }
}

TEST(XlsbPipelineTest, SourcesAndSizeGate) {
  const auto wb = OpenBytes(WriteGenerated(GenSpec::Of(400000)));
  const int64_t size = wb->GetSheetPartSize(0);
  ASSERT_GT(size, 262144);
  EXPECT_NE(SheetPipelineSource::TryCreate(wb->GetSheet(0), 2), nullptr);
  EXPECT_EQ(SheetPipelineSource::TryCreate(wb->GetSheet(0), 1), nullptr);
  // The gate is inclusive: a minimum equal to the part's size passes, one byte more does not.
  EXPECT_NE(SheetPipelineSource::TryCreate(wb->GetSheet(0), 2, size), nullptr);
  EXPECT_EQ(SheetPipelineSource::TryCreate(wb->GetSheet(0), 2, size + 1), nullptr);
  XlsbSheet orphan;
  EXPECT_THROW(SheetPipelineSource::For(orphan), InvalidOperationError);
  auto source = SheetPipelineSource::For(wb->GetSheet(0));
  // The source is created before the workbook is disposed of, so the error has to come from the
  // run itself.
  wb->Dispose();
  EXPECT_THROW(SheetPipelineRunner::Aggregate(*source, HashFold(), 0, 4), ObjectDisposedError);
}

TEST(XlsbPipelineConcurrentTest, CancelAndSmallPoolsJoinEveryTask) {
  const auto wb = OpenBytes(WriteGenerated(GenSpec::Of(2 << 20).Columns(4)));
  const Hashes expected = SequentialFold(*wb, 0, 2);
  for (int32_t d : kDegrees) {
    Counters c;
    CancellationSource cancel;
    std::atomic<int64_t> seen{0};
    const int64_t pooled = RawArrayPool::Shared().OutstandingBytes();
    try {
      ParallelFold(*wb, 0, CountedFold(c, {}, [&] {
                     // Runs on several threads, hence the atomic counter. fetch_add returns the
                     // old value, so exactly one call, the 3001st, cancels.
                     if (seen.fetch_add(1) == 3000) cancel.Cancel();
                   }),
                   0, d, 4096, cancel.Token());
      FAIL() << "not cancelled";
    } catch (const OperationCancelledError&) {
    }
    // Checked right after the catch: no task may still be inside the callback once the exception
    // has left the fold, because the counters live on this stack frame.
    EXPECT_EQ(c.accumulating.load(), 0);
    EXPECT_EQ(c.made.load(), c.released.load());
    EXPECT_EQ(c.combines.load(), 0);
    // Buffers in flight at the moment of cancelling must be returned too, so the total goes back
    // to its value before the run.
    EXPECT_EQ(RawArrayPool::Shared().OutstandingBytes(), pooled);
  }
  // Degree 8 on a pool of two threads, and several runs at once.
  WorkerPool pool(2);
  // More tasks are asked for than there are threads, so the run must finish without needing all
  // eight to be active at once.
  EXPECT_EQ(ParallelFold(*wb, 0, HashFold(), 2, 8, 4096, {}, &pool), expected);
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<Hashes> got(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = ParallelFold(*wb, 0, HashFold(), 2, 3, 8192); });
  }
  for (std::thread& t : threads) t.join();
  for (const Hashes& h : got) EXPECT_EQ(h, expected);
}

}  // namespace
}  // namespace tabulo
