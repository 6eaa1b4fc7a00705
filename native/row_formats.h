// The row formats handed to C callers: the row blob, the row view buffer and
// the cell-text rule they share. Every size is formed in 64 bits and checked
// against the largest array length before anything is written: shared-string
// text lies outside a row's cell-byte budget, so a row of many cells pointing
// at one huge string could otherwise wrap a 32-bit sum and overrun the heap.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "core/io/double_text.h"
#include "core/io/errors.h"
#include "core/reader/row_model.h"
#include "tabulo/tabulo.h"

namespace tabulo::native {

// Room a number without text needs once formatted.
constexpr int32_t kNumberTextRoom = 32;

// The cell-text rule of the views, inline for the fill loops.
namespace row_text {

// Texts up to this length are copied as one block of exactly this size.
constexpr int64_t kShortCopy = 32;

// Bytes a cell's text may take (its NUL aside). A negative length writes no
// text, and must not shrink the sum either.
inline int64_t RoomFor(const CellDesc& c) {
  return c.TextLength > 0 ? c.TextLength : c.TextLength == 0 ? kNumberTextRoom : 0;
}

[[noreturn, gnu::noinline, gnu::cold]] inline void ThrowTextOutsideRow() {
  throw InternalError("A cell's text lies outside its row's buffers.");
}

// A text cell's source that does not exist or a negative offset is our own
// fault, never the input's.
inline void CheckTextPlace(const CellDesc& c) {
  if (c.TextSource > 2 || c.TextOffset < 0) ThrowTextOutsideRow();
}

// The one of a row's three text buffers that the cell's TextSource names.
inline std::span<const uint8_t> SourceNamed(const CellDesc& c, std::span<const uint8_t> text0,
                                            std::span<const uint8_t> text1,
                                            std::span<const uint8_t> text2) {
  return c.TextSource == 1 ? text1 : c.TextSource == 2 ? text2 : text0;
}

// The buffer a text cell's bytes lie in.
inline std::span<const uint8_t> SourceOf(const Row& row, const CellDesc& c) {
  CheckTextPlace(c);
  return SourceNamed(c, row.Text0, row.Text1, row.Text2);
}

// The cell's text within its buffer (offset checked by SourceOf).
inline std::span<const uint8_t> TextIn(std::span<const uint8_t> source, const CellDesc& c) {
  const uint64_t offset = static_cast<uint32_t>(c.TextOffset);
  if (offset + static_cast<uint32_t>(c.TextLength) > source.size()) ThrowTextOutsideRow();
  return source.subspan(static_cast<size_t>(offset), static_cast<size_t>(c.TextLength));
}

static_assert(kNumberTextRoom >= DoubleText::kMaxDoubleTextBytes);

inline int32_t FormatNumberInto(double value, char* dest) noexcept {
  return DoubleText::FormatInto(value, reinterpret_cast<uint8_t*>(dest));
}

// Writes one cell's text and its NUL at `dest` (room for it is the caller's,
// kShortCopy bytes past it included) and returns the text's length.
// `source` is the buffer the cell's TextSource names.
inline int32_t WriteCellTextFrom(std::span<const uint8_t> source, const CellDesc& c, char* dest) {
  int32_t length = c.TextLength;
  if (length > 0) {
    CheckTextPlace(c);
    const uint64_t offset = static_cast<uint32_t>(c.TextOffset);
    if (length <= kShortCopy && offset + kShortCopy <= source.size()) {
      // Most cells are short: one fixed block when the source has the
      // bytes to spare, which the compiler turns into a few vector moves
      // instead of a call.
      std::memcpy(dest, source.data() + offset, kShortCopy);
    } else {
      const std::span<const uint8_t> text = TextIn(source, c);
      std::memcpy(dest, text.data(), text.size());
    }
  } else if (length == 0 && c.HasNumber) {
    length = FormatNumberInto(c.Number, dest);
  } else {
    length = 0;
  }
  dest[length] = '\0';
  return length;
}

inline int32_t WriteCellText(const Row& row, const CellDesc& c, char* dest) {
  return WriteCellTextFrom(SourceNamed(c, row.Text0, row.Text1, row.Text2), c, dest);
}

}  // namespace row_text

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
  friend class RowViewSink;
  // The views of cells [first, end) of the row, written after `used` bytes
  // of text (the views before `first` written already).
  void FillRange(const Row& row, size_t first, int64_t used);
  void EnsureText(int64_t needed);
  // The fill for rows whose first-buffer texts lie in order with a byte
  // between each; false (nothing written) for any other row.
  bool TryFillInOrder(const Row& row);
  // Grows the text area for cells [first, end) after `used` bytes; returns
  // the new fill limit.
  int64_t GrowForRest(const Row& row, size_t first, int64_t used);
  void EnsureCell(int32_t index);
  // Room for the views of `count` cells.
  void EnsureCells(size_t count) {
    while (static_cast<size_t>(cell_capacity_) < count) EnsureCell(cell_capacity_);
  }
  tb_cell_view* cells_ = nullptr;
  int32_t cell_capacity_ = 0;
  char* text_ = nullptr;
  int64_t text_capacity_ = 0;
};

// Row views written cell by cell as a reader hands the cells over
// (XlsbRowEnumerator::AdvanceInto), with no records kept and no second walk:
// the same views FillFromRow makes of the row. A cell that finds the text
// area short is kept as its record instead, with every later one, and End
// fills those through FillFromRow's own road, which sizes the area for the
// whole rest of the row at once (so a hostile row fails before the area
// grows toward the limit).
class RowViewSink {
 public:
  // `row` gives the text sources that stay fixed for the reader (its
  // shared strings); the row's own text comes with each cell.
  RowViewSink(RowViewBuffer& views, const Row& row) noexcept
      : views_(views),
        base_(views.text_),
        cells_(views.cells_),
        limit_(views.text_capacity_ - row_text::kShortCopy),
        cell_capacity_(views.cell_capacity_),
        text1_(row.Text1),
        text2_(row.Text2) {
    Rebudget();
  }

  [[gnu::always_inline]] void Put(CellDesc& slot, const CellDesc& c, std::span<const uint8_t> text0) {
    // The source is chosen here, where each reader's call site knows it,
    // rather than stored for every cell.
    const std::span<const uint8_t> source = row_text::SourceNamed(c, text0, text1_, text2_);
    if (count_ < fast_end_ && c.TextLength <= row_text::kShortCopy) [[likely]] {
      char* const dest = base_ + pos_;
      const int32_t length = row_text::WriteCellTextFrom(source, c, dest);
      // A number's text takes a whole short cell's room, whatever its
      // length (known at each call site, so the choice costs nothing).
      Commit(c, dest, length, c.TextLength == 0 && c.HasNumber ? kShortCell : length + 1);
      return;
    }
    PutChecked(slot, c, source);
  }

  // An RK number (`c` without its value): its text from the RK itself,
  // the same text Put writes for the decoded value.
  [[gnu::always_inline]] void PutRk(CellDesc& slot, CellDesc c, uint32_t raw) {
    if (count_ < fast_end_) [[likely]] {
      char* const dest = base_ + pos_;
      const int32_t length = DoubleText::FormatRkInto(raw, reinterpret_cast<uint8_t*>(dest));
      dest[length] = '\0';
      Commit(c, dest, length, kShortCell);
      return;
    }
    c.Number = RkNumber::Decode(raw);
    PutChecked(slot, c, {});
  }

  // The row (its Cells the record slots, one per cell handed over).
  void End(const Row& row) {
    if (kept_from_ < 0) return;
    views_.EnsureCells(static_cast<size_t>(count_));
    views_.FillRange(row, static_cast<size_t>(kept_from_), pos_);
  }

  int32_t Count() const noexcept { return count_; }

 private:
  // Bytes a cell of at most kShortCopy text bytes takes, its NUL included.
  static constexpr int64_t kShortCell = row_text::kShortCopy + 1;

  // Every cell below fast_end_ has its view's room and, if its text is
  // short, its text's room: each short cell takes at most kShortCell bytes,
  // so the area left covers that many of them. One comparison per cell
  // then stands for the three a cell would otherwise need (kept, views
  // full, text full). Set to zero once a cell is kept, which sends every
  // later cell the checked way; recomputed only while none is.
  void Rebudget() noexcept {
    const int64_t cells = std::max<int64_t>(0, (limit_ - pos_) / kShortCell);
    fast_end_ = static_cast<int32_t>(std::min<int64_t>(cell_capacity_, count_ + cells));
  }

  // A cell outside the budget: a longer text, the views to grow, or the
  // text area short, when the cell is kept as its record with every later
  // one. `source` is unused for a number.
  [[gnu::always_inline]] void PutChecked(CellDesc& slot, const CellDesc& c, std::span<const uint8_t> source) {
    if (kept_from_ < 0) {
      if (count_ == cell_capacity_) GrowCells();
      if (pos_ + row_text::RoomFor(c) + 1 <= limit_) {
        char* const dest = base_ + pos_;
        const int32_t length = row_text::WriteCellTextFrom(source, c, dest);
        Commit(c, dest, length, length + 1);
        Rebudget();
        return;
      }
      kept_from_ = count_;
      fast_end_ = 0;
    }
    StoreCellRecord(slot, c);
    ++count_;
  }

  // The view of a cell whose text and NUL were written at `dest`, the next
  // cell's text `advance` bytes on (at least length + 1). A number moves on
  // by a fixed step, so that the later cells' places do not wait on the
  // number formatting's chain of tests and digit counts.
  [[gnu::always_inline]] void Commit(const CellDesc& c, char* dest, int32_t length, int64_t advance) {
    cells_[count_] = tb_cell_view{c.Column, c.Kind, length, 0, dest};
    pos_ += advance;
    ++count_;
  }

  void GrowCells() {
    views_.EnsureCell(count_);
    cells_ = views_.cells_;
    cell_capacity_ = views_.cell_capacity_;
  }

  RowViewBuffer& views_;
  char* base_;
  tb_cell_view* cells_;
  int64_t limit_;
  int64_t pos_ = 0;
  int32_t cell_capacity_;
  int32_t count_ = 0;
  int32_t fast_end_ = 0;
  int32_t kept_from_ = -1;  // the first cell kept as its record
  std::span<const uint8_t> text1_;  // the reader's fixed text sources
  std::span<const uint8_t> text2_;
};

}  // namespace tabulo::native
