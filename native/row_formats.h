// The row formats handed to C callers: the row blob, the row view buffer and
// the cell-text rule they share. Every size is formed in 64 bits and checked
// against the largest array length before anything is written: shared-string
// text lies outside a row's cell-byte budget, so a row of many cells pointing
// at one huge string could otherwise wrap a 32-bit sum and overrun the heap.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/reader/row_model.h"
#include "tabulo/tabulo.h"

namespace tabulo::native {

// Room a number without text needs once formatted.
constexpr int32_t kNumberTextRoom = 32;

// The text of a cell: its own bytes, or (a number without text) its value
// formatted into `scratch`.
std::span<const uint8_t> CellText(const Row& row, const CellDesc& cell,
                                  std::span<uint8_t, kNumberTextRoom> scratch);

// Throws the "ArrayMaxLength" limit failure when size passes it.
void CheckArraySize(int64_t size);

struct RowBlob {
  // Encodes the row into `buffer` (replaced by one of exactly the estimate
  // when too small) and returns the blob's length.
  static int32_t Encode(const Row& row, std::vector<uint8_t>& buffer);
};

// Views of one row in memory the cursor owns (C allocator), reused per row.
class RowViewBuffer {
 public:
  RowViewBuffer() = default;
  RowViewBuffer(const RowViewBuffer&) = delete;
  RowViewBuffer& operator=(const RowViewBuffer&) = delete;
  ~RowViewBuffer();

  // Fills the views; returns the count (cells() valid until the next fill).
  int32_t FillFromRow(const Row& row);
  int32_t FillFromBlob(std::span<const uint8_t> blob);
  tb_cell_view* Cells() const noexcept { return cells_; }
  int32_t CellCapacity() const noexcept { return cell_capacity_; }
  int64_t TextCapacity() const noexcept { return text_capacity_; }

 private:
  void EnsureText(int64_t needed);
  // The fill for rows whose first-buffer texts lie in order with a byte
  // between each; false (nothing written) for any other row.
  bool TryFillInOrder(const Row& row);
  // Grows the text area for cells [first, end) after `used` bytes; returns
  // the new fill limit.
  int64_t GrowForRest(const Row& row, size_t first, int64_t used);
  void EnsureCell(int32_t index);
  tb_cell_view* cells_ = nullptr;
  int32_t cell_capacity_ = 0;
  char* text_ = nullptr;
  int64_t text_capacity_ = 0;
};

}  // namespace tabulo::native
