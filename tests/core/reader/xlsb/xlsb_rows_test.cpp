// Worksheet rows from hand-built record streams: one case table run over
// memory and over streams read 1 and 7 bytes at a time, the truncation
// message, column limits, and what lies after the sheet data.
#include "core/reader/xlsb/xlsb_rows.h"

#include <gtest/gtest.h>

#include <string>

#include "core/io/double_text.h"
#include "core/io/errors.h"
#include "tests/core/reader/xlsb/biff12_builder.h"

namespace tabulo {
namespace {

using namespace testing;

// A copy of one cell that can be compared after the enumerator has moved on. In the tables below
// kind 1 is text, 2 a number, 3 a date, 4 a boolean and 6 an error. A shared_index of -1 means the
// cell points at no shared string.
struct Got {
  int32_t column;
  int32_t kind;
  std::string text;
  int32_t shared_index = -1;
  bool operator==(const Got&) const = default;
};
using Rows = std::vector<std::vector<Got>>;

// Lets a failed comparison print cells in readable form, such as [0,2,"0.35",-1].
std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "[" << g.column << "," << g.kind << ",\"" << g.text << "\"," << g.shared_index << "]";
}

// Number and date cells carry a double and no text, so theirs is formatted here. Other cells give
// an offset and length into one of the row's two text buffers, and TextSource says which.
std::string TextOf(const Row& row, const CellDesc& c) {
  if (c.HasNumber) {
    uint8_t buf[DoubleText::kMaxDoubleTextBytes];
    int32_t n = 0;
    EXPECT_TRUE(DoubleText::TryFormatDouble(c.Number, buf, n));
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  std::span<const uint8_t> span = c.TextSource == 0 ? row.Text0 : row.Text1;
  return std::string(reinterpret_cast<const char*>(span.data()) + c.TextOffset, static_cast<size_t>(c.TextLength));
}

Rows ReadAll(XlsbRowEnumerator& rows) {
  Rows out;
  while (rows.Advance()) {
    std::vector<Got> cells;
    for (const CellDesc& c : rows.Current().Cells) {
      cells.push_back({c.Column, c.Kind, TextOf(rows.Current(), c), c.SharedStringIndex});
    }
    out.push_back(std::move(cells));
  }
  // The end must be lasting: asking again after the first false gives false, not a failure or
  // another row.
  EXPECT_FALSE(rows.Advance());
  return out;
}

// Strings "x", "yz"; styles 0 number, 1 date.
const char kShared[] = "xyz";
// One entry more than there are strings: string i runs from offset i up to offset i + 1, so string
// 1 is bytes 1 to 3, "yz". Index 2 is therefore already out of range.
const int32_t kOffsets[] = {0, 1, 3};
const uint8_t kFlags[] = {0, 1};

XlsbSheetData Data() {
  XlsbSheetData d;
  // The length 3 leaves out the terminating null of kShared.
  d.shared_bytes = {reinterpret_cast<const uint8_t*>(kShared), 3};
  d.shared_offsets = kOffsets;
  d.date_flags = kFlags;
  return d;
}

// Runs `fn` over an enumerator in memory and over 1- and 7-byte streams.
template <typename F>
void EachInput(const Bytes& part, F&& fn, int32_t max_cell_bytes = 0) {
  {
    SCOPED_TRACE("memory");
    XlsbRowEnumerator rows(Data(), part, max_cell_bytes, false);
    fn(rows);
  }
  // Single-byte reads split every record, header included, and 7-byte reads end at varying places
  // inside records. The callback runs three times in all, each time on a fresh enumerator, so it
  // must not carry state from one run to the next.
  for (size_t chunk : {size_t{1}, size_t{7}}) {
    SCOPED_TRACE("stream of " + std::to_string(chunk));
    XlsbRowEnumerator rows(Data(), std::make_shared<ChunkedStream>(part, chunk), 16, max_cell_bytes, false);
    fn(rows);
  }
}

TEST(XlsbRowsTest, CellCases) {
  struct Case {
    const char* name;
    Bytes records;  // the cells of one row
    std::vector<Got> cells;
  };
  // Three bodies that end too early: a cell head one byte short, a real of 15 bytes where the
  // 8-byte head and the double need 16, and a string that declares three units but holds one.
  Bytes short_cell = CellHead(0, 0);
  short_cell.pop_back();
  Bytes real15 = CellHead(1, 0);
  real15.resize(15, 0);
  Bytes st_cut = CellHead(2, 0);
  Put32(st_cut, 3);
  Append(st_cut, {0x41, 0});
  Bytes st_null = CellHead(3, 0);
  Put32(st_null, 0xFFFFFFFF);
  // Any nonzero boolean byte reads as "1". A shared string index outside the table still gives a
  // text cell, but an empty one with index -1, whereas a record too short for its value gives no
  // cell at all.
  const Case cases[] = {
      {"RK number and date", RkCell(0, 0, 0x8F) + RkCell(1, 1, 0x8F), {{0, 2, "0.35"}, {1, 3, "0.35"}}},
      {"style bits 24-31 ignored", RkCell(0, 0xFF000001, 6), {{0, 3, "1"}}},
      {"style beyond the flags is a number", RealCell(0, 7, 2.5), {{0, 2, "2.5"}}},
      {"real and formula number", RealCell(0, 0, 1e17) + RealCell(1, 1, 45000.5, 9),
       {{0, 2, "1E+17"}, {1, 3, "45000.5"}}},
      {"booleans", ByteCell(4, 0, 0, 0) + ByteCell(4, 1, 0, 2) + ByteCell(10, 2, 0, 1),
       {{0, 4, "0"}, {1, 4, "1"}, {2, 4, "1"}}},
      {"errors", ByteCell(3, 0, 0, 0x2A) + ByteCell(11, 1, 0, 0x07), {{0, 6, "#N/A"}, {1, 6, "#DIV/0!"}}},
      {"inline strings", StCell(0, 0, u"h\u00e9") + StCell(1, 0, u"\u65e5", 8) + StCell(2, 0, u"rich", 62),
       {{0, 1, "h\xC3\xA9"}, {1, 1, "\xE6\x97\xA5"}, {2, 1, "rich"}}},
      {"null inline string", Record(6, st_null), {{3, 1, ""}}},
      {"shared strings", IsstCell(0, 0, 1) + IsstCell(1, 0, 0) + IsstCell(2, 0, 2) + IsstCell(3, 0, 0xFFFFFFFF),
       {{0, 1, "yz", 1}, {1, 1, "x", 0}, {2, 1, "", -1}, {3, 1, "", -1}}},
      {"record order, duplicates kept", RkCell(5, 0, 6) + RkCell(2, 0, 10) + RkCell(2, 0, 14),
       {{5, 2, "1"}, {2, 2, "2"}, {2, 2, "3"}}},
      {"short records ignored", Record(2, short_cell) + Record(5, real15) + Record(6, st_cut) + RkCell(9, 0, 6),
       {{9, 2, "1"}}},
      {"blank and unknown records", Record(1, CellHead(0, 0)) + Record(0x4000, {1, 2}) + Record(300, {}),
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second header ends the first row and opens one without cells, which must still be
    // delivered, and delivered empty.
    Bytes part = RowHdr(0) + c.records + RowHdr(1) + EndSheetData();
    EachInput(part, [&](XlsbRowEnumerator& rows) {
      Rows got = ReadAll(rows);
      ASSERT_EQ(got.size(), 2u);
      EXPECT_EQ(got[0], c.cells);
      EXPECT_TRUE(got[1].empty());
    });
  }
}

// Body of a compact cell: the four-byte style and then the value, with no column in front.
Bytes Short(uint32_t type, uint32_t style, const Bytes& value) {
  Bytes b;
  Put32(b, style);
  Append(b, value);
  return Record(type, b);
}

// Writers store most cells as compact records without a column; skipping
// them lost every cell after a row's first.
TEST(XlsbRowsTest, CompactCellsTakeTheColumnAfterThePreviousCell) {
  Bytes rk, real, isst, text;
  Put32(rk, 0x8F);
  PutDouble(real, 2.5);
  Put32(isst, 1);
  PutWide(text, u"s\u00e9");
  // Columns run 0 and 1, then 2 for the blank, which yields no cell but uses its column, then 3
  // and 4. The full record jumps to 9, the next two take 10 and 11, and the blank at 20 moves the
  // following cell to 21. The last record has two value bytes where an RK number needs four and
  // gives no cell.
  const Bytes row1 = Short(13, 1, rk) + Short(16, 0, real) + Short(12, 0, {}) + Short(15, 0, {2}) +
                     Short(14, 0, {0x2A, 0, 0, 0}) + RkCell(9, 0, 6) + Short(18, 0, isst) + Short(17, 0, text) +
                     Record(1, CellHead(20, 0)) + Short(13, 0, rk) + Short(13, 0, {1, 2});
  const Bytes row2 = Short(16, 0, real);
  // In the third row a blank sits in the last allowed column, 16383, so the compact cell after it
  // would land in 16384. The limit error reports that as a count of columns, 16385.
  const Bytes part = RowHdr() + row1 + RowHdr() + row2 + RowHdr() + Record(1, CellHead(16383, 0)) + Short(13, 0, rk);
  EachInput(part, [](XlsbRowEnumerator& rows) {
    ASSERT_TRUE(rows.Advance());
    std::vector<Got> cells;
    for (const CellDesc& c : rows.Current().Cells) {
      cells.push_back({c.Column, c.Kind, TextOf(rows.Current(), c), c.SharedStringIndex});
    }
    EXPECT_EQ(cells, (std::vector<Got>{{0, 3, "0.35"}, {1, 2, "2.5"}, {3, 4, "1"}, {4, 6, "#N/A"}, {9, 2, "1"},
                                       {10, 1, "yz", 1}, {11, 1, "s\xC3\xA9"}, {21, 2, "0.35"}}));
    ASSERT_TRUE(rows.Advance());
    ASSERT_EQ(rows.Current().Cells.size(), 1u);
    EXPECT_EQ(rows.Current().Cells[0].Column, 0);  // each row starts again
    try {
      rows.Advance();
      FAIL() << "no failure";
    } catch (const ExcelLimitExceededException& e) {
      EXPECT_EQ(e.Actual(), 16385);
    }
  });
}

TEST(XlsbRowsTest, RowsFollowRecordsNotRowNumbers) {
  // Header numbers 9, 3 and 3 neither rise nor differ, yet each header makes one row, in the order
  // of the records.
  Bytes part = RowHdr(9) + RkCell(0, 0, 6) + RowHdr(3) + RowHdr(3) + RkCell(0, 0, 10);
  // An unknown record ahead of the first row header is skipped.
  part = Record(0x25, {1, 2, 3}) + part + EndSheetData();
  EachInput(part, [](XlsbRowEnumerator& rows) {
    Rows got = ReadAll(rows);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (std::vector<Got>{{0, 2, "1"}}));
    EXPECT_TRUE(got[1].empty());
    EXPECT_EQ(got[2], (std::vector<Got>{{0, 2, "2"}}));
  });
}

TEST(XlsbRowsTest, EndsOfData) {
  // A clean end without BrtEndSheetData.
  EachInput(RowHdr() + RkCell(0, 0, 6), [](XlsbRowEnumerator& rows) {
    EXPECT_EQ(ReadAll(rows).size(), 1u);
  });
  // Nothing after BrtEndSheetData is read, however malformed.
  EachInput(RowHdr() + RkCell(0, 0, 6) + EndSheetData() + Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
            [](XlsbRowEnumerator& rows) { EXPECT_EQ(ReadAll(rows).size(), 1u); });
  // Cut inside a record: the rows before stand, then the count of leftovers.
  Bytes cut = RowHdr() + RkCell(0, 0, 6) + RowHdr() + RkCell(1, 0, 6);
  // The last cell is 14 bytes long, two of header and twelve of body, so cutting three leaves the
  // 11 that the message counts.
  cut.resize(cut.size() - 3);
  EachInput(cut, [](XlsbRowEnumerator& rows) {
    ASSERT_TRUE(rows.Advance());
    EXPECT_EQ(rows.Current().Cells.size(), 1u);
    try {
      rows.Advance();
      FAIL() << "no failure";
    } catch (const InvalidDataError& e) {
      EXPECT_STREQ(e.what(), "Truncated XLSB worksheet stream: 11 trailing byte(s) do not form a complete record.");
    }
  });
  // A size field that would need a fifth byte, between rows.
  EachInput(RowHdr() + Bytes{0x02, 0x80, 0x80, 0x80, 0x80, 0x01}, [](XlsbRowEnumerator& rows) {
    try {
      rows.Advance();
      FAIL() << "no failure";
    } catch (const InvalidDataError& e) {
      EXPECT_STREQ(e.what(), "Truncated XLSB worksheet stream: 6 trailing byte(s) do not form a complete record.");
    }
  });
  // A part without a single byte has no rows and is no error.
  EachInput(Bytes{}, [](XlsbRowEnumerator& rows) { EXPECT_TRUE(ReadAll(rows).empty()); });
}

TEST(XlsbRowsTest, ColumnAndCellByteLimits) {
  struct Case {
    uint32_t column;
    int64_t actual;
  };
  // The reported value is the column plus one in signed 32 bits: 0xFFFFFFFF is -1 and gives 0,
  // 0x80000000 gives -2147483647. Both lie below the limit as signed numbers, so the check itself
  // must treat the column as unsigned.
  for (const Case& c : {Case{16384, 16385}, Case{0xFFFFFFFF, 0}, Case{0x80000000u, -2147483647}}) {
    SCOPED_TRACE(c.column);
    EachInput(RowHdr() + RkCell(c.column, 0, 6), [&](XlsbRowEnumerator& rows) {
      try {
        rows.Advance();
        FAIL() << "no failure";
      } catch (const ExcelLimitExceededException& e) {
        EXPECT_EQ(e.LimitName(), "Columns");
        EXPECT_EQ(e.Limit(), 16384);
        EXPECT_EQ(e.Actual(), c.actual);
      }
    });
  }
  // The last column within the limit.
  EachInput(RowHdr() + RkCell(16383, 0, 6), [](XlsbRowEnumerator& rows) { EXPECT_EQ(ReadAll(rows).size(), 1u); });
  // A record bigger than the window may grow to.
  const std::u16string big(5000, u'a');
  // 5000 units make 10000 bytes of text against a limit of 4096. The limit holds for the in-memory
  // input as well as for the streams.
  EachInput(RowHdr() + StCell(0, 0, big), [](XlsbRowEnumerator& rows) {
    try {
      rows.Advance();
      FAIL() << "no failure";
    } catch (const ExcelLimitExceededException& e) {
      EXPECT_EQ(e.LimitName(), "MaxCellBytes");
    }
  }, 4096);
}

TEST(XlsbRowsTest, CancellationIsTestedAtEveryAdvance) {
  CancellationSource source;
  Bytes part = RowHdr() + RowHdr();
  XlsbRowEnumerator rows(Data(), part, 0, false, false, source.Token());
  EXPECT_TRUE(rows.Advance());
  // One row is still unread and the part lies in memory, so the next call has data to give and
  // must throw all the same.
  source.Cancel();
  EXPECT_THROW(rows.Advance(), OperationCancelledError);
}

TEST(XlsbRowsTest, PendingRowHeaderAndConsumedOffset) {
  const Bytes first = RowHdr() + RkCell(0, 0, 6);
  Bytes part = first + RowHdr() + EndSheetData();
  XlsbRowEnumerator rows(Data(), part, 0, false);
  ASSERT_TRUE(rows.Advance());
  // A row ends only where the next header is met, so the enumerator has already read that header
  // when it delivers the first row. The consumed offset therefore lies behind the second header,
  // not in front of it.
  EXPECT_TRUE(rows.RowHeaderPending());
  EXPECT_EQ(rows.Consumed(), static_cast<int64_t>(first.size() + RowHdr().size()));
  // A chunk that begins after its first row's header.
  Bytes chunk = RkCell(3, 0, 6);
  // The last argument says that the row's header was read already, so cells found before any
  // header belong to the first row. This matches a chunk cut at the consumed offset above.
  XlsbRowEnumerator pending(Data(), chunk, 0, false, true);
  Rows got = ReadAll(pending);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][0].column, 3);
}

}  // namespace
}  // namespace tabulo
