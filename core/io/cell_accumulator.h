// Collects one row's cell records and text bytes in pooled arrays under the
// cell-byte limit. One accumulator lives per row enumerator; Clear() starts
// the next row and keeps the arrays, so a warm reader builds rows without
// allocating. Growth doubles and goes through ReaderLimits::GrowSize, which
// compares the byte size (text: 1 byte per element, records: 32) with the
// limit; the initial 4096 text bytes and 32 records are never checked.
//
// Sizes that may pass INT32_MAX (text length + token length) are formed in
// 64 bits before they reach GrowSize: with the limit switched off a 32-bit sum
// would wrap and the copy after it would run past the array.
#pragma once

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/io/array_pool.h"
#include "core/io/cell_desc.h"
#include "core/io/limits.h"

namespace tabulo {

class CellAccumulator {
 public:
  static constexpr int32_t kInitialTextBytes = 4096;
  static constexpr int32_t kInitialCells = 32;
  static constexpr int32_t kCellRecordBytes = 32;

  // cell_byte_limit <= 0 switches the limit off. Readers pass their
  // MaxCellBytes option and the name "MaxCellBytes".
  CellAccumulator(int32_t cell_byte_limit, std::string_view limit_name);
  // A moved-from accumulator is empty (as after Reset) and still usable.
  CellAccumulator(CellAccumulator&& other) noexcept { *this = std::move(other); }
  CellAccumulator& operator=(CellAccumulator&& other) noexcept;
  CellAccumulator(const CellAccumulator&) = delete;
  CellAccumulator& operator=(const CellAccumulator&) = delete;

  // Starts a new row; the arrays stay.
  void Clear() noexcept {
    cell_count_ = 0;
    text_length_ = 0;
    last_column_ = -1;
    in_order_ = true;
  }

  // Appends a record for `column` and returns it for the caller to fill (all
  // nine fields). The reference is valid until the next AddCell.
  CellDesc& AddCell(int32_t column) {
    if (!ExcelLimits::IsValidColumn(column)) [[unlikely]] {
      ExcelLimits::ThrowColumns(column);
    }
    if (cell_count_ == cell_capacity_) [[unlikely]] GrowCells();
    if (column < last_column_) in_order_ = false;
    last_column_ = column;
    return cells_[static_cast<size_t>(cell_count_++)];
  }

  // Appends `n` (>= 1) records for the columns first, first + 1, ... in one
  // step and returns the first for the caller to fill (all nine fields of
  // each); nullptr, with nothing appended, when a column leaves the sheet or
  // the array lacks room: the caller then adds them by AddCell, which grows
  // or fails as it does for any cell. Lets a record of many cells skip the
  // per-cell tests.
  CellDesc* TryAddCellRun(int32_t first, int32_t n) noexcept {
    if (cell_capacity_ - cell_count_ < n || !ExcelLimits::IsValidColumn(first) ||
        !ExcelLimits::IsValidColumn(first + n - 1)) {
      return nullptr;
    }
    if (first < last_column_) in_order_ = false;
    last_column_ = first + n - 1;
    CellDesc* const run = cells_.data() + cell_count_;
    cell_count_ += n;
    return run;
  }

  // Room for `n` more text bytes at TextLength(); write them, then
  // CommitText(n). The pointer is valid until the next growth.
  uint8_t* ReserveText(int64_t n) {
    int64_t needed = static_cast<int64_t>(text_length_) + n;
    if (needed > text_capacity_) [[unlikely]] GrowText(needed);
    return text_.data() + text_length_;
  }
  // n must not exceed what ReserveText made room for.
  void CommitText(int32_t n) noexcept { text_length_ += n; }

  void AppendByte(uint8_t value) {
    if (text_length_ == text_capacity_) [[unlikely]] GrowText(static_cast<int64_t>(text_length_) + 1);
    text_[static_cast<size_t>(text_length_++)] = value;
  }
  void AppendText(std::span<const uint8_t> bytes) {
    uint8_t* dest = ReserveText(static_cast<int64_t>(bytes.size()));
    if (!bytes.empty()) std::memcpy(dest, bytes.data(), bytes.size());
    text_length_ += static_cast<int32_t>(bytes.size());
  }

  // Grows the text array to hold at least `needed` bytes (keeping the used
  // part). On failure the array is unchanged.
  void GrowText(int64_t needed);
  // Appends ExcelErrors::Text(code); returns its length.
  int32_t AppendErrorText(uint8_t code);

  // Text "1"/"0", kind Bool, text source 0. The text is appended before the
  // column is checked, as the row is abandoned on that failure anyway.
  // Inline: booleans fill whole columns, and the call cost more than the
  // stores.
  void AddBoolCell(int32_t column, int32_t style, bool value) {
    const int32_t offset = text_length_;
    AppendByte(value ? '1' : '0');
    CellDesc& cell = AddCell(column);
    cell.Number = 0;
    cell.Column = column;
    cell.TextOffset = offset;
    cell.TextLength = 1;
    cell.Style = style;
    cell.SharedStringIndex = -1;
    cell.Kind = static_cast<uint8_t>(CellKind::kBool);
    cell.TextSource = 0;
    cell.HasNumber = false;
  }
  // The error's display text, kind Error, text source 0.
  void AddErrorCell(int32_t column, int32_t style, uint8_t code);

  // Grows the record array for one more record.
  void GrowCells();
  // Sizes the record array for n records, capped at limit / 32 when the limit
  // is on. Never fails on the limit (the cap keeps it within).
  void EnsureCellCapacity(int32_t n);

  // Stable sort of the records by column (equal columns keep their arrival
  // order); a no-op when every cell arrived in order. Texts do not move.
  void SortByColumn();

  // Returns both arrays (and the sort scratch) to the pools; the accumulator
  // stays usable and grows again from empty.
  void Reset() noexcept;

  std::span<const CellDesc> Cells() const noexcept {
    return {cells_.data(), static_cast<size_t>(cell_count_)};
  }
  std::span<CellDesc> MutableCells() noexcept {
    return {cells_.data(), static_cast<size_t>(cell_count_)};
  }
  int32_t CellCount() const noexcept { return cell_count_; }
  int32_t CellCapacity() const noexcept { return cell_capacity_; }
  // The text bytes in use, [0, TextLength()).
  std::span<const uint8_t> Text() const noexcept {
    return {text_.data(), static_cast<size_t>(text_length_)};
  }
  int32_t TextLength() const noexcept { return text_length_; }
  int32_t TextCapacity() const noexcept { return text_capacity_; }
  int32_t LastColumn() const noexcept { return last_column_; }
  bool InOrder() const noexcept { return in_order_; }
  int32_t CellByteLimit() const noexcept { return limit_; }
  const std::string& LimitName() const noexcept { return limit_name_; }

 private:
  // Pooled arrays may be longer than asked for; lengths come from the array,
  // capped at the largest length GrowSize ever grants.
  template <typename T>
  static int32_t UsableLength(const PooledArray<T>& a) noexcept {
    return a.size() > static_cast<size_t>(ReaderLimits::kArrayMaxLength)
               ? static_cast<int32_t>(ReaderLimits::kArrayMaxLength)
               : static_cast<int32_t>(a.size());
  }

  std::string limit_name_;
  PooledBytes text_;
  PooledArray<CellDesc> cells_;
  PooledArray<CellDesc> sort_scratch_;
  int32_t limit_ = 0;
  int32_t text_capacity_ = 0;
  int32_t cell_capacity_ = 0;
  int32_t last_column_ = -1;
  int32_t cell_count_ = 0;
  int32_t text_length_ = 0;
  bool in_order_ = true;
};

}  // namespace tabulo
