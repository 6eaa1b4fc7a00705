#include "native/typed/column_builder.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "core/io/date_serial.h"
#include "core/io/errors.h"
#include "core/io/value_text.h"
#include "core/parallel/parallel_for.h"
#include "core/reader/cell_value.h"

namespace tabulo::native {

namespace {

// 1970-01-01 as days and as ticks since 0001-01-01.
constexpr int64_t kUnixEpochDays = 719162;
constexpr int64_t kUnixEpochTicks = 621355968000000000;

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
  days = ticks / kTicksPerDay;
  return true;
}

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

// The cell of `row` in column c: by position for dense rows, else by search.
CellView CellAt(const Row& row, int32_t c) {
  const std::span<const CellDesc> cells = row.Cells;
  if (c >= 0 && static_cast<size_t>(c) < cells.size() && cells[static_cast<size_t>(c)].Column == c) {
    return CellView(row, cells[static_cast<size_t>(c)]);
  }
  auto it = std::lower_bound(cells.begin(), cells.end(), c,
                             [](const CellDesc& d, int32_t col) { return d.Column < col; });
  if (it != cells.end() && it->Column == c) return CellView(row, *it);
  return CellView(static_cast<CellKind>(CellKind::kEmpty), {}, 0);
}

template <typename T>
void* ConcatBuffers(std::span<ColumnBuilder* const> builders,
                    GrowableNativeBuffer<T>& (*select)(ColumnBuilder&), int64_t& total_bytes) {
  if (builders.size() == 1 && select(*builders[0]).Length() > 0) {
    GrowableNativeBuffer<T>& b = select(*builders[0]);
    total_bytes = TypedApi::CheckedMul(b.Length(), sizeof(T));
    return b.Release();
  }
  int32_t total = 0;
  for (ColumnBuilder* builder : builders) {
    total = TypedApi::CheckedAdd(total, TypedApi::CheckedMul(select(*builder).Length(), sizeof(T)));
  }
  auto* out = static_cast<uint8_t*>(TypedApi::Alloc(total));
  size_t at = 0;
  for (ColumnBuilder* builder : builders) {
    GrowableNativeBuffer<T>& b = select(*builder);
    if (b.Length() == 0) continue;
    const size_t n = static_cast<size_t>(b.Length()) * sizeof(T);
    std::memcpy(out + at, b.Data(), n);
    at += n;
  }
  total_bytes = total;
  return out;
}

GrowableNativeBuffer<uint8_t>& SelectBytes(ColumnBuilder& b) { return b.bytes; }
GrowableNativeBuffer<uint8_t>& SelectBools(ColumnBuilder& b) { return b.bools; }
GrowableNativeBuffer<double>& SelectDoubles(ColumnBuilder& b) { return b.doubles; }
GrowableNativeBuffer<int32_t>& SelectDates(ColumnBuilder& b) { return b.dates; }
GrowableNativeBuffer<int64_t>& SelectInt64s(ColumnBuilder& b) { return b.int64s; }

void* ConcatOffsets(std::span<ColumnBuilder* const> builders) {
  if (builders.size() == 1) return builders[0]->offsets.Release();
  int64_t rows = 0;
  int64_t data = 0;
  for (ColumnBuilder* b : builders) {
    rows += b->RowCount();
    data += b->bytes.Length();
  }
  const int32_t entries = TypedApi::CheckedAdd(rows, 1);
  (void)TypedApi::CheckedAdd(data, 0);
  auto* out = static_cast<int32_t*>(TypedApi::Alloc(TypedApi::CheckedMul(entries, 4)));
  out[0] = 0;
  int32_t at = 1;
  int32_t base = 0;
  for (ColumnBuilder* b : builders) {
    const int32_t* src = b->offsets.Data();
    const int32_t n = b->RowCount();
    for (int32_t k = 1; k <= n; ++k) out[at++] = base + src[k];
    base += src[n];
  }
  return out;
}

}  // namespace

ColumnBuilder::ColumnBuilder(int32_t type, bool nullable) : type_(type), nullable_(nullable) {
  if (type_ == static_cast<int32_t>(ExcelColumnType::kStringColumn)) offsets.Push(0);
}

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

template <typename V, typename Buffer>
bool ColumnBuilder::Put(Buffer& buffer, bool ok, V value) {
  if (!ok) {
    if (!nullable_) return false;
    value = V{};
  }
  buffer.Push(value);
  AppendValidity(ok);
  return true;
}

void ColumnBuilder::AppendString(const CellView& cell) {
  if (!cell.Text.empty()) {
    bytes.Append(cell.Text);
  } else if (cell.HasNumber) {
    int32_t written = 0;
    if (cell.TryFormatUtf8(number_text_, written)) {
      bytes.Append(std::span<const uint8_t>(number_text_.data(), static_cast<size_t>(written)));
    }
  }
  offsets.Push(bytes.Length());
  AppendValidity(true);
}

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
      return Put(int64s, ok, ok ? ticks / 10 : 0);
    }
    case ExcelColumnType::kTimestampColumn: {
      int64_t ticks = 0;
      const bool ok = cell.TryGetDateTime(date1904, ticks) || CellValue::TryGetDateTime(cell, ticks);
      return Put(int64s, ok, ok ? (ticks - kUnixEpochTicks) / 10 : 0);
    }
  }
  throw InternalError("column type " + DecimalText(type_) + " reached a column builder.");
}

NativeColumn ColumnBuilder::ToNativeColumn(std::span<ColumnBuilder* const> builders) {
  NativeColumn column{};
  column.type = builders[0]->type_;
  bool any_bitmap = false;
  for (ColumnBuilder* b : builders) {
    column.length += b->rows_;
    any_bitmap = any_bitmap || b->bitmap_started_;
  }
  try {
    if (any_bitmap) {
      const int64_t bytes = (column.length + 7) / 8;
      (void)TypedApi::CheckedAdd(bytes, 0);
      column.validity = static_cast<uint8_t*>(TypedApi::Alloc(std::max<int64_t>(bytes, 1)));
      std::memset(column.validity, 0, static_cast<size_t>(std::max<int64_t>(bytes, 1)));
      int64_t p = 0;
      for (ColumnBuilder* b : builders) {
        if (b->bitmap_started_) {
          TypedApi::OrBitsAt(column.validity, bytes, b->validity.Data(), b->validity.Length(), p);
        } else {
          TypedApi::SetBits(column.validity, p, b->rows_);
        }
        p += b->rows_;
      }
    }
    int64_t total = 0;
    switch (static_cast<ExcelColumnType>(column.type)) {
      case ExcelColumnType::kStringColumn:
        column.values = ConcatOffsets(builders);
        column.data = static_cast<uint8_t*>(ConcatBuffers<uint8_t>(builders, &SelectBytes, total));
        column.data_len = total;
        break;
      case ExcelColumnType::kFloat64Column:
        column.values = ConcatBuffers<double>(builders, &SelectDoubles, total);
        break;
      case ExcelColumnType::kBoolColumn:
        column.values = ConcatBuffers<uint8_t>(builders, &SelectBools, total);
        break;
      case ExcelColumnType::kDateColumn:
        column.values = ConcatBuffers<int32_t>(builders, &SelectDates, total);
        break;
      default:
        column.values = ConcatBuffers<int64_t>(builders, &SelectInt64s, total);
        break;
    }
  } catch (...) {
    TypedApi::Free(column.values);
    TypedApi::Free(column.validity);
    TypedApi::Free(column.data);
    throw;
  }
  return column;
}

PartitionTable::PartitionTable(const std::vector<NativeColumnSpec>& specs) {
  arrays_.emplace_back();
  std::vector<ColumnBuilder>& current = arrays_.back();
  current.reserve(specs.size());
  for (const NativeColumnSpec& spec : specs) current.emplace_back(spec.Type, spec.Nullable);
}

PartitionTable PartitionTable::Merge(PartitionTable a, PartitionTable b) {
  if (a.failed_spec_ >= 0) return a;
  if (b.failed_spec_ >= 0) return b;
  for (std::vector<ColumnBuilder>& array : b.arrays_) a.arrays_.push_back(std::move(array));
  return a;
}

namespace TypedApi {

int32_t AppendRow(std::vector<ColumnBuilder>& builders, const Row& row,
                  std::span<const int32_t> columns, bool date1904) {
  for (size_t i = 0; i < builders.size(); ++i) {
    if (!builders[i].Append(CellAt(row, columns[i]), date1904)) return static_cast<int32_t>(i);
  }
  return -1;
}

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

tb_table BuildTable(std::span<std::vector<ColumnBuilder>> arrays, int32_t degree) {
  tb_table table{};
  const size_t n = arrays.front().size();
  int64_t rows = 0;
  for (std::vector<ColumnBuilder>& array : arrays) rows += array.empty() ? 0 : array[0].RowCount();
  const int32_t bytes = CheckedMul(static_cast<int64_t>(n), sizeof(NativeColumn));
  auto* columns = static_cast<NativeColumn*>(Alloc(bytes));
  std::memset(static_cast<void*>(columns), 0, static_cast<size_t>(bytes));
  table.column_count = static_cast<int32_t>(n);
  table.row_count = rows;
  table.columns = columns;

  std::vector<std::exception_ptr> failures;
  try {
    failures.resize(n);
    const auto build = [&](int64_t j) {
      try {
        std::vector<ColumnBuilder*> column(arrays.size());
        for (size_t p = 0; p < arrays.size(); ++p) column[p] = &arrays[p][static_cast<size_t>(j)];
        columns[j] = ColumnBuilder::ToNativeColumn(column);
      } catch (...) {
        failures[static_cast<size_t>(j)] = std::current_exception();
      }
    };
    if (degree <= 1 || n <= 1) {
      for (size_t j = 0; j < n; ++j) build(static_cast<int64_t>(j));
    } else {
      ParallelFor(static_cast<int64_t>(n), degree, build);
    }
  } catch (...) {
    FreeTable(table);
    throw;
  }
  for (std::exception_ptr& failure : failures) {
    if (failure) {
      FreeTable(table);
      std::rethrow_exception(failure);
    }
  }
  return table;
}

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
  table = tb_table{};
}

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

void OrBitsAt(uint8_t* bitmap, int64_t bitmap_bytes, const uint8_t* source, int64_t source_bytes,
              int64_t offset) noexcept {
  const int64_t first = offset >> 3;
  const int shift = static_cast<int>(offset & 7);
  for (int64_t k = 0; k < source_bytes; ++k) {
    const uint32_t s = source[k];
    if (first + k < bitmap_bytes) bitmap[first + k] = static_cast<uint8_t>(bitmap[first + k] | (s << shift));
    if (shift != 0 && first + k + 1 < bitmap_bytes) {
      bitmap[first + k + 1] = static_cast<uint8_t>(bitmap[first + k + 1] | (s >> (8 - shift)));
    }
  }
}

}  // namespace TypedApi

}  // namespace tabulo::native
