#include "core/reader/row_enumerator_base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/io/errors.h"
#include "tests/core/reader/sheet_tail_fixture.h"

namespace tabulo {
namespace {

class TestStream final : public Stream {
 public:
  TestStream(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  bool CanRead() const override { return true; }
  bool CanSeek() const override { return false; }
  size_t Read(std::span<uint8_t> dest) override {
    ++reads;
    size_t n = std::min({dest.size(), chunk_, data_.size() - pos_});
    if (n > 0) std::memcpy(dest.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  void Dispose() override { ++disposes; }
  int reads = 0;
  int disposes = 0;

 private:
  std::string data_;
  size_t chunk_;
  size_t pos_ = 0;
};

// Lines of comma-separated fields; each field is a string cell whose text
// stays in the cursor's window (text source 2). A line that is not complete
// in the window asks for one byte more and resumes its search where it stopped.
class LineEnumerator final : public PooledStreamRowEnumerator {
 public:
  LineEnumerator(StreamPtr stream, bool owns, int32_t window, int32_t limit, ReaderLifetime::Reference ref)
      : PooledStreamRowEnumerator(std::move(stream), owns, BufferedStreamCursor(window, limit, "MaxCellBytes"),
                                  CellAccumulator(limit, "MaxCellBytes"), std::move(ref)) {}
  LineEnumerator(std::function<StreamPtr()> open, int32_t window, ReaderLifetime::Reference ref)
      : PooledStreamRowEnumerator(Deferred{}, true, BufferedStreamCursor(window, 0, "MaxCellBytes"),
                                  CellAccumulator(0, "MaxCellBytes"), std::move(ref)),
        open_(std::move(open)) {}
  LineEnumerator(std::span<const uint8_t> memory, ReaderLifetime::Reference ref)
      : PooledStreamRowEnumerator(nullptr, false, BufferedStreamCursor::OverMemory(memory, 0, "MaxCellBytes"),
                                  CellAccumulator(0, "MaxCellBytes"), std::move(ref)) {}
  ~LineEnumerator() override { Dispose(); }

  const Row& Current() const override { return row_; }
  bool Advance() override {
    cursor_.Advance(consume_);
    consume_ = 0;
    int32_t scanned = 0;
    const uint8_t* nl = nullptr;
    for (;;) {
      const uint8_t* from = cursor_.Data() + cursor_.Start() + scanned;
      nl = static_cast<const uint8_t*>(std::memchr(from, '\n', static_cast<size_t>(cursor_.End() - cursor_.Start() - scanned)));
      if (nl != nullptr || cursor_.EndOfData()) break;
      scanned = cursor_.Available();
      Ensure(int64_t{cursor_.Available()} + 1);
    }
    if (cursor_.Available() == 0) return false;
    int32_t line_end = nl != nullptr ? static_cast<int32_t>(nl - cursor_.Data()) : cursor_.End();
    accumulator_.Clear();
    int32_t column = 0, field = cursor_.Start();
    for (int32_t i = cursor_.Start(); i <= line_end; ++i) {
      if (i == line_end || cursor_.Data()[i] == ',') {
        accumulator_.AddCell(column) = CellDesc{0, column, field, i - field, 0, -1, 1, 2, false};
        ++column;
        field = i + 1;
      }
    }
    consume_ = line_end - cursor_.Start() + (nl != nullptr ? 1 : 0);
    row_.Cells = accumulator_.Cells();
    row_.Text2 = {cursor_.Data(), static_cast<size_t>(cursor_.End())};
    return true;
  }
  void EnsureForTest(int64_t n) { Ensure(n); }
  void FillForTest() { Fill(); }
  const BufferedStreamCursor& Cursor() const { return cursor_; }
  int opens = 0;

 protected:
  StreamPtr OpenSource() override {
    ++opens;
    return open_();
  }

 private:
  std::function<StreamPtr()> open_;
  Row row_;
  int32_t consume_ = 0;
};

std::vector<std::vector<std::string>> ReadAll(IExcelRowEnumerator& e) {
  std::vector<std::vector<std::string>> rows;
  while (e.Advance()) {
    std::vector<std::string> cells;
    for (const CellDesc& c : e.Current().Cells) cells.push_back(*CellView(e.Current(), c).GetString());
    rows.push_back(cells);
  }
  return rows;
}

struct Workbook {
  int closes = 0;
  std::shared_ptr<ReaderLifetime> lifetime = std::make_shared<ReaderLifetime>([this] { ++closes; });
  ReaderLifetime::Reference Ref() { return ReaderLifetime::Reference::Take(lifetime, "TestWorkbook"); }
};

const std::string kSheet = "a,b,c\nlonger field,x\n\nlast";
const std::vector<std::vector<std::string>> kRows = {{"a", "b", "c"}, {"longer field", "x"}, {""}, {"last"}};

TEST(PooledStreamRowEnumeratorTest, ReadsRowsWhateverTheSizes) {
  for (int32_t window : {1, 7, 64, 4096}) {
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{64}}) {
      SCOPED_TRACE(::testing::Message() << "window " << window << " chunk " << chunk);
      Workbook wb;
      auto stream = std::make_shared<TestStream>(kSheet, chunk);
      LineEnumerator e(stream, true, window, 0, wb.Ref());
      EXPECT_EQ(ReadAll(e), kRows);
      e.Dispose();
      EXPECT_EQ(stream->disposes, 1);
      EXPECT_EQ(wb.lifetime->Count(), 1);
      wb.lifetime->Close();
      EXPECT_EQ(wb.closes, 1);
    }
  }
  Workbook wb;
  LineEnumerator mem(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kSheet.data()), kSheet.size()), wb.Ref());
  EXPECT_EQ(ReadAll(mem), kRows);
  mem.FillForTest();
  mem.EnsureForTest(100);
  EXPECT_FALSE(mem.Cursor().IsPooled());
}

TEST(PooledStreamRowEnumeratorTest, LifetimeAndDisposal) {
  int64_t outstanding = RawArrayPool::Shared().OutstandingBytes();
  struct Case {
    const char* name;
    bool workbook_first;
    bool dispose_twice;
    bool owns;
  };
  const Case cases[] = {
      {"enumerator first, twice", false, true, true},
      {"workbook first", true, false, true},
      {"stream not owned", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Workbook wb;
    auto stream = std::make_shared<TestStream>(kSheet, 64);
    auto e = std::make_unique<LineEnumerator>(stream, c.owns, 4096, 0, wb.Ref());
    EXPECT_TRUE(e->Advance());
    EXPECT_EQ(wb.lifetime->Count(), 2);
    if (c.workbook_first) {
      wb.lifetime->Close();
      EXPECT_EQ(wb.closes, 0);  // the enumerator still holds the package
      EXPECT_TRUE(e->Advance());
    }
    e->Dispose();
    if (c.dispose_twice) e->Dispose();
    EXPECT_TRUE(e->IsDisposed());
    EXPECT_EQ(stream->disposes, c.owns ? 1 : 0);
    EXPECT_EQ(wb.lifetime->Count(), c.workbook_first ? 0 : 1);
    EXPECT_EQ(wb.closes, c.workbook_first ? 1 : 0);
    EXPECT_TRUE(e->Cursor().EndOfData());
    EXPECT_EQ(e->Cursor().Capacity(), 0);
    e.reset();  // the destructor finds nothing left to release
    EXPECT_EQ(RawArrayPool::Shared().OutstandingBytes(), outstanding);
    if (!c.workbook_first) {
      wb.lifetime->Close();
      EXPECT_EQ(wb.closes, 1);
    }
  }
  // Destroyed without Dispose: the reference still goes back.
  Workbook wb;
  { LineEnumerator e(std::make_shared<TestStream>(kSheet, 64), true, 4096, 0, wb.Ref()); }
  EXPECT_EQ(wb.lifetime->Count(), 1);
}

TEST(PooledStreamRowEnumeratorTest, DeferredSourceOpensOnFirstNeed) {
  Workbook wb;
  std::shared_ptr<TestStream> opened;
  auto open = [&] { return opened = std::make_shared<TestStream>(kSheet, 64); };
  LineEnumerator e(open, 4096, wb.Ref());
  EXPECT_EQ(e.opens, 0);
  EXPECT_EQ(ReadAll(e), kRows);
  EXPECT_EQ(e.opens, 1);
  e.Dispose();
  EXPECT_EQ(opened->disposes, 1);

  LineEnumerator never(open, 4096, wb.Ref());
  never.Dispose();
  EXPECT_EQ(never.opens, 0);

  LineEnumerator fill(open, 4096, wb.Ref());
  fill.FillForTest();
  EXPECT_EQ(fill.opens, 1);
  EXPECT_EQ(fill.Cursor().Available(), static_cast<int32_t>(kSheet.size()));
}

TEST(PooledStreamRowEnumeratorTest, EnsureAtEndOfDataDoesNotRead) {
  Workbook wb;
  auto stream = std::make_shared<TestStream>("12345", 64);
  LineEnumerator e(stream, true, 4096, 0, wb.Ref());
  e.FillForTest();
  e.FillForTest();  // reads 0: the end-of-data mark
  EXPECT_TRUE(e.Cursor().EndOfData());
  int reads = stream->reads;
  e.EnsureForTest(12);
  EXPECT_EQ(e.Cursor().Available(), 5);
  EXPECT_EQ(stream->reads, reads);
  EXPECT_EQ(e.ReadPosition(), 0);
  EXPECT_EQ(e.BufferedEnd(), 5);
}

TEST(PooledStreamRowEnumeratorTest, FailuresPassThroughAndStayDisposable) {
  Workbook wb;
  auto stream = std::make_shared<TestStream>(std::string(10000, 'x') + "\n", 4096);
  LineEnumerator e(stream, true, 4096, 5000, wb.Ref());
  try {
    e.Advance();
    FAIL() << "no failure";
  } catch (const ExcelLimitExceededException& ex) {
    EXPECT_EQ(ex.Message(), "MaxCellBytes limit exceeded: 8192 exceeds 5000.");
  }
  e.Dispose();
  EXPECT_EQ(stream->disposes, 1);
  EXPECT_EQ(wb.lifetime->Count(), 1);
  // A workbook already gone: no enumerator opens on it.
  wb.lifetime->Close();
  EXPECT_THROW(wb.Ref(), ObjectDisposedError);
}

// Regression: the XLSX and XLSB rows stopped at the end of the sheet data,
// and the entry's size and CRC-32 are tested only at its last byte, so a
// damaged entry whose tail did not fit in the last read of the rows read as
// sound. Now the Advance that would report the end reads the tail and fails.
TEST(PooledStreamRowEnumeratorTest, EntryChecksRunWhenRowsEndBeforeTheEntry) {
  using namespace testing;
  for (const TailSheet& s : DamagedTailSheets()) {
    const std::vector<uint8_t> package = TailPackage(s);
    for (bool prefetch : {false, true}) {
      SCOPED_TRACE(TailName(s, prefetch));
      const TailRead read =
          ReadTailRows(package, TabuloOptions::Default().WithPrefetchDecompression(prefetch));
      EXPECT_EQ(read.failure, ExpectedFailure(s));
      // A small tail may come with the last rows' read, which then fails;
      // a big one only with the drain, after every row.
      if (s.big_tail) {
        EXPECT_EQ(read.rows, s.rows);
        EXPECT_EQ(read.last, s.rows);
      }
    }
  }
}

TEST(PooledStreamRowEnumeratorTest, SoundEntriesWithATailReadAsBefore) {
  // Every row, then a clean end; a wrong CRC-32 is not looked at when the
  // checksums are off, but a wrong size still fails.
  using namespace testing;
  for (SheetFormat f : {SheetFormat::kXlsx, SheetFormat::kXlsb}) {
    for (bool deflate : {false, true}) {
      for (bool prefetch : {false, true}) {
        TailSheet s = TailSheet::Of(f, EntryDamage::kNone, true, deflate);
        SCOPED_TRACE(TailName(s, prefetch));
        const TabuloOptions on = TabuloOptions::Default().WithPrefetchDecompression(prefetch);
        TailRead read = ReadTailRows(TailPackage(s), on);
        EXPECT_EQ(read.failure, "");
        EXPECT_EQ(read.rows, s.rows);
        EXPECT_EQ(read.last, s.rows);
        const TabuloOptions off = on.WithVerifyZipChecksums(false);
        s.damage = EntryDamage::kCrc;
        read = ReadTailRows(TailPackage(s), off);
        EXPECT_EQ(read.failure, "");
        EXPECT_EQ(read.rows, s.rows);
        if (deflate) {
          s.damage = EntryDamage::kSizeOver;
          EXPECT_EQ(ReadTailRows(TailPackage(s), off).failure, kLessMessage);
        }
      }
    }
  }
}

TEST(PooledStreamRowEnumeratorTest, TheTailCountsTowardsTheDecompressionBudget) {
  // A budget the rows fit in but the tail does not fails at the tail, with
  // the budget's own message.
  using namespace testing;
  for (SheetFormat f : {SheetFormat::kXlsx, SheetFormat::kXlsb}) {
    const TailSheet s = TailSheet::Of(f);
    const std::vector<uint8_t> package = TailPackage(s);
    // The last read that holds a row ends a window (256 KiB) past the rows
    // at most, well before this.
    const int64_t part = static_cast<int64_t>(
        f == SheetFormat::kXlsx ? TailSheetXml(s).size() : TailSheetBin(s).size());
    const int64_t limit = part - 20000;
    const TabuloOptions options = TabuloOptions::Default().WithMaxTotalDecompressedBytes(limit);
    auto bytes = std::make_shared<std::vector<uint8_t>>(package);
    Excel::WorkbookPtr workbook = Excel::OpenMemory(*bytes, bytes, ExcelFileFormat::kUnknown, &options);
    std::unique_ptr<IExcelRowEnumerator> rows = workbook->GetSheet(0).OpenRowEnumerator();
    int32_t count = 0;
    try {
      while (rows->Advance()) ++count;
      ADD_FAILURE() << "no failure";
    } catch (const ExcelLimitExceededException& e) {
      EXPECT_EQ(e.LimitName(), "MaxTotalDecompressedBytes");
      EXPECT_EQ(e.Limit(), limit);
      EXPECT_GT(e.Actual(), limit);
      EXPECT_EQ(e.Message().rfind("MaxTotalDecompressedBytes limit exceeded: ", 0), 0u) << e.Message();
    }
    EXPECT_EQ(count, s.rows);
  }
}

}  // namespace
}  // namespace tabulo
