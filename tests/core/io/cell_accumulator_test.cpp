/*
 * Checks the accumulator that gathers one row's cell records and their text, and the limits on
 * both. Cells and text bytes are appended, SortByColumn puts the records in column order, Clear
 * starts the next row with the arrays kept, and Reset gives the arrays back. The helpers build
 * tagged cells, read back column and tag, and turn a limit failure into its message for
 * comparison. A limit of 0 turns the cell-byte limit off. The growth and reuse tests also read
 * counters of the shared array pool, so other users of that pool would disturb them.
 */
#include "core/io/cell_accumulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <random>
#include <vector>

#include "core/io/errors.h"

namespace tabulo {
namespace {

// Only the limit exception is caught; any other type escapes to gtest and fails the test. The
// fallback text matches no expected message, so a call that wrongly succeeds shows up as a
// mismatch.
template <typename F>
std::string LimitMessage(F&& f) {
  try {
    f();
  } catch (const ExcelLimitExceededException& e) {
    return e.Message();
  }
  return "no failure";
}

// A string cell whose TextOffset records its arrival order, so stability is visible.
void AddTagged(CellAccumulator& acc, int32_t column, int32_t tag) {
  // The reference is written at once, before another AddCell can grow the record array. The
  // assignment sets the whole record, so nothing here depends on what AddCell left in it.
  CellDesc& c = acc.AddCell(column);
  c = CellDesc{0, column, tag, 0, 0, -1, static_cast<uint8_t>(CellKind::kString), 0, false};
}

// The second number is the arrival tag that AddTagged stored in TextOffset, not a real position in
// the text.
std::vector<std::pair<int32_t, int32_t>> ColumnsAndTags(const CellAccumulator& acc) {
  std::vector<std::pair<int32_t, int32_t>> out;
  for (const CellDesc& c : acc.Cells()) out.emplace_back(c.Column, c.TextOffset);
  return out;
}

TEST(CellAccumulatorTest, OrderFlagAndSort) {
  struct Case {
    const char* name;
    std::vector<int32_t> columns;
    bool in_order;
    std::vector<std::pair<int32_t, int32_t>> sorted;  // (column, arrival)
  };
  const Case cases[] = {
      {"empty row", {}, true, {}},
      {"equal neighbours stay in order", {3, 3, 5}, true, {{3, 0}, {3, 1}, {5, 2}}},
      {"one step back", {5, 2}, false, {{2, 1}, {5, 0}}},
      {"ties keep arrival order", {4, 1, 1}, false, {{1, 1}, {1, 2}, {4, 0}}},
      {"descending", {9, 7, 7, 0}, false, {{0, 3}, {7, 1}, {7, 2}, {9, 0}}},
  };
  // One accumulator serves all the cases, so Clear must also drop the records of the case before.
  CellAccumulator acc(0, "MaxCellBytes");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    acc.Clear();
    for (size_t i = 0; i < c.columns.size(); ++i) AddTagged(acc, c.columns[i], static_cast<int32_t>(i));
    EXPECT_EQ(acc.InOrder(), c.in_order);
    acc.SortByColumn();
    EXPECT_TRUE(acc.InOrder());
    EXPECT_EQ(ColumnsAndTags(acc), c.sorted);
  }
}

// Regression: SortByColumn was an insertion sort for every row, quadratic on
// a hostile row. Long rows now take a merge sort that must give exactly the
// insertion sort's (stable) order.
TEST(CellAccumulatorTest, SortByColumnLongHostileRowsMatchStableOrder) {
  std::mt19937 rng(7);
  CellAccumulator acc(0, "MaxCellBytes");
  // The counts sit just below, at and above 32 and 64, then go well past them, so both short and
  // long rows are sorted.
  for (int32_t count : {31, 32, 33, 63, 64, 65, 97, 1000, 4097}) {
    // Spread 1 puts every cell in column 0, so the result must be pure arrival order; 4 gives many
    // ties; 16384 covers the full valid range 0 to 16383.
    for (int32_t spread : {1, 4, 16384}) {
      SCOPED_TRACE(testing::Message() << "count " << count << " spread " << spread);
      acc.Clear();
      std::vector<std::pair<int32_t, int32_t>> expected;
      for (int32_t i = 0; i < count; ++i) {
        int32_t column = static_cast<int32_t>(rng() % static_cast<uint32_t>(spread));
        AddTagged(acc, column, i);
        expected.emplace_back(column, i);
      }
      // The comparison looks at the column alone, so tied cells keep their arrival order through
      // the stability of the sort.
      std::stable_sort(expected.begin(), expected.end(),
                       [](auto& a, auto& b) { return a.first < b.first; });
      acc.SortByColumn();
      EXPECT_EQ(ColumnsAndTags(acc), expected);
    }
  }
  // 200,000 cells in descending order: quadratic sorting would take 2e10 moves.
  acc.Clear();
  constexpr int32_t kCells = 200000;
  // Columns fall from 16383 to 0 and then start again: cell 16384 is back in column 16383. With
  // 200,000 cells, each column occurs 12 or 13 times, so ties are tested along with the order.
  for (int32_t i = 0; i < kCells; ++i) AddTagged(acc, 16383 - (i % 16384), i);
  acc.SortByColumn();
  auto cells = acc.Cells();
  ASSERT_EQ(cells.size(), static_cast<size_t>(kCells));
  for (size_t i = 1; i < cells.size(); ++i) {
    // Requiring the tag to rise strictly within a column proves stability and also catches a
    // record that was copied twice.
    ASSERT_TRUE(cells[i - 1].Column < cells[i].Column ||
                (cells[i - 1].Column == cells[i].Column && cells[i - 1].TextOffset < cells[i].TextOffset))
        << "at " << i;
  }
}

TEST(CellAccumulatorTest, BoolAndErrorCells) {
  struct Case {
    const char* name;
    bool is_bool;
    int value;  // bool value or error code
    std::string text;
  };
  const Case cases[] = {
      {"true", true, 1, "1"},      {"false", true, 0, "0"},       {"#NULL!", false, 0x00, "#NULL!"},
      {"#N/A", false, 42, "#N/A"}, {"#DIV/0!", false, 7, "#DIV/0!"}, {"unknown", false, 99, "#ERR"},
  };
  CellAccumulator acc(0, "MaxCellBytes");
  // An earlier cell and two bytes of text make the offsets start at 2 rather than 0. The "1" of
  // the first case then moves the next offset to 3.
  AddTagged(acc, 0, 0);
  acc.AppendText({reinterpret_cast<const uint8_t*>("xy"), 2});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t before = acc.TextLength();
    if (c.is_bool) {
      acc.AddBoolCell(7, 3, c.value != 0);
    } else {
      acc.AddErrorCell(7, 3, static_cast<uint8_t>(c.value));
    }
    const CellDesc& d = acc.Cells().back();
    EXPECT_EQ(d.Number, 0.0);
    EXPECT_EQ(d.Column, 7);
    EXPECT_EQ(d.TextOffset, before);
    EXPECT_EQ(d.TextLength, static_cast<int32_t>(c.text.size()));
    EXPECT_EQ(d.Style, 3);
    EXPECT_EQ(d.SharedStringIndex, -1);
    EXPECT_EQ(d.Kind, static_cast<uint8_t>(c.is_bool ? CellKind::kBool : CellKind::kError));
    EXPECT_EQ(d.TextSource, 0);
    EXPECT_FALSE(d.HasNumber);
    auto text = acc.Text().subspan(static_cast<size_t>(d.TextOffset), static_cast<size_t>(d.TextLength));
    EXPECT_EQ(std::string(text.begin(), text.end()), c.text);
  }
}

TEST(CellAccumulatorTest, Failures) {
  struct Case {
    const char* name;
    int32_t limit;
    std::function<void(CellAccumulator&)> act;
    std::string message;
  };
  // Column messages count from one, so column 16384 reports 16385 and -1 reports 0. Storage
  // messages give the size asked for, not the size used: the 33rd record doubles 32 records of 32
  // bytes to 2048 bytes, and the 4097th text byte doubles 4096 to 8192. A token of 20000 is more
  // than that doubling, so its own size is reported.
  const Case cases[] = {
      {"bool at 16384", 0, [](CellAccumulator& a) { a.AddBoolCell(16384, 0, true); },
       "Columns limit exceeded: 16385 exceeds 16384."},
      {"bool at -1", 0, [](CellAccumulator& a) { a.AddBoolCell(-1, 0, true); },
       "Columns limit exceeded: 0 exceeds 16384."},
      {"cell at INT32_MIN", 0, [](CellAccumulator& a) { (void)a.AddCell(INT32_MIN); },
       "Columns limit exceeded: -2147483647 exceeds 16384."},
      {"33rd record under 1024", 1024,
       [](CellAccumulator& a) { for (int i = 0; i < 33; ++i) AddTagged(a, i, i); },
       "MaxCellBytes limit exceeded: 2048 exceeds 1024."},
      {"4097th text byte under 5000", 5000,
       [](CellAccumulator& a) { for (int i = 0; i < 4097; ++i) a.AppendByte('a'); },
       "MaxCellBytes limit exceeded: 8192 exceeds 5000."},
      {"token past the limit", 10000,
       [](CellAccumulator& a) { (void)a.ReserveText(20000); },
       "MaxCellBytes limit exceeded: 20000 exceeds 10000."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CellAccumulator acc(c.limit, "MaxCellBytes");
    EXPECT_EQ(LimitMessage([&] { c.act(acc); }), c.message);
  }
  // A bool cell's text is appended before the column check.
  CellAccumulator acc(0, "MaxCellBytes");
  EXPECT_THROW(acc.AddBoolCell(16384, 0, true), ExcelLimitExceededException);
  // The byte "1" stays in the text with no cell pointing to it, as the failed call does not roll
  // it back.
  EXPECT_EQ(acc.TextLength(), 1);
  EXPECT_EQ(acc.CellCount(), 0);
}

// Regression: callers of GrowSize formed "text length + n" in 32 bits, so
// with the cell-byte limit off a sum near INT32_MAX wrapped and the copy ran
// past the heap block. Sums are now 64-bit: the limit check runs first, then
// the largest-array check, and the buffer is left as it was.
TEST(CellAccumulatorTest, NeededSizeFormedIn64BitsDoesNotWrap) {
  struct Case {
    const char* name;
    int32_t limit;
    int64_t reserve;
    std::string message;
  };
  // Ten bytes are already stored, so reserving 2147483647 needs 2147483657, and reserving
  // 2147483582 needs 2147483592, one more than the largest array.
  const Case cases[] = {
      {"limit off, sum past INT32_MAX", 0, INT32_MAX,
       "ArrayMaxLength limit exceeded: 2147483657 exceeds 2147483591."},
      {"limit off, one past the largest array", 0, 2147483591 - 9,
       "ArrayMaxLength limit exceeded: 2147483592 exceeds 2147483591."},
      {"limit on, limit reported first", 1000, INT32_MAX,
       "MaxCellBytes limit exceeded: 2147483657 exceeds 1000."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CellAccumulator acc(c.limit, "MaxCellBytes");
    acc.AppendText({reinterpret_cast<const uint8_t*>("0123456789"), 10});
    // Taken before the failing call, so that a buffer replaced or enlarged despite the exception
    // would be noticed.
    const uint8_t* data = acc.Text().data();
    int32_t capacity = acc.TextCapacity();
    EXPECT_EQ(LimitMessage([&] { (void)acc.ReserveText(c.reserve); }), c.message);
    EXPECT_EQ(acc.Text().data(), data);
    EXPECT_EQ(acc.TextCapacity(), capacity);
    EXPECT_EQ(std::string(acc.Text().begin(), acc.Text().end()), "0123456789");
  }
  CellAccumulator acc(0, "MaxCellBytes");
  EXPECT_EQ(LimitMessage([&] { acc.GrowText(int64_t{2147483592}); }),
            "ArrayMaxLength limit exceeded: 2147483592 exceeds 2147483591.");
  EXPECT_EQ(acc.TextCapacity(), CellAccumulator::kInitialTextBytes);
}

TEST(CellAccumulatorTest, GrowthCapacityAndReset) {
  CellAccumulator acc(0, "MaxCellBytes");
  EXPECT_GE(acc.CellCapacity(), 32);
  EXPECT_GE(acc.TextCapacity(), 4096);
  for (int i = 0; i < 33; ++i) AddTagged(acc, i, i);
  EXPECT_EQ(acc.CellCapacity(), 64);  // doubled; the pool's classes are powers of two
  // Index 31 is the last record written before the 33rd cell forced the growth.
  EXPECT_EQ(acc.Cells()[31].Column, 31);  // records kept across growth

  std::vector<uint8_t> big(5000, 'z');
  acc.AppendText(big);
  // Twice the old 4096 is more than the 5000 bytes needed, so doubling decides the size.
  EXPECT_EQ(acc.TextCapacity(), 8192);
  EXPECT_EQ(acc.Text()[4999], 'z');

  // Capped at limit / 32 and never failing.
  CellAccumulator capped(3200, "MaxCellBytes");
  EXPECT_NO_THROW(capped.EnsureCellCapacity(1000));
  // 3200 / 32 allows 100 records. The upper bound is loose because the pool may hand out a larger
  // array than requested.
  EXPECT_GE(capped.CellCapacity(), 100);
  EXPECT_LT(capped.CellCapacity(), 1000);
  CellAccumulator uncapped(0, "MaxCellBytes");
  uncapped.EnsureCellCapacity(1000);
  EXPECT_GE(uncapped.CellCapacity(), 1000);

  acc.Reset();
  EXPECT_EQ(acc.TextCapacity(), 0);
  EXPECT_EQ(acc.CellCapacity(), 0);
  EXPECT_EQ(acc.CellCount(), 0);
  // Clears the shared counters so that LargestRequest reflects just the append that follows.
  RawArrayPool::Shared().ResetStats();
  acc.AppendByte('q');  // GrowSize asks for max(2 * 0, 1) = 1
  EXPECT_EQ(RawArrayPool::Shared().LargestRequest(), 1u);
  EXPECT_GE(acc.TextCapacity(), 1);
  AddTagged(acc, 2, 0);
  EXPECT_EQ(acc.CellCount(), 1);
  acc.Reset();
  acc.Reset();  // nothing goes back twice

  CellAccumulator moved(std::move(uncapped));
  EXPECT_GE(moved.CellCapacity(), 1000);
  EXPECT_EQ(uncapped.CellCapacity(), 0);  // NOLINT(bugprone-use-after-move): defined empty
  // The moved-from accumulator must grow again from no arrays, as after Reset.
  uncapped.AppendByte('a');
  EXPECT_EQ(uncapped.TextLength(), 1);
}

TEST(CellAccumulatorTest, WarmRowsReuseTheirArrays) {
  CellAccumulator acc(0, "MaxCellBytes");
  auto build_row = [&](int cells) {
    acc.Clear();
    for (int i = 0; i < cells; ++i) {
      // Read before the append, since this is where the cell's own text will start.
      int32_t offset = acc.TextLength();
      acc.AppendText({reinterpret_cast<const uint8_t*>("cell text"), 9});
      // Columns run downwards, so every row of two or more cells really needs sorting.
      CellDesc& c = acc.AddCell(cells - 1 - i);
      c = CellDesc{1.5, cells - 1 - i, offset, 9, 0, -1, 1, 0, true};
    }
    acc.SortByColumn();
  };
  build_row(500);  // warm: arrays and sort scratch reach their size
  const void* text = acc.Text().data();
  const void* cells = acc.Cells().data();
  int64_t outstanding = RawArrayPool::Shared().OutstandingBytes();
  // Rows of 1 to 200 cells all fit in what the 500-cell row left behind, so no array should be
  // replaced.
  for (int row = 0; row < 200; ++row) build_row(1 + row % 500);
  EXPECT_EQ(acc.Text().data(), text);
  EXPECT_EQ(acc.Cells().data(), cells);
  // An unchanged total shows that the sort scratch did not take more memory from the pool either.
  EXPECT_EQ(RawArrayPool::Shared().OutstandingBytes(), outstanding);
}

}  // namespace
}  // namespace tabulo
