// Typed columns built row by row: one ColumnBuilder per column and
// partition converts each cell to the column's type straight into native
// buffers; a PartitionTable holds the builders of one run of rows; the table
// build concatenates the partitions of every column into one tb_table whose
// blocks the caller owns.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/reader/row_model.h"
#include "native/column_spec.h"
#include "native/typed/native_buffer.h"
#include "tabulo/tabulo.h"

namespace tabulo::native {

class ColumnBuilder {
 public:
  ColumnBuilder(int32_t type, bool nullable);
  ColumnBuilder(ColumnBuilder&&) noexcept = default;
  ColumnBuilder& operator=(ColumnBuilder&&) noexcept = default;

  // Converts and appends one cell; false when it does not convert and the
  // column is not nullable (then nothing was appended).
  [[nodiscard]] bool Append(const CellView& cell, bool date1904);
  void AppendValidity(bool present);

  // Borrows room for `rows` values (and `text_bytes` string bytes) from
  // `room`, which the partition owns, and moves `room` past what it took.
  // Only before the first row.
  void BorrowRoom(uint8_t*& room, int64_t rows, int64_t text_bytes);
  // The bytes BorrowRoom takes for that many rows and bytes.
  static int64_t RoomBytes(int32_t type, int64_t rows, int64_t text_bytes) noexcept;

  // Writes straight into slices of blocks the caller owns and keeps alive:
  // `rows` values at `values`, or for a string column the offset after each
  // row at `values` (rebased by `base`) and `text_bytes` bytes at `data`.
  // Only on a fresh builder; a builder that outgrows its slice copies into
  // its own blocks, which Borrowed() then tells.
  void BorrowSlice(void* values, int64_t rows, uint8_t* data, int64_t text_bytes, int32_t base);
  bool Borrowed() const noexcept;

  // The fixed-width values (a string column: the offset after each row),
  // their count and each one's width.
  struct ValueRun {
    const void* data;
    int64_t count;
    size_t width;
  };
  ValueRun Values() const noexcept;
  static size_t ValueWidth(int32_t type) noexcept;

  int32_t Type() const noexcept { return type_; }
  int32_t RowCount() const noexcept { return rows_; }
  bool HasBitmap() const noexcept { return bitmap_started_; }

  // The column over the builders of one column in partition order (at least
  // one). Blocks of a single builder are handed over; on failure nothing of
  // the column stays allocated.
  static NativeColumn ToNativeColumn(std::span<ColumnBuilder* const> builders);

  GrowableNativeBuffer<uint8_t> validity;
  GrowableNativeBuffer<int64_t> int64s;  // int64, time and timestamp values
  GrowableNativeBuffer<int32_t> dates;
  GrowableNativeBuffer<double> doubles;
  GrowableNativeBuffer<uint8_t> bools;
  GrowableNativeBuffer<int32_t> offsets;
  GrowableNativeBuffer<uint8_t> bytes;

 private:
  void AppendString(const CellView& cell);
  template <typename V, typename Buffer>
  bool Put(Buffer& buffer, bool ok, V value);

  std::array<uint8_t, 32> number_text_{};
  int32_t type_;
  int32_t rows_ = 0;
  int32_t offset_base_ = 0;
  bool nullable_;
  bool bitmap_started_ = false;
};

// What one partition expects to hold, so that its columns are reserved
// once, in one huge-page friendly block, instead of growing row by row.
struct PartitionEstimate {
  int64_t rows = 0;                 // 0: reserve nothing
  std::vector<int64_t> text_bytes;  // for each column spec: string bytes (string columns)
};

// The rows of one partition, possibly already merged with later ones.
class PartitionTable {
 public:
  explicit PartitionTable(const std::vector<NativeColumnSpec>& specs,
                          const PartitionEstimate& estimate = {});
  PartitionTable(PartitionTable&&) noexcept = default;
  PartitionTable& operator=(PartitionTable&&) noexcept = default;

  std::vector<ColumnBuilder>& Current() { return arrays_.back(); }
  std::vector<std::vector<ColumnBuilder>>& Arrays() { return arrays_; }
  int32_t FailedSpec() const noexcept { return failed_spec_; }
  void SetFailedSpec(int32_t index) noexcept { failed_spec_ = index; }

  // a covers the rows before b. The earliest failed partition survives;
  // otherwise b's builders follow a's.
  static PartitionTable Merge(PartitionTable a, PartitionTable b);

 private:
  // Declared first so that it outlives the builders that borrow from it.
  std::vector<std::unique_ptr<uint8_t, TypedApi::FreeDeleter>> rooms_;
  std::vector<std::vector<ColumnBuilder>> arrays_;
  int32_t failed_spec_ = -1;
};

// A conversion failure in a non-nullable column, thrown by the parallel
// roads' row action so that it counts as its range's failure, in row order
// with the range's read failures.
class ConversionFailure : public std::exception {
 public:
  explicit ConversionFailure(int32_t spec) : spec_(spec) {}
  const char* what() const noexcept override { return "a value failed to convert"; }
  int32_t Spec() const noexcept { return spec_; }

 private:
  int32_t spec_;
};

namespace TypedApi {

// Appends one row to every column; the index of the first spec whose value
// did not convert (its later specs get nothing), or -1.
int32_t AppendRow(std::vector<ColumnBuilder>& builders, const Row& row,
                  std::span<const int32_t> columns, bool date1904);

std::string ConversionErrorMessage(const std::vector<NativeColumnSpec>& specs, int32_t spec);

// One table over the builder arrays in document order; columns built up to
// `degree` at once. On failure nothing of the table stays allocated and the
// failure of the lowest failing column is raised.
tb_table BuildTable(std::span<std::vector<ColumnBuilder>> arrays, int32_t degree);

// A table of zero rows, one column per column spec.
tb_table BuildEmptyTable(const std::vector<NativeColumnSpec>& specs);

void FreeTable(tb_table& table) noexcept;

// Bits [from, from + count) of `bitmap` set to 1.
void SetBits(uint8_t* bitmap, int64_t from, int64_t count) noexcept;
// Fills `column.validity` (allocated for `column.length` rows) from the
// builders of its consecutive pieces, piece p starting at row_at[p]; a
// piece without a bitmap has every row present. Pieces share bytes at their
// edges, so one column's bitmap is filled by one task.
void FillValidity(std::span<ColumnBuilder* const> builders, std::span<const int64_t> row_at,
                  NativeColumn& column) noexcept;
// The bits of `source` (bits past `source_bits` zero) ORed into `bitmap` at
// bit `offset`; `bitmap_bytes` bounds the writes.
void OrBitsAt(uint8_t* bitmap, int64_t bitmap_bytes, const uint8_t* source, int64_t source_bytes,
              int64_t offset) noexcept;

}  // namespace TypedApi

}  // namespace tabulo::native
