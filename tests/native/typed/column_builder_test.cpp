// Native buffers, column builders and table building: growth and its cap,
// the lazy bitmap and its merges at every bit offset, offset rebasing, the
// hand-over of single-partition blocks and release.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "core/io/cell_accumulator.h"
#include "core/io/errors.h"
#include "native/typed/column_builder.h"
#include "native/typed/native_buffer.h"

namespace tabulo::native {
namespace {

// Exercises the layers below a typed table, from raw blocks up to the C struct. A
// GrowableNativeBuffer owns or borrows one block, a ColumnBuilder turns cells into such buffers
// plus a bitmap made when it is first needed, and ToNativeColumn joins the builders of one column
// in partition order. PartitionTable keeps one builder per column spec, and BuildTable turns its
// arrays into a tb_table. Blocks that leave a buffer or builder belong to the caller: the tests
// release single columns with std::free and whole tables with tb_free_table.
TEST(GrowableNativeBuffer, DoublesFromFloorAndAppendsExactly) {
  GrowableNativeBuffer<uint8_t> b;
  b.Push(1);
  // The first element already allocates the floor of 256 elements.
  EXPECT_EQ(b.Capacity(), 256);
  for (int i = 1; i < 257; ++i) b.Push(static_cast<uint8_t>(i));
  // The 257th element does not fit, so the capacity doubles from 256 to 512.
  EXPECT_EQ(b.Capacity(), 512);
  EXPECT_EQ(b.Length(), 257);

  GrowableNativeBuffer<uint8_t> big;
  std::vector<uint8_t> bytes(1000, 7);
  big.Append(bytes);
  // An append that needs more than the floor gets exactly what it needs, 1000 here, with no
  // rounding up.
  EXPECT_EQ(big.Capacity(), 1000);
  GrowableNativeBuffer<uint8_t> none;
  none.Append({});
  // Appending nothing allocates nothing, so the pointer stays null.
  EXPECT_EQ(none.Data(), nullptr);
}

TEST(GrowableNativeBuffer, CapacityIsCappedAndOnlyANeedPastTheCapFails) {
  using I64 = GrowableNativeBuffer<int64_t>;
  using I32 = GrowableNativeBuffer<int32_t>;
  using U8 = GrowableNativeBuffer<uint8_t>;
  // The caps keep a block's size in bytes within int32: 2147483647 / 8 is 268435455 whole
  // elements, and 2147483647 / 4 is 536870911.
  EXPECT_EQ(I64::kMaxCapacity, 268435455);
  EXPECT_EQ(I32::kMaxCapacity, 536870911);
  EXPECT_EQ(U8::kMaxCapacity, 2147483647);
  // Doubling past the cap clamps to it instead of creeping by the need.
  EXPECT_EQ(I64::NextCapacity(200000000, 200000001), 268435455);
  // Doubling would give 3000000000, which is past the cap, while the need of 1500000001 still
  // fits; the cap is the answer.
  EXPECT_EQ(U8::NextCapacity(1500000000, 1500000001), 2147483647);
  EXPECT_EQ(I32::NextCapacity(0, 1), 256);
  // Doubling 256 gives only 512, so the larger need of 1000 decides.
  EXPECT_EQ(I32::NextCapacity(256, 1000), 1000);
  // The need itself is one element past the cap, and no clamping can meet it.
  EXPECT_THROW((void)I64::NextCapacity(1, 268435456), ArithmeticOverflowError);
  EXPECT_THROW((void)U8::NextCapacity(1, int64_t{2147483647} + 1), ArithmeticOverflowError);

  // At the cap (faked over a small block) one more element fails and the
  // buffer is unchanged.
  I64 full;
  full.Push(42);
  int64_t* data = full.Data();
  // Only the recorded sizes change; the block still has its first small size, so nothing may be
  // read or written near the claimed length.
  full.FakeSizesForTesting(I64::kMaxCapacity, I64::kMaxCapacity);
  EXPECT_THROW(full.Push(1), ArithmeticOverflowError);
  EXPECT_EQ(full.Data(), data);
  EXPECT_EQ(full.Length(), I64::kMaxCapacity);
  U8 bytes;
  bytes.Push(1);
  // One element of room is left and two are appended, so the whole append has to be refused, not
  // half of it written.
  bytes.FakeSizesForTesting(U8::kMaxCapacity, U8::kMaxCapacity - 1);
  const uint8_t two[2] = {1, 2};
  EXPECT_THROW(bytes.Append(two), ArithmeticOverflowError);
  EXPECT_EQ(bytes.Length(), U8::kMaxCapacity - 1);
  // Puts back the sizes a buffer has after one push, capacity 256 and length 1, so that the read
  // below and the destructors meet true values.
  full.FakeSizesForTesting(256, 1);
  bytes.FakeSizesForTesting(256, 1);
  EXPECT_EQ(full.Data()[0], 42);
}

// Release passes ownership to the caller and leaves the buffer empty, so both Dispose calls find
// nothing to free. Reading the block afterwards shows that it is still alive.
TEST(GrowableNativeBuffer, DisposeTwiceAndAfterReleaseFreesNothingMore) {
  GrowableNativeBuffer<int32_t> b;
  b.Push(3);
  int32_t* block = b.Release();
  b.Dispose();
  b.Dispose();
  EXPECT_EQ(block[0], 3);
  std::free(block);
}

// A borrowed buffer fills room that belongs to someone else. Four of the six elements are lent,
// and the other two keep their -1 to show a write past the room.
TEST(GrowableNativeBuffer, BorrowedRoomIsLeftWhenOutgrownAndCopiedOnRelease) {
  int32_t room[6] = {-1, -1, -1, -1, -1, -1};
  GrowableNativeBuffer<int32_t> b;
  b.Borrow(room, 4);
  for (int32_t v = 1; v <= 4; ++v) b.Push(v);
  EXPECT_TRUE(b.Borrowed());
  EXPECT_EQ(b.Data(), room);
  b.Push(5);  // past the room: the contents move to an own block
  EXPECT_FALSE(b.Borrowed());
  EXPECT_NE(b.Data(), room);
  EXPECT_EQ(std::vector<int32_t>(b.Data(), b.Data() + 5), (std::vector<int32_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(room[4], -1);  // nothing written past the room
  b.Dispose();

  // Released while borrowed: the caller gets an own copy it can free.
  GrowableNativeBuffer<int32_t> c;
  // All six elements are lent and one is used, so this release happens while the data still lies
  // in the room.
  c.Borrow(room, 6);
  c.Push(7);
  int32_t* block = c.Release();
  ASSERT_NE(block, room);
  EXPECT_EQ(block[0], 7);
  std::free(block);
  c.Borrow(room, 6);  // dropping a borrowing buffer frees nothing
}

TEST(GrowableNativeBuffer, LargeBlocksAreHugePageAlignedAndGrowWithoutLoss) {
  int64_t usable = 0;
  void* small = TypedApi::AllocBlock(1000, usable);
  // A small request reports exactly the size asked for.
  EXPECT_EQ(usable, 1000);
  std::free(small);
  void* large = TypedApi::AllocBlock(TypedApi::kLargeBlockBytes + 1, usable);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(large) % TypedApi::kHugePageBytes, 0u);
  // One byte past the large-block size is rounded up to the next whole huge page, and the added
  // space is reported as usable.
  EXPECT_EQ(usable, TypedApi::kLargeBlockBytes + TypedApi::kHugePageBytes);
  std::free(large);

  // Growth across the large-block size keeps every element.
  GrowableNativeBuffer<int64_t> b;
  // Eight bytes an element makes this three times the large-block size, so the pushes grow from
  // ordinary blocks into aligned ones and have to carry the contents along.
  const int64_t n = TypedApi::kLargeBlockBytes / 8 * 3;
  for (int64_t i = 0; i < n; ++i) b.Push(i * 3);
  ASSERT_EQ(b.Length(), n);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.Data()) % TypedApi::kHugePageBytes, 0u);
  // Collected into one flag, so damaged contents give one failure and not one for each element.
  bool same = true;
  for (int64_t i = 0; i < n; ++i) same = same && b.Data()[i] == i * 3;
  EXPECT_TRUE(same);
}

// One bit a row, rounded up to whole bytes: 11 rows take (11 + 7) / 8 = 2 bytes. A column without
// a bitmap gives an empty vector, which compares unequal to the bitmap of a column with rows.
std::vector<uint8_t> BitmapOf(const NativeColumn& c) {
  if (c.validity == nullptr) return {};
  return std::vector<uint8_t>(c.validity, c.validity + (c.length + 7) / 8);
}

// The three blocks are separate allocations, and free accepts the null ones. The pointers are not
// reset, so the column must not be used afterwards.
void Free(NativeColumn& c) {
  std::free(c.values);
  std::free(c.validity);
  std::free(c.data);
}

// The cell has no text bytes; the value travels in Number, which counts only when HasNumber is
// set.
CellView Number(double v) {
  CellView c(CellKind::kNumber, {}, 0);
  c.HasNumber = true;
  c.Number = v;
  return c;
}
// The view points into the string, which must live until Append returns. A temporary in the same
// expression lives long enough.
CellView Text(const std::string& s) {
  return CellView(CellKind::kString,
                  std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()), 0);
}
CellView Empty() { return CellView(CellKind::kEmpty, {}, 0); }

TEST(ColumnBuilder, LazyBitmapStartsAtTheFirstNull) {
  ColumnBuilder b(TB_COLUMN_INT64, true);
  const std::string seven = "7";
  ASSERT_TRUE(b.Append(Number(5), false));
  ASSERT_TRUE(b.Append(Empty(), false));
  ASSERT_TRUE(b.Append(Text(seven), false));
  ColumnBuilder* one[] = {&b};
  NativeColumn c = ColumnBuilder::ToNativeColumn(one);
  const auto* v = static_cast<const int64_t*>(c.values);
  EXPECT_EQ(v[0], 5);
  // A null still takes a slot in the values, holding 0, so row numbers and value positions stay
  // equal.
  EXPECT_EQ(v[1], 0);
  EXPECT_EQ(v[2], 7);
  // Bits run from the lowest upwards: rows 0 and 2 are present and row 1 is null. Row 0 came
  // before the bitmap existed and had to be marked present when it was made.
  EXPECT_EQ(BitmapOf(c), std::vector<uint8_t>{0b101});
  Free(c);

  ColumnBuilder late(TB_COLUMN_FLOAT64, true);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(late.Append(Number(i), false));
  ASSERT_TRUE(late.Append(Empty(), false));
  ColumnBuilder* l[] = {&late};
  c = ColumnBuilder::ToNativeColumn(l);
  // Ten present rows give 0xFF for rows 0 to 7 and the two low bits of the next byte for rows 8
  // and 9; bit 10, the null, stays clear.
  EXPECT_EQ(BitmapOf(c), (std::vector<uint8_t>{0xFF, 0x03}));
  Free(c);

  ColumnBuilder strict(TB_COLUMN_FLOAT64, false);
  // A column that is not nullable refuses the cell and adds no row.
  EXPECT_FALSE(strict.Append(Empty(), false));
  EXPECT_EQ(strict.RowCount(), 0);
}

// Two partitions, the first of `first` rows, merge at every bit offset:
// with a bitmap in either, both or neither, bits past length zero.
TEST(ColumnBuilder, BitmapMergesAtEveryOffset) {
  // Lengths 0 to 15 give each shift within a byte twice, and include a first partition with no
  // rows. The two bits of mask choose which side has nulls.
  for (int first = 0; first <= 15; ++first) {
    for (int mask = 0; mask < 4; ++mask) {
      const bool null_a = (mask & 1) != 0;
      const bool null_b = (mask & 2) != 0;
      ColumnBuilder a(TB_COLUMN_BOOL, true), b(TB_COLUMN_BOOL, true);
      std::vector<bool> expect;
      const std::string one = "1";
      for (int i = 0; i < first; ++i) {
        const bool present = !(null_a && i % 3 == 1);
        ASSERT_TRUE(a.Append(present ? Text(one) : Empty(), false));
        expect.push_back(present);
      }
      for (int i = 0; i < 11; ++i) {
        // Rows 2, 6 and 10 are null, so the last row of the merged column is one of them.
        const bool present = !(null_b && i % 4 == 2);
        ASSERT_TRUE(b.Append(present ? Text(one) : Empty(), false));
        expect.push_back(present);
      }
      ColumnBuilder* both[] = {&a, &b};
      NativeColumn c = ColumnBuilder::ToNativeColumn(both);
      ASSERT_EQ(c.length, first + 11);
      // The first null of the first partition is row 1, so it needs at least two rows to have one;
      // the second always has eleven rows.
      const bool any_null = (null_a && first > 1) || null_b;
      if (!any_null) {
        EXPECT_EQ(c.validity, nullptr) << first << " " << mask;
      } else {
        ASSERT_NE(c.validity, nullptr);
        std::vector<uint8_t> bits = BitmapOf(c);
        // Runs over whole bytes, not just rows. With first = 3 there are 14 rows in two bytes, and
        // bits 14 and 15 must be clear.
        for (int64_t i = 0; i < static_cast<int64_t>(bits.size()) * 8; ++i) {
          const bool bit = ((bits[static_cast<size_t>(i / 8)] >> (i % 8)) & 1) != 0;
          const bool want = i < c.length && expect[static_cast<size_t>(i)];
          EXPECT_EQ(bit, want) << "first " << first << " mask " << mask << " bit " << i;
        }
      }
      Free(c);
    }
  }
}

TEST(ColumnBuilder, StringOffsetsAreRebasedAcrossPartitions) {
  ColumnBuilder a(TB_COLUMN_STRING, false), b(TB_COLUMN_STRING, false);
  const std::string sa = "a", sbc = "bc", se, sd = "d";
  ASSERT_TRUE(a.Append(Text(sa), false));
  ASSERT_TRUE(a.Append(Text(sbc), false));
  ASSERT_TRUE(b.Append(Text(se), false));
  ASSERT_TRUE(b.Append(Text(sd), false));
  ColumnBuilder* both[] = {&a, &b};
  NativeColumn c = ColumnBuilder::ToNativeColumn(both);
  const auto* off = static_cast<const int32_t*>(c.values);
  // The first partition's offsets are 0, 1, 3 and the second's are 0, 0, 1. The second's are moved
  // up by the 3 bytes before them, and its leading 0 merges with the 3: four rows, five offsets.
  EXPECT_EQ(std::vector<int32_t>(off, off + 5), (std::vector<int32_t>{0, 1, 3, 3, 4}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.data), static_cast<size_t>(c.data_len)), "abcd");
  EXPECT_EQ(c.validity, nullptr);
  Free(c);

  ColumnBuilder num(TB_COLUMN_STRING, false);
  ASSERT_TRUE(num.Append(Number(0.1), false));
  // An empty cell is an empty string here and no failure, unlike in the float column above that is
  // not nullable.
  ASSERT_TRUE(num.Append(Empty(), false));
  ColumnBuilder* n1[] = {&num};
  c = ColumnBuilder::ToNativeColumn(n1);
  EXPECT_EQ(c.data_len, 3);
  EXPECT_EQ(std::memcmp(c.data, "0.1", 3), 0);
  EXPECT_EQ(static_cast<const int32_t*>(c.values)[2], 3);
  Free(c);
}

TEST(ColumnBuilder, SinglePartitionHandsOverAndEmptyGetsOneByteBlocks) {
  ColumnBuilder a(TB_COLUMN_INT64, false);
  ASSERT_TRUE(a.Append(Number(1), false));
  const int64_t* block = a.int64s.Data();
  ColumnBuilder* one[] = {&a};
  NativeColumn c = ColumnBuilder::ToNativeColumn(one);
  // With a single partition the builder's own block is passed on uncopied. The builder lets go of
  // it, or the block would be freed twice.
  EXPECT_EQ(c.values, block);
  EXPECT_EQ(a.int64s.Data(), nullptr);
  Free(c);

  ColumnBuilder e(TB_COLUMN_STRING, false);
  ColumnBuilder* es[] = {&e};
  c = ColumnBuilder::ToNativeColumn(es);
  // A column of no rows still has blocks to point at, with the single offset 0 that a string
  // column of zero rows needs.
  ASSERT_NE(c.values, nullptr);
  ASSERT_NE(c.data, nullptr);
  EXPECT_EQ(c.data_len, 0);
  EXPECT_EQ(static_cast<const int32_t*>(c.values)[0], 0);
  Free(c);

  // 2, 0 and 5 int64 values concatenate in partition order.
  ColumnBuilder p[3] = {ColumnBuilder(TB_COLUMN_INT64, false), ColumnBuilder(TB_COLUMN_INT64, false),
                        ColumnBuilder(TB_COLUMN_INT64, false)};
  // The middle builder gets no rows, and joining has to step over it without leaving a gap.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(p[0].Append(Number(i), false));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(p[2].Append(Number(10 + i), false));
  ColumnBuilder* three[] = {&p[0], &p[1], &p[2]};
  c = ColumnBuilder::ToNativeColumn(three);
  const auto* v = static_cast<const int64_t*>(c.values);
  EXPECT_EQ(std::vector<int64_t>(v, v + 7), (std::vector<int64_t>{0, 1, 10, 11, 12, 13, 14}));
  Free(c);
}

// Partitions reserved from an estimate give the table of unreserved ones,
// whether the estimate is far too small (the columns outgrow their room)
// or ample, with nulls and strings, across a merge.
TEST(TypedTable, ReservedPartitionsBuildTheSameTable) {
  std::vector<NativeColumnSpec> specs(4);
  specs[0].Type = TB_COLUMN_INT64;
  specs[0].Nullable = true;
  specs[1].Type = TB_COLUMN_STRING;
  specs[2].Type = TB_COLUMN_DATE;
  specs[2].Nullable = true;
  specs[3].Type = TB_COLUMN_BOOL;
  const auto fill = [](PartitionTable& p, int from, int rows) {
    for (int r = from; r < from + rows; ++r) {
      std::vector<ColumnBuilder>& b = p.Current();
      ASSERT_TRUE(b[0].Append(r % 5 == 0 ? Empty() : Number(r), false));
      ASSERT_TRUE(b[1].Append(Text(std::string(static_cast<size_t>(r % 7), 'a')), false));
      // The text "x" is no date and the column is nullable, so every third row becomes a null; the
      // other rows hold day serials.
      ASSERT_TRUE(b[2].Append(r % 3 == 0 ? Text("x") : Number(40000 + r), false));
      ASSERT_TRUE(b[3].Append(Text(r % 2 ? "true" : "false"), false));
    }
  };
  const auto build = [&](const PartitionEstimate& estimate) {
    PartitionTable a(specs, estimate), b(specs, estimate);
    fill(a, 0, 300);
    // The second partition starts at row 300, and 300 % 8 is 4, so its bitmaps are joined in the
    // middle of a byte.
    fill(b, 300, 45);
    PartitionTable ab = PartitionTable::Merge(std::move(a), std::move(b));
    return TypedApi::BuildTable(ab.Arrays(), 3);
  };
  tb_table plain = build({});
  // Each estimate is for one partition, and they hold 300 and 45 rows: 1 is too small for both, 50
  // only for the first, and 1000 is ample. Texts of 0 to 6 bytes average 3, hence the byte
  // estimate for the string column.
  for (int64_t rows : {int64_t{1}, int64_t{50}, int64_t{1000}}) {
    SCOPED_TRACE(rows);
    tb_table t = build({rows, {0, rows * 3, 0, 0}});
    ASSERT_EQ(t.row_count, plain.row_count);
    for (int32_t j = 0; j < 4; ++j) {
      const NativeColumn& x = plain.columns[j];
      const NativeColumn& y = t.columns[j];
      // Entry sizes in bytes: 4 for string offsets and dates, 1 for booleans, 8 for integers. A
      // string column has one offset more than rows.
      const int64_t width = j == 1 ? 4 : j == 2 ? 4 : j == 3 ? 1 : 8;
      const int64_t entries = j == 1 ? x.length + 1 : x.length;
      EXPECT_EQ(std::memcmp(x.values, y.values, static_cast<size_t>(entries * width)), 0) << j;
      EXPECT_EQ(BitmapOf(x), BitmapOf(y)) << j;
      EXPECT_EQ(x.data_len, y.data_len) << j;
      if (x.data_len > 0) {
        EXPECT_EQ(std::memcmp(x.data, y.data, static_cast<size_t>(x.data_len)), 0);
      }
    }
    tb_free_table(&t);
  }
  tb_free_table(&plain);
}

// A row's cells as a reader's accumulator collects them, in the order given:
// number cells holding `value` (column, value pairs).
struct StoredRow {
  CellAccumulator cells{0, "MaxCellBytes"};
  explicit StoredRow(const std::vector<std::pair<int32_t, double>>& stored) {
    for (const auto& [column, value] : stored) {
      CellDesc& d = cells.AddCell(column);
      d = CellDesc{value, column, 0, 0, 0, -1, static_cast<uint8_t>(CellKind::kNumber), 0, true};
    }
  }
  // Cells and the order flag are taken together at the time of the call, so a row fetched after
  // SortByColumn shows the new order.
  Row Get() const {
    Row row;
    row.Cells = cells.Cells();
    row.CellsInOrder = cells.InOrder();
    return row;
  }
};

// The value each nullable float column got from one row; NaN for a null.
std::vector<double> AppendOne(const Row& row, const std::vector<int32_t>& columns) {
  std::vector<ColumnBuilder> builders;
  for (size_t i = 0; i < columns.size(); ++i) builders.emplace_back(TB_COLUMN_FLOAT64, true);
  // AppendRow answers -1 when no spec failed.
  EXPECT_EQ(TypedApi::AppendRow(builders, row, columns, false), -1);
  std::vector<double> got;
  for (const ColumnBuilder& b : builders) {
    // With one row a bitmap exists only if that row was null, so its presence alone answers the
    // question.
    got.push_back(b.HasBitmap() ? std::nan("") : b.doubles.Data()[0]);
  }
  return got;
}

// Cells stored out of column order were looked up as if sorted, so a row
// stored C, A lost both cells to the binary search. Every cell lands in its
// column whatever the order; of two cells in one column the one stored
// first wins, in order or not, which is what the XLS reader's stable sort
// hands on: the row sorted by the accumulator gives the same values.
TEST(TypedRows, CellsStoredOutOfColumnOrderLandInTheirColumns) {
  const double n = std::nan("");
  std::vector<std::pair<int32_t, double>> reversed;
  for (int32_t c = 99; c >= 0; --c) reversed.emplace_back(c, c + 0.5);
  // In "repeat stored later first", column 2 is stored with 9 and later with 3; the cell stored
  // first wins, so asking for columns 1 and 2 gives 2 and 9.
  struct Case {
    const char* name;
    std::vector<std::pair<int32_t, double>> stored;
    std::vector<int32_t> columns;
    std::vector<double> expected;
  } cases[] = {
      {"dense in order", {{0, 1}, {1, 2}, {2, 3}}, {0, 1, 2}, {1, 2, 3}},
      {"C then A", {{2, 3}, {0, 1}}, {0, 1, 2}, {1, n, 3}},
      {"B, A, C", {{1, 7}, {0, 1}, {2, 3}}, {0, 1, 2}, {1, 7, 3}},
      {"sparse, last first", {{5, 6}, {0, 1}}, {0, 3, 5, 6}, {1, n, 6, n}},
      {"columns asked twice", {{3, 4}, {1, 2}}, {3, 1, 3}, {4, 2, 4}},
      {"repeat at its own position", {{1, 1}, {1, 2}}, {0, 1}, {n, 1}},
      {"repeat after a gap", {{0, 1}, {2, 5}, {2, 6}, {3, 7}}, {2, 3}, {5, 7}},
      {"repeat out of order", {{2, 3}, {0, 1}, {2, 9}}, {0, 2}, {1, 3}},
      {"repeat stored later first", {{0, 1}, {2, 9}, {1, 2}, {2, 3}}, {1, 2}, {2, 9}},
      {"wide row reversed", reversed, {0, 50, 99, 100}, {0.5, 50.5, 99.5, n}},
      {"no cells", {}, {0, 1}, {n, n}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoredRow stored(c.stored);
    const std::vector<double> as_stored = AppendOne(stored.Get(), c.columns);
    // Sorts the same cells in place, so the values of the stored order have to be taken before
    // this.
    stored.cells.SortByColumn();
    const std::vector<double> sorted = AppendOne(stored.Get(), c.columns);
    ASSERT_EQ(as_stored.size(), c.expected.size());
    for (size_t i = 0; i < c.expected.size(); ++i) {
      SCOPED_TRACE("spec " + std::to_string(i));
      // NaN stands for a null and never equals itself, so it needs a test of its own.
      if (std::isnan(c.expected[i])) {
        EXPECT_TRUE(std::isnan(as_stored[i])) << as_stored[i];
        EXPECT_TRUE(std::isnan(sorted[i])) << sorted[i];
      } else {
        EXPECT_EQ(as_stored[i], c.expected[i]);
        EXPECT_EQ(sorted[i], c.expected[i]);
      }
    }
  }

  // Not nullable, a lost cell was a conversion failure.
  StoredRow stored({{2, 3}, {0, 1}});
  std::vector<ColumnBuilder> builders;
  builders.emplace_back(TB_COLUMN_FLOAT64, false);
  builders.emplace_back(TB_COLUMN_FLOAT64, false);
  const std::vector<int32_t> columns = {0, 2};
  ASSERT_EQ(TypedApi::AppendRow(builders, stored.Get(), columns, false), -1);
  EXPECT_EQ(builders[0].doubles.Data()[0], 1);
  EXPECT_EQ(builders[1].doubles.Data()[0], 3);
}

TEST(TypedTable, MergeKeepsTheEarliestFailureAndFreeTableTwiceIsHarmless) {
  std::vector<NativeColumnSpec> specs(2);
  specs[0].Type = TB_COLUMN_INT64;
  specs[1].Type = TB_COLUMN_STRING;
  PartitionTable a(specs), b(specs), c(specs);
  b.SetFailedSpec(1);
  c.SetFailedSpec(0);
  PartitionTable ab = PartitionTable::Merge(std::move(a), std::move(b));
  // The first partition has no failure, so the second's stands.
  EXPECT_EQ(ab.FailedSpec(), 1);
  PartitionTable abc = PartitionTable::Merge(std::move(ab), std::move(c));
  // The last partition failed at spec 0, a lower column, but its rows come later: row order
  // decides, not column order.
  EXPECT_EQ(abc.FailedSpec(), 1);

  PartitionTable x(specs), y(specs);
  ASSERT_TRUE(x.Current()[0].Append(Number(1), false));
  ASSERT_TRUE(x.Current()[1].Append(Number(1), false));
  ASSERT_TRUE(y.Current()[0].Append(Number(2), false));
  ASSERT_TRUE(y.Current()[1].Append(Number(2), false));
  PartitionTable xy = PartitionTable::Merge(std::move(x), std::move(y));
  tb_table t = TypedApi::BuildTable(xy.Arrays(), 2);
  EXPECT_EQ(t.row_count, 2);
  EXPECT_EQ(t.column_count, 2);
  EXPECT_EQ(t.reserved, 0);
  EXPECT_EQ(t.columns[0].reserved, 0);
  // The numbers 1 and 2 become one byte of text each.
  EXPECT_EQ(t.columns[1].data_len, 2);
  tb_free_table(&t);
  EXPECT_EQ(t.columns, nullptr);
  // The first call cleared the struct, so the second finds nothing to free; a null pointer is
  // accepted too.
  tb_free_table(&t);
  tb_free_table(nullptr);

  std::vector<NativeColumnSpec> names(3);
  names[2].Names = {"Price"};
  // A spec without names is quoted by its index, here "4", while "column 1" is its place in the
  // list of specs.
  names[1].Index = 4;
  names[0].Names = {"Price", "Cost"};
  EXPECT_EQ(TypedApi::ConversionErrorMessage(names, 2),
            "column 2 (\"Price\") has a value that failed to convert and is not nullable.");
  EXPECT_EQ(TypedApi::ConversionErrorMessage(names, 1),
            "column 1 (\"4\") has a value that failed to convert and is not nullable.");
  EXPECT_EQ(TypedApi::ConversionErrorMessage(names, 0),
            "column 0 (\"Price / Cost\") has a value that failed to convert and is not nullable.");
}

}  // namespace
}  // namespace tabulo::native
