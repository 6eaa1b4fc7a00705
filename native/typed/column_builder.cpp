/*
 * Converts worksheet cells to typed column buffers and joins the buffers of several partitions
 * into column blocks for a native table. AppendRow finds each requested column's cell in a row and
 * hands it to that column's ColumnBuilder, which stores one value per row, or an end offset plus
 * bytes for strings, and starts a validity bitmap at the first null. PartitionTable holds the
 * builder arrays and the memory they may borrow, and Merge joins two tables in row order.
 * BuildTable and ToNativeColumn then run the same steps: PlanColumn allocates the result blocks,
 * and CopyPartition and FillValidity fill them, so planning has to come first.
 */
#include "native/typed/column_builder.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "core/io/date_serial.h"
#include "core/io/errors.h"
#include "core/io/string_cache.h"
#include "core/io/utf8_text.h"
#include "core/io/value_text.h"
#include "core/parallel/parallel_for.h"
#include "core/reader/cell_value.h"

namespace tabulo::native {

namespace {

// 1970-01-01 as days and as ticks since 0001-01-01.
constexpr int64_t kUnixEpochDays = 719162;
// This equals kUnixEpochDays times 864000000000 ticks a day, so a tick is 100 ns and ten ticks
// make a microsecond.
constexpr int64_t kUnixEpochTicks = 621355968000000000;

// Reads the cell as a date serial, from its number or from text that one of two parsers accepts,
// and gives whole days since 0001-01-01. The workbook's date system decides which day a serial
// means, hence date1904.
bool TrySerialDays(const CellView& cell, bool date1904, int64_t& days) noexcept {
  double serial = 0;
  if (cell.HasNumber) {
    serial = cell.Number;
  } else if (!NumberText::TryParseDecimal(cell.Text.data(), cell.Text.size(), NumberText::kMaxCap,
                                          serial) &&
             !TryParseInvariantDouble(cell.Text, serial)) {
    return false;
  }
  int64_t ticks = 0;
  if (!DateSerial::TryToDateTime(serial, date1904, ticks)) return false;
  // The division drops the time of day, so a serial with a fraction lands on its calendar day.
  days = ticks / kTicksPerDay;
  return true;
}

// Tries three readings in turn: ISO text, then a date serial, then CellValue's own date parsing.
// ISO parsing is skipped for a cell that has a number. Each reading yields days since 0001-01-01,
// and the epoch is subtracted once at the end: day 719163 becomes 1, which is 1970-01-02.
bool TryGetDays(const CellView& cell, bool date1904, int32_t& out) noexcept {
  int64_t ticks = 0;
  int64_t days = 0;
  if (!cell.HasNumber && IsoDateTime::TryParse(cell.Text, ticks)) {
    days = ticks / kTicksPerDay;
  } else if (!TrySerialDays(cell, date1904, days)) {
    int32_t d = 0;
    if (!CellValue::TryGetDate(cell, d)) return false;
    days = d;
  }
  out = static_cast<int32_t>(days - kUnixEpochDays);
  return true;
}

// Rows of XLSX and XLSB sheets hold their cells in the order the file
// stores them, which need not be column order. Of two cells in one column
// (a file may store both) the one stored first is taken, on every road: the
// XLS reader sorts its rows stably, so there too it comes first among equals.

// The first cell of column c in a row whose columns never decrease: a dense
// row has it at position c unless a repeat of c stands just before, a sparse
// one is searched.
const CellDesc* FindInOrder(std::span<const CellDesc> cells, int32_t c) noexcept {
  // A negative c wraps to a huge index here, so the c >= 0 test has to guard the use of p.
  const auto p = static_cast<size_t>(c);
  // The look at the cell before keeps the first of several equal columns. With columns {0, 2, 2}
  // and c = 2, position 2 matches but so does position 1, so the search below runs and returns
  // position 1.
  if (c >= 0 && p < cells.size() && cells[p].Column == c && (p == 0 || cells[p - 1].Column != c)) {
    return &cells[p];
  }
  auto it = std::lower_bound(cells.begin(), cells.end(), c,
                             [](const CellDesc& d, int32_t col) { return d.Column < col; });
  return it != cells.end() && it->Column == c ? &*it : nullptr;
}

// A row out of column order, looked up through its cells' positions sorted
// once by (column, position): the first key of a column is the cell stored
// first. Up to kInlineKeys cells sort on the stack.
class OutOfOrderCells {
 public:
  // Each key holds the column in its high 32 bits and the cell's position in the low 32. Columns
  // {5, 2, 5} give keys (5,0), (2,1), (5,2), sorted as (2,1), (5,0), (5,2), so Find(5) returns
  // cell 0, the one stored first.
  explicit OutOfOrderCells(std::span<const CellDesc> cells) : cells_(cells) {
    if (cells.size() > kInlineKeys) {
      heap_.resize(cells.size());
      keys_ = heap_.data();
    }
    for (size_t i = 0; i < cells.size(); ++i) {
      keys_[i] = uint64_t{static_cast<uint32_t>(cells[i].Column)} << 32 | i;
    }
    std::sort(keys_, keys_ + cells.size());
  }
  // Copying is deleted because keys_ may point into the object's own inline_ array, and a copied
  // pointer would still refer to the source object.
  OutOfOrderCells(const OutOfOrderCells&) = delete;
  OutOfOrderCells& operator=(const OutOfOrderCells&) = delete;

  const CellDesc* Find(int32_t c) const noexcept {
    if (c < 0) return nullptr;
    const uint64_t* begin = keys_;
    const uint64_t* end = begin + cells_.size();
    // Searching for the column with position 0 lands on its lowest position, or on the next larger
    // column if this one is absent; the test below tells the two apart.
    const uint64_t* it = std::lower_bound(begin, end, uint64_t{static_cast<uint32_t>(c)} << 32);
    return it != end && (*it >> 32) == static_cast<uint32_t>(c) ? &cells_[*it & 0xFFFFFFFFu] : nullptr;
  }

 private:
  static constexpr size_t kInlineKeys = 64;
  std::span<const CellDesc> cells_;
  uint64_t inline_[kInlineKeys];
  std::vector<uint64_t> heap_;
  // Points at inline_ until the constructor switches it to heap_ for a row of more than
  // kInlineKeys cells. It is declared last, after both arrays it may refer to.
  uint64_t* keys_ = inline_;
};

// Appends one row to the builders, where columns[i] is the sheet column for builders[i]. Returns
// -1, or the index of the first builder that refused its cell. On a refusal the builders before
// that index already hold the row and the later ones don't, so the array is uneven and must not be
// built into a table.
template <typename Find>
int32_t AppendCells(std::vector<ColumnBuilder>& builders, const Row& row,
                    std::span<const int32_t> columns, bool date1904, const Find& find) {
  // Stands in for a column the row has no cell for, so that each builder still gains one row.
  const CellView empty(CellKind::kEmpty, {}, 0);
  for (size_t i = 0; i < builders.size(); ++i) {
    const CellDesc* d = find(columns[i]);
    if (!builders[i].Append(d != nullptr ? CellView(row, *d) : empty, date1904)) {
      return static_cast<int32_t>(i);
    }
  }
  return -1;
}

// Being out of line keeps the 512-byte inline key array off the stack frame of the in-order path.
[[gnu::noinline]] int32_t AppendOutOfOrder(std::vector<ColumnBuilder>& builders, const Row& row,
                                           std::span<const int32_t> columns, bool date1904) {
  const OutOfOrderCells cells(row.Cells);
  return AppendCells(builders, row, columns, date1904,
                     [&cells](int32_t c) { return cells.Find(c); });
}

// Every road into a string column passes here, and Arrow's utf8 type
// promises its consumers well-formed text, so a cell that is not (a Latin-1
// byte, a sequence cut short) is stored as the one decoder reads it: each
// ill-formed subpart one U+FFFD. Rows keep the bytes the file holds.
[[gnu::noinline]] void AppendRepaired(GrowableNativeBuffer<uint8_t>& bytes,
                                      std::span<const uint8_t> text) {
  // The repaired text can be longer than the source: a lone Latin-1 byte becomes the three bytes
  // of U+FFFD.
  const std::string repaired = DecodeUtf8(text);
  bytes.Append(Utf8Text::Bytes(repaired));
}

// Hands a single partition's values over (a borrowed buffer copies itself).
void* ReleaseValues(ColumnBuilder& b) {
  // The default branch covers int64, time and timestamp columns, which share the int64s buffer.
  // String columns don't come here, since PlanColumn releases their offsets and bytes itself.
  switch (static_cast<ExcelColumnType>(b.Type())) {
    case ExcelColumnType::kFloat64Column: return b.doubles.Release();
    case ExcelColumnType::kBoolColumn: return b.bools.Release();
    case ExcelColumnType::kDateColumn: return b.dates.Release();
    default: return b.int64s.Release();
  }
}

// Column j of the table being built: its builders in partition order and
// where each partition's rows, values and string bytes start in the result.
struct ColumnPlan {
  std::vector<ColumnBuilder*> builders;
  std::vector<int64_t> row_at;   // rows before partition p (P + 1 entries)
  std::vector<int64_t> byte_at;  // string bytes before partition p
  bool copy = false;             // partitions are copied into the result
  bool bitmap = false;
};

// Sizes and allocates the result blocks of one column. A single partition
// hands its blocks over; several get exact blocks that CopyPartition and
// FillValidity fill, independently of one another.
void PlanColumn(ColumnPlan& plan, NativeColumn& column) {
  // If an allocation throws midway, the blocks made so far are already stored in column, so the
  // caller can free them. That is why each pointer is assigned as soon as it exists.
  std::vector<ColumnBuilder*>& builders = plan.builders;
  column.type = builders[0]->Type();
  const size_t parts = builders.size();
  plan.row_at.assign(parts + 1, 0);
  plan.byte_at.assign(parts + 1, 0);
  for (size_t p = 0; p < parts; ++p) {
    plan.row_at[p + 1] = plan.row_at[p] + builders[p]->RowCount();
    plan.byte_at[p + 1] = plan.byte_at[p] + builders[p]->bytes.Length();
    // One partition with a null is enough to give the whole column a bitmap; without one, validity
    // stays unset.
    plan.bitmap = plan.bitmap || builders[p]->HasBitmap();
  }
  const int64_t rows = plan.row_at[parts];
  column.length = rows;
  if (plan.bitmap) {
    const int64_t bytes = (rows + 7) / 8;
    column.validity = static_cast<uint8_t*>(TypedApi::AllocResult(std::max<int64_t>(bytes, 1)));
  }
  const bool strings = column.type == static_cast<int32_t>(ExcelColumnType::kStringColumn);
  if (parts == 1) {
    ColumnBuilder& b = *builders[0];
    if (strings) {
      column.values = b.offsets.Release();
      const int32_t len = b.bytes.Length();
      // An empty bytes buffer is not released; the result gets a zero-size block from AllocResult
      // instead, and empty value runs are treated the same way.
      column.data = len > 0 ? b.bytes.Release() : static_cast<uint8_t*>(TypedApi::AllocResult(0));
      column.data_len = len;
    } else {
      const ColumnBuilder::ValueRun run = b.Values();
      column.values = run.count > 0 ? ReleaseValues(b)
                                    : TypedApi::AllocResult(0);
    }
    // Leaves plan.copy false, as there is nothing to copy. A bitmap still has to be filled,
    // because only its block was allocated above.
    return;
  }
  plan.copy = true;
  if (strings) {
    // Offsets are 32-bit, so the joined row count plus one and the joined text size must both fit
    // int32_t, even when each partition fits by itself. Adding 0 uses the checked helper just to
    // narrow the value.
    const int32_t entries = TypedApi::CheckedAdd(rows, 1);
    const int32_t data = TypedApi::CheckedAdd(plan.byte_at[parts], 0);
    auto* offsets = static_cast<int32_t*>(TypedApi::AllocResult(TypedApi::CheckedMul(entries, 4)));
    // Entry 0 is written here because CopyPartition writes only the end offsets, starting at entry
    // 1 of each partition.
    offsets[0] = 0;
    column.values = offsets;
    column.data = static_cast<uint8_t*>(TypedApi::AllocResult(data));
    column.data_len = data;
  } else {
    int64_t count = 0;
    for (ColumnBuilder* b : builders) count += b->Values().count;
    const size_t width = builders[0]->Values().width;
    column.values = TypedApi::AllocResult(TypedApi::CheckedMul(count, static_cast<int64_t>(width)));
  }
}

// Partition p's values (and string bytes, with offsets rebased) into the
// result blocks PlanColumn made. Disjoint from every other partition's.
void CopyPartition(const ColumnPlan& plan, NativeColumn& column, size_t p) noexcept {
  ColumnBuilder& b = *plan.builders[p];
  if (column.type == static_cast<int32_t>(ExcelColumnType::kStringColumn)) {
    const int32_t n = b.RowCount();
    const int32_t* src = b.offsets.Data();
    // With partition 0 holding offsets {0, 2, 5} and partition 1 {0, 3}, partition 1 has row_at 2
    // and base 5, so its one row is written to entry 3 as 5 + 3 = 8. The result is {0, 2, 5, 8}.
    int32_t* out = static_cast<int32_t*>(column.values) + plan.row_at[p];
    const auto base = static_cast<int32_t>(plan.byte_at[p]);
    // Starting at k = 1 leaves the entry shared with the partition before to that partition, so
    // parallel copies don't write the same element.
    for (int32_t k = 1; k <= n; ++k) out[k] = base + src[k];
    if (b.bytes.Length() > 0) {
      std::memcpy(column.data + plan.byte_at[p], b.bytes.Data(),
                  static_cast<size_t>(b.bytes.Length()));
    }
    return;
  }
  const ColumnBuilder::ValueRun run = b.Values();
  if (run.count == 0) return;
  // Every partition has one value per row, so values start where rows do.
  std::memcpy(static_cast<uint8_t*>(column.values) + plan.row_at[p] * static_cast<int64_t>(run.width),
              run.data, static_cast<size_t>(run.count) * run.width);
}

void FillValidity(const ColumnPlan& plan, NativeColumn& column) noexcept {
  if (plan.bitmap) TypedApi::FillValidity(plan.builders, plan.row_at, column);
}

void FreeColumn(NativeColumn& column) noexcept {
  TypedApi::Free(column.values);
  TypedApi::Free(column.validity);
  TypedApi::Free(column.data);
  column = NativeColumn{};
}

}  // namespace

// A string column starts with offset 0, so n rows have n + 1 offsets and row k spans entries k to
// k + 1.
ColumnBuilder::ColumnBuilder(int32_t type, bool nullable) : type_(type), nullable_(nullable) {
  if (type_ == static_cast<int32_t>(ExcelColumnType::kStringColumn)) offsets.Push(0);
}

// Keeps no bitmap while each row so far is present. The first null writes the bits for the earlier
// rows, then adds its own: after 10 present rows that is 0xFF, then (1 << 2) - 1 = 3, with bit 10
// left clear. Bits run from the lowest upward, and unused high bits stay 0, which OrBitsAt relies
// on.
void ColumnBuilder::AppendValidity(bool present) {
  if (!bitmap_started_) {
    if (present) {
      ++rows_;
      return;
    }
    validity.PushRepeated(0xFF, rows_ / 8);
    if (rows_ % 8 != 0) validity.Push(static_cast<uint8_t>((1u << (rows_ % 8)) - 1));
    bitmap_started_ = true;
  }
  if (rows_ % 8 == 0) validity.Push(0);
  if (present) validity.Back() = static_cast<uint8_t>(validity.Back() | (1u << (rows_ % 8)));
  ++rows_;
}

// Stores a converted value, or a zero value and a clear validity bit when conversion failed. The
// placeholder keeps one value per row, which CopyPartition needs to place values by row number. A
// non-nullable column returns false on failure before anything is changed.
template <typename V, typename Buffer>
bool ColumnBuilder::Put(Buffer& buffer, bool ok, V value) {
  if (ok && !bitmap_started_) {  // the usual cell: no bitmap to keep yet
    buffer.Push(value);
    ++rows_;
    return true;
  }
  if (!ok) {
    if (!nullable_) return false;
    value = V{};
  }
  buffer.Push(value);
  AppendValidity(ok);
  return true;
}

// Text wins over a number when the cell has both. A cell with neither, or whose number can't be
// formatted, adds no bytes and becomes an empty string, so a string column gets no nulls from
// here.
void ColumnBuilder::AppendString(const CellView& cell) {
  if (!cell.Text.empty()) {
    if (Utf8Text::IsWellFormed(cell.Text)) [[likely]] {
      bytes.Append(cell.Text);
    } else {
      AppendRepaired(bytes, cell.Text);
    }
  } else if (cell.HasNumber) {
    int32_t written = 0;
    if (cell.TryFormatUtf8(number_text_, written)) {
      bytes.Append(std::span<const uint8_t>(number_text_.data(), static_cast<size_t>(written)));
    }
  }
  // Stores the row's end offset. With a base of 5 set by BorrowSlice, a first cell of "abc" stores
  // 8, already correct for the joined column.
  offsets.Push(offset_base_ + bytes.Length());
  if (!bitmap_started_) {
    ++rows_;
  } else {
    AppendValidity(true);
  }
}

// Converts the cell to the column's type and returns false only if that fails in a non-nullable
// column. String columns take any cell. A type outside the cases falls through to the
// InternalError.
bool ColumnBuilder::Append(const CellView& cell, bool date1904) {
  switch (static_cast<ExcelColumnType>(type_)) {
    case ExcelColumnType::kStringColumn:
      AppendString(cell);
      return true;
    case ExcelColumnType::kInt64Column: {
      int64_t v = 0;
      const bool ok = CellValue::TryGetNumber<int64_t>(cell, v);
      return Put(int64s, ok, v);
    }
    case ExcelColumnType::kFloat64Column: {
      double v = 0;
      const bool ok = CellValue::TryGetNumber<double>(cell, v);
      return Put(doubles, ok, v);
    }
    case ExcelColumnType::kBoolColumn: {
      bool v = false;
      const bool ok = CellValue::TryGetBoolean(cell, v);
      return Put(bools, ok, static_cast<uint8_t>(v ? 1 : 0));
    }
    case ExcelColumnType::kDateColumn: {
      int32_t days = 0;
      const bool ok = TryGetDays(cell, date1904, days);
      return Put(dates, ok, days);
    }
    case ExcelColumnType::kTimeColumn: {
      int64_t ticks = 0;
      const bool ok = CellValue::TryGetTimeOfDay(cell, ticks) || CellValue::TryGetTime(cell, ticks);
      // Ticks become microseconds, so one second, 10000000 ticks, is stored as 1000000.
      return Put(int64s, ok, ok ? ticks / 10 : 0);
    }
    case ExcelColumnType::kTimestampColumn: {
      int64_t ticks = 0;
      const bool ok = cell.TryGetDateTime(date1904, ticks) || CellValue::TryGetDateTime(cell, ticks);
      // Microseconds since 1970-01-01: midnight on 1970-01-02 is 864000000000 ticks after the
      // epoch and is stored as 86400000000. Earlier moments come out negative, and the division
      // rounds toward zero.
      return Put(int64s, ok, ok ? (ticks - kUnixEpochTicks) / 10 : 0);
    }
  }
  throw InternalError("column type " + DecimalText(type_) + " reached a column builder.");
}

ColumnBuilder::ValueRun ColumnBuilder::Values() const noexcept {
  switch (static_cast<ExcelColumnType>(type_)) {
    // The run for strings is the offsets, not the text, so its count is not the row count when the
    // leading 0 is present.
    case ExcelColumnType::kStringColumn: return {offsets.Data(), offsets.Length(), 4};
    case ExcelColumnType::kFloat64Column: return {doubles.Data(), doubles.Length(), 8};
    case ExcelColumnType::kBoolColumn: return {bools.Data(), bools.Length(), 1};
    case ExcelColumnType::kDateColumn: return {dates.Data(), dates.Length(), 4};
    default: return {int64s.Data(), int64s.Length(), 8};
  }
}

// Gives the same widths as Values but without a builder, so the two switches must be changed
// together.
size_t ColumnBuilder::ValueWidth(int32_t type) noexcept {
  switch (static_cast<ExcelColumnType>(type)) {
    case ExcelColumnType::kBoolColumn: return 1;
    case ExcelColumnType::kStringColumn:
    case ExcelColumnType::kDateColumn: return 4;
    default: return 8;
  }
}

// Joins one column's partitions, given in row order, on the calling thread. At least one builder
// is required, as PlanColumn reads builders[0]. With a single builder its buffers are handed over,
// so its values can't be used afterwards.
NativeColumn ColumnBuilder::ToNativeColumn(std::span<ColumnBuilder* const> builders) {
  ColumnPlan plan;
  plan.builders.assign(builders.begin(), builders.end());
  NativeColumn column{};
  try {
    PlanColumn(plan, column);
  } catch (...) {
    FreeColumn(column);
    throw;
  }
  if (plan.copy) {
    for (size_t p = 0; p < plan.builders.size(); ++p) CopyPartition(plan, column, p);
  }
  FillValidity(plan, column);
  return column;
}

namespace {

constexpr int64_t kRoomAlign = 64;

// Rounds up to a multiple of 64, so 100 becomes 128. The mask works only while kRoomAlign is a
// power of two.
int64_t AlignRoom(int64_t bytes) noexcept { return (bytes + kRoomAlign - 1) & ~(kRoomAlign - 1); }

// Room for up to `capacity` elements of `buffer` at `room`.
template <typename T>
void BorrowInto(GrowableNativeBuffer<T>& buffer, uint8_t*& room, int64_t capacity) {
  capacity = std::min<int64_t>(capacity, GrowableNativeBuffer<T>::kMaxCapacity);
  buffer.Borrow(reinterpret_cast<T*>(room), static_cast<int32_t>(capacity));
  // Moves the caller's pointer past this buffer, by the rounded size, to where the next one
  // starts.
  room += AlignRoom(capacity * static_cast<int64_t>(sizeof(T)));
}

}  // namespace

// Must match what BorrowRoom uses for the same arguments, clamps and rounding included, or the
// columns would run past the block sized from this sum. A string column of 10 rows and 100 text
// bytes needs 11 * 4 = 44, rounded to 64, plus 100 rounded to 128: 192 bytes.
int64_t ColumnBuilder::RoomBytes(int32_t type, int64_t rows, int64_t text_bytes) noexcept {
  switch (static_cast<ExcelColumnType>(type)) {
    case ExcelColumnType::kStringColumn:
      return AlignRoom((std::min<int64_t>(rows, GrowableNativeBuffer<int32_t>::kMaxCapacity - 1) + 1) * 4) +
             AlignRoom(std::min<int64_t>(text_bytes, GrowableNativeBuffer<uint8_t>::kMaxCapacity));
    case ExcelColumnType::kBoolColumn:
      return AlignRoom(std::min<int64_t>(rows, GrowableNativeBuffer<uint8_t>::kMaxCapacity));
    case ExcelColumnType::kDateColumn:
      return AlignRoom(std::min<int64_t>(rows, GrowableNativeBuffer<int32_t>::kMaxCapacity) * 4);
    default:
      return AlignRoom(std::min<int64_t>(rows, GrowableNativeBuffer<int64_t>::kMaxCapacity) * 8);
  }
}

void ColumnBuilder::BorrowRoom(uint8_t*& room, int64_t rows, int64_t text_bytes) {
  switch (static_cast<ExcelColumnType>(type_)) {
    case ExcelColumnType::kStringColumn:
      BorrowInto(offsets, room, std::min<int64_t>(rows, GrowableNativeBuffer<int32_t>::kMaxCapacity - 1) + 1);
      BorrowInto(bytes, room, text_bytes);
      // The leading 0 is pushed after the borrow so that it lands in the room; the extra entry in
      // the offsets' capacity is for it.
      offsets.Push(0);
      break;
    case ExcelColumnType::kBoolColumn: BorrowInto(bools, room, rows); break;
    case ExcelColumnType::kDateColumn: BorrowInto(dates, room, rows); break;
    case ExcelColumnType::kFloat64Column: BorrowInto(doubles, room, rows); break;
    default: BorrowInto(int64s, room, rows); break;
  }
}

// Points the builder straight at its part of a larger column, where base is the number of string
// bytes before it. Unlike BorrowRoom it pushes no leading 0: the offsets get room for one end
// offset per row, each with base added.
void ColumnBuilder::BorrowSlice(void* values, int64_t rows, uint8_t* data, int64_t text_bytes,
                                int32_t base) {
  auto capacity = [](int64_t n, int32_t cap) { return static_cast<int32_t>(std::min<int64_t>(n, cap)); };
  switch (static_cast<ExcelColumnType>(type_)) {
    case ExcelColumnType::kStringColumn:
      offsets.Borrow(static_cast<int32_t*>(values), capacity(rows, GrowableNativeBuffer<int32_t>::kMaxCapacity));
      bytes.Borrow(data, capacity(text_bytes, GrowableNativeBuffer<uint8_t>::kMaxCapacity));
      offset_base_ = base;
      break;
    case ExcelColumnType::kBoolColumn:
      bools.Borrow(static_cast<uint8_t*>(values), capacity(rows, GrowableNativeBuffer<uint8_t>::kMaxCapacity));
      break;
    case ExcelColumnType::kDateColumn:
      dates.Borrow(static_cast<int32_t*>(values), capacity(rows, GrowableNativeBuffer<int32_t>::kMaxCapacity));
      break;
    case ExcelColumnType::kFloat64Column:
      doubles.Borrow(static_cast<double*>(values), capacity(rows, GrowableNativeBuffer<double>::kMaxCapacity));
      break;
    default:
      int64s.Borrow(static_cast<int64_t*>(values), capacity(rows, GrowableNativeBuffer<int64_t>::kMaxCapacity));
      break;
  }
}

bool ColumnBuilder::Borrowed() const noexcept {
  switch (static_cast<ExcelColumnType>(type_)) {
    // Both buffers must still be borrowed, since offsets and text are held separately.
    case ExcelColumnType::kStringColumn: return offsets.Borrowed() && bytes.Borrowed();
    case ExcelColumnType::kBoolColumn: return bools.Borrowed();
    case ExcelColumnType::kDateColumn: return dates.Borrowed();
    case ExcelColumnType::kFloat64Column: return doubles.Borrowed();
    default: return int64s.Borrowed();
  }
}

// Makes one array with a builder per spec, then tries to place their buffers in a single block
// sized from the estimate. With no row estimate, or when the block can't be had, the builders keep
// their own growing buffers.
PartitionTable::PartitionTable(const std::vector<NativeColumnSpec>& specs,
                               const PartitionEstimate& estimate) {
  arrays_.emplace_back();
  std::vector<ColumnBuilder>& current = arrays_.back();
  current.reserve(specs.size());
  for (const NativeColumnSpec& spec : specs) current.emplace_back(spec.Type, spec.Nullable);
  if (estimate.rows <= 0) return;
  const auto text = [&](size_t i) {
    // A missing or negative text estimate counts as 0.
    return i < estimate.text_bytes.size() ? std::max<int64_t>(estimate.text_bytes[i], 0) : 0;
  };
  int64_t total = 0;
  for (size_t i = 0; i < specs.size(); ++i) {
    total += ColumnBuilder::RoomBytes(specs[i].Type, estimate.rows, text(i));
  }
  int64_t usable = 0;
  uint8_t* room = nullptr;
  try {
    room = static_cast<uint8_t*>(TypedApi::AllocBlock(total, usable));
  } catch (const std::bad_alloc&) {
    return;  // a reservation is an optimisation: the columns grow instead
  }
  // The block's start must be stored before the loop, because BorrowRoom advances room through its
  // reference.
  rooms_.emplace_back(room);
  for (size_t i = 0; i < specs.size(); ++i) current[i].BorrowRoom(room, estimate.rows, text(i));
}

// Appends b's arrays after a's, so a must hold the earlier rows. If either failed, that table is
// returned alone, with a's failure taking precedence.
PartitionTable PartitionTable::Merge(PartitionTable a, PartitionTable b) {
  if (a.failed_spec_ >= 0) return a;
  if (b.failed_spec_ >= 0) return b;
  for (std::vector<ColumnBuilder>& array : b.arrays_) a.arrays_.push_back(std::move(array));
  // The rooms move along with the arrays because builders may still be borrowing from them.
  for (auto& room : b.rooms_) a.rooms_.push_back(std::move(room));
  return a;
}

namespace TypedApi {

// Returns -1, or the index of the column that couldn't be converted, which is the index
// ConversionErrorMessage expects. The direct lookup is valid only when columns don't decrease, so
// other rows take the sorted road.
int32_t AppendRow(std::vector<ColumnBuilder>& builders, const Row& row,
                  std::span<const int32_t> columns, bool date1904) {
  if (!row.CellsInOrder) [[unlikely]] return AppendOutOfOrder(builders, row, columns, date1904);
  const std::span<const CellDesc> cells = row.Cells;
  return AppendCells(builders, row, columns, date1904,
                     [cells](int32_t c) { return FindInOrder(cells, c); });
}

// The number is the position in specs, while the label is the spec's names or, without names, its
// Index. Spec 2 named "Date" and "Day" starts: column 2 ("Date / Day").
std::string ConversionErrorMessage(const std::vector<NativeColumnSpec>& specs, int32_t spec) {
  const NativeColumnSpec& s = specs[static_cast<size_t>(spec)];
  std::string label;
  if (s.Names.empty()) {
    label = DecimalText(s.Index);
  } else {
    for (size_t i = 0; i < s.Names.size(); ++i) {
      if (i > 0) label += " / ";
      label += s.Names[i];
    }
  }
  return "column " + DecimalText(spec) + " (\"" + label +
         "\") has a value that failed to convert and is not nullable.";
}

// Expects at least one array, with the same columns in each and the arrays in row order. Builders
// of a lone array give up their buffers to the table.
tb_table BuildTable(std::span<std::vector<ColumnBuilder>> arrays, int32_t degree) {
  tb_table table{};
  const size_t n = arrays.front().size();
  int64_t rows = 0;
  for (std::vector<ColumnBuilder>& array : arrays) rows += array.empty() ? 0 : array[0].RowCount();
  const int32_t bytes = CheckedMul(static_cast<int64_t>(n), sizeof(NativeColumn));
  auto* columns = static_cast<NativeColumn*>(Alloc(bytes));
  // Zeroed before anything can fail in the try block, so FreeTable finds null pointers in columns
  // not yet planned.
  std::memset(static_cast<void*>(columns), 0, static_cast<size_t>(bytes));
  table.column_count = static_cast<int32_t>(n);
  table.row_count = rows;
  table.columns = columns;

  // Every block is allocated here, column by column, so the first failure
  // is the lowest column's; the copies cannot fail and run in parallel,
  // one task per column and partition (and one per bitmap), each writing
  // its own slice of a result block.
  std::vector<ColumnPlan> plans;
  struct Task {
    uint32_t column;
    uint32_t part;  // UINT32_MAX: the column's bitmap
  };
  std::vector<Task> tasks;
  try {
    plans.resize(n);
    for (size_t j = 0; j < n; ++j) {
      ColumnPlan& plan = plans[j];
      plan.builders.resize(arrays.size());
      for (size_t p = 0; p < arrays.size(); ++p) plan.builders[p] = &arrays[p][j];
      PlanColumn(plan, columns[j]);
      if (plan.copy) {
        for (size_t p = 0; p < arrays.size(); ++p) {
          tasks.push_back({static_cast<uint32_t>(j), static_cast<uint32_t>(p)});
        }
      }
      // The bitmap is a single task because neighbouring partitions can share a byte: if one ends
      // at row 10, both write to byte 1.
      if (plan.bitmap) tasks.push_back({static_cast<uint32_t>(j), UINT32_MAX});
    }
    const auto run = [&](int64_t i) {
      const Task& task = tasks[static_cast<size_t>(i)];
      if (task.part == UINT32_MAX) {
        FillValidity(plans[task.column], columns[task.column]);
      } else {
        CopyPartition(plans[task.column], columns[task.column], task.part);
      }
    };
    const auto count = static_cast<int64_t>(tasks.size());
    if (degree <= 1 || count <= 1) {
      for (int64_t i = 0; i < count; ++i) run(i);
    } else {
      ParallelFor(count, degree, run);
    }
  } catch (...) {
    FreeTable(table);
    throw;
  }
  return table;
}

// Builds from one array without rows, so the table still has a typed column for each spec.
tb_table BuildEmptyTable(const std::vector<NativeColumnSpec>& specs) {
  PartitionTable empty(specs);
  return BuildTable(empty.Arrays(), 1);
}

void FreeTable(tb_table& table) noexcept {
  if (table.columns != nullptr) {
    for (int32_t j = 0; j < table.column_count; ++j) {
      Free(table.columns[j].values);
      Free(table.columns[j].validity);
      Free(table.columns[j].data);
    }
    Free(table.columns);
  }
  // Clearing the table makes a second call do nothing.
  table = tb_table{};
}

// Sets single bits up to a byte boundary, whole bytes at once, then the rest. From 3 with count 14
// it sets bits 3 to 7, fills byte 1, and sets bit 16. Other bits are kept.
void SetBits(uint8_t* bitmap, int64_t from, int64_t count) noexcept {
  int64_t i = from;
  const int64_t end = from + count;
  for (; i < end && (i & 7) != 0; ++i) bitmap[i >> 3] = static_cast<uint8_t>(bitmap[i >> 3] | (1u << (i & 7)));
  if (end - i >= 8) {
    std::memset(bitmap + (i >> 3), 0xFF, static_cast<size_t>((end - i) >> 3));
    i += (end - i) & ~int64_t{7};
  }
  for (; i < end; ++i) bitmap[i >> 3] = static_cast<uint8_t>(bitmap[i >> 3] | (1u << (i & 7)));
}

void FillValidity(std::span<ColumnBuilder* const> builders, std::span<const int64_t> row_at,
                  NativeColumn& column) noexcept {
  const int64_t bytes = (column.length + 7) / 8;
  // The block must be cleared first, since SetBits and OrBitsAt only add bits.
  std::memset(column.validity, 0, static_cast<size_t>(std::max<int64_t>(bytes, 1)));
  for (size_t p = 0; p < builders.size(); ++p) {
    const ColumnBuilder& b = *builders[p];
    if (b.HasBitmap()) {
      OrBitsAt(column.validity, bytes, b.validity.Data(), b.validity.Length(), row_at[p]);
    } else {
      // A partition without a bitmap had no nulls, so its rows are marked present as one run.
      SetBits(column.validity, row_at[p], b.RowCount());
    }
  }
}

// Merges source bits starting at bit offset. At offset 10, first is 1 and shift is 2, so source
// byte 5 adds 20 to byte 1, marking rows 10 and 12, and its top two bits spill into byte 2. Source
// bits past its last row must be 0, or they would mark rows of the next partition as present.
void OrBitsAt(uint8_t* bitmap, int64_t bitmap_bytes, const uint8_t* source, int64_t source_bytes,
              int64_t offset) noexcept {
  const int64_t first = offset >> 3;
  const int shift = static_cast<int>(offset & 7);
  for (int64_t k = 0; k < source_bytes; ++k) {
    const uint32_t s = source[k];
    if (first + k < bitmap_bytes) bitmap[first + k] = static_cast<uint8_t>(bitmap[first + k] | (s << shift));
    // The spill of the last source byte can fall past the bitmap's end: 3 rows at offset 10 need
    // 13 bits, or 2 bytes, so byte 2 must not be touched.
    if (shift != 0 && first + k + 1 < bitmap_bytes) {
      bitmap[first + k + 1] = static_cast<uint8_t>(bitmap[first + k + 1] | (s >> (8 - shift)));
    }
  }
}

}  // namespace TypedApi

}  // namespace tabulo::native
