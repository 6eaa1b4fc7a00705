#include "core/io/cell_accumulator.h"

#include <algorithm>
#include <utility>

namespace tabulo {

namespace {

// Rows of the XLS reader are sorted after every row; short ones (the common
// case) stay with insertion sort, whose cost is tiny for a few records.
constexpr int32_t kInsertionSortMax = 32;

void InsertionSortByColumn(CellDesc* cells, int64_t count) {
  for (int64_t i = 1; i < count; ++i) {
    CellDesc moving = cells[i];
    int64_t j = i;
    // Strictly greater: equal columns keep their arrival order.
    while (j > 0 && cells[j - 1].Column > moving.Column) {
      cells[j] = cells[j - 1];
      --j;
    }
    cells[j] = moving;
  }
}

// Bottom-up merge sort over runs that insertion sort has ordered. Stable
// (the left run wins ties) and O(n log n), so a hostile row of thousands of
// out-of-order cells costs no more than a sorted one of the same size by more
// than a log factor. Gives exactly the insertion sort's order.
void MergeSortByColumn(CellDesc* cells, CellDesc* scratch, int64_t count) {
  for (int64_t lo = 0; lo < count; lo += kInsertionSortMax) {
    InsertionSortByColumn(cells + lo, std::min<int64_t>(kInsertionSortMax, count - lo));
  }
  CellDesc* src = cells;
  CellDesc* dst = scratch;
  for (int64_t width = kInsertionSortMax; width < count; width *= 2) {
    for (int64_t lo = 0; lo < count; lo += 2 * width) {
      int64_t mid = std::min(lo + width, count);
      int64_t hi = std::min(lo + 2 * width, count);
      int64_t i = lo, j = mid, k = lo;
      while (i < mid && j < hi) dst[k++] = src[j].Column < src[i].Column ? src[j++] : src[i++];
      while (i < mid) dst[k++] = src[i++];
      while (j < hi) dst[k++] = src[j++];
    }
    std::swap(src, dst);
  }
  if (src != cells) std::memcpy(cells, src, static_cast<size_t>(count) * sizeof(CellDesc));
}

}  // namespace

CellAccumulator::CellAccumulator(int32_t cell_byte_limit, std::string_view limit_name)
    : limit_name_(limit_name),
      text_(kInitialTextBytes),
      cells_(kInitialCells),
      limit_(cell_byte_limit) {
  text_capacity_ = UsableLength(text_);
  cell_capacity_ = UsableLength(cells_);
}

CellAccumulator& CellAccumulator::operator=(CellAccumulator&& other) noexcept {
  if (this != &other) {
    limit_name_ = std::move(other.limit_name_);
    text_ = std::move(other.text_);
    cells_ = std::move(other.cells_);
    sort_scratch_ = std::move(other.sort_scratch_);
    limit_ = other.limit_;
    text_capacity_ = std::exchange(other.text_capacity_, 0);
    cell_capacity_ = std::exchange(other.cell_capacity_, 0);
    last_column_ = std::exchange(other.last_column_, -1);
    cell_count_ = std::exchange(other.cell_count_, 0);
    text_length_ = std::exchange(other.text_length_, 0);
    in_order_ = std::exchange(other.in_order_, true);
  }
  return *this;
}

void CellAccumulator::GrowText(int64_t needed) {
  int32_t length = ReaderLimits::GrowSize(limit_, limit_name_, text_capacity_, needed, 1);
  text_.Grow(static_cast<size_t>(length), static_cast<size_t>(text_length_));
  text_capacity_ = UsableLength(text_);
}

int32_t CellAccumulator::AppendErrorText(uint8_t code) {
  std::string_view text = ExcelErrors::Text(code);
  AppendText({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
  return static_cast<int32_t>(text.size());
}

void CellAccumulator::AddErrorCell(int32_t column, int32_t style, uint8_t code) {
  int32_t offset = text_length_;
  int32_t length = AppendErrorText(code);
  CellDesc& cell = AddCell(column);
  cell.Number = 0;
  cell.Column = column;
  cell.TextOffset = offset;
  cell.TextLength = length;
  cell.Style = style;
  cell.SharedStringIndex = -1;
  cell.Kind = static_cast<uint8_t>(CellKind::kError);
  cell.TextSource = 0;
  cell.HasNumber = false;
}

void CellAccumulator::GrowCells() {
  int32_t length = ReaderLimits::GrowSize(limit_, limit_name_, cell_capacity_,
                                          static_cast<int64_t>(cell_count_) + 1, kCellRecordBytes);
  cells_.Grow(static_cast<size_t>(length), static_cast<size_t>(cell_count_));
  cell_capacity_ = UsableLength(cells_);
}

void CellAccumulator::EnsureCellCapacity(int32_t n) {
  int32_t target = n;
  if (limit_ > 0) target = std::min(target, limit_ >> 5);
  if (cell_capacity_ >= target) return;
  cells_.Grow(static_cast<size_t>(target), static_cast<size_t>(cell_count_));
  cell_capacity_ = UsableLength(cells_);
}

void CellAccumulator::SortByColumn() {
  if (in_order_) return;
  if (cell_count_ <= kInsertionSortMax) {
    InsertionSortByColumn(cells_.data(), cell_count_);
  } else {
    // The scratch array is kept across rows (like the others) and bounded by
    // the record array, which the limit already bounds.
    if (sort_scratch_.size() < static_cast<size_t>(cell_count_)) {
      sort_scratch_ = PooledArray<CellDesc>(static_cast<size_t>(cell_count_));
    }
    MergeSortByColumn(cells_.data(), sort_scratch_.data(), cell_count_);
  }
  in_order_ = true;
}

void CellAccumulator::Reset() noexcept {
  text_.Return();
  cells_.Return();
  sort_scratch_.Return();
  text_capacity_ = 0;
  cell_capacity_ = 0;
  Clear();
}

}  // namespace tabulo
