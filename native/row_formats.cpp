#include "native/row_formats.h"

#include <cstring>
#include <new>

#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/io/limits.h"

namespace tabulo::native {

using namespace row_text;

void CheckArraySize(int64_t size) {
  if (size > ReaderLimits::kArrayMaxLength) {
    throw ExcelLimitExceededException("ArrayMaxLength", ReaderLimits::kArrayMaxLength, size);
  }
}

std::span<const uint8_t> CellText(const Row& row, const CellDesc& cell,
                                  std::span<uint8_t, kNumberTextRoom> scratch) {
  if (!cell.HasNumber || cell.TextLength != 0) {
    if (cell.TextLength <= 0) return {};
    return TextIn(SourceOf(row, cell), cell);
  }
  return scratch.first(static_cast<size_t>(FormatNumberInto(cell.Number, reinterpret_cast<char*>(scratch.data()))));
}

int32_t RowBlob::Encode(const Row& row, std::vector<uint8_t>& buffer) {
  int64_t estimate = 4;
  for (const CellDesc& c : row.Cells) estimate += RoomFor(c) + 12;
  CheckArraySize(estimate);
  if (static_cast<int64_t>(buffer.size()) < estimate) {
    std::vector<uint8_t> fresh(static_cast<size_t>(estimate));
    buffer.swap(fresh);
  }
  uint8_t* out = buffer.data();
  int64_t p = 4;
  uint8_t scratch[kNumberTextRoom];
  for (const CellDesc& c : row.Cells) {
    std::span<const uint8_t> text = CellText(row, c, scratch);
    if (!text.empty()) std::memcpy(out + p + 12, text.data(), text.size());
    StoreLe<int32_t>(out + p, c.Column);
    StoreLe<int32_t>(out + p + 4, c.Kind);
    StoreLe<int32_t>(out + p + 8, static_cast<int32_t>(text.size()));
    p += 12 + static_cast<int64_t>(text.size());
  }
  StoreLe<int32_t>(out, static_cast<int32_t>(row.Cells.size()));
  return static_cast<int32_t>(p);
}

RowViewBuffer::~RowViewBuffer() {
  std::free(cells_);
  std::free(text_);
}

void RowViewBuffer::EnsureText(int64_t needed) {
  if (needed <= text_capacity_) return;
  CheckArraySize(needed);
  int64_t size = std::max<int64_t>({needed, 2 * text_capacity_, 4096});
  size = std::min<int64_t>(size, ReaderLimits::kArrayMaxLength);
  void* p = std::realloc(text_, static_cast<size_t>(size));
  if (p == nullptr) throw std::bad_alloc();
  text_ = static_cast<char*>(p);
  text_capacity_ = size;
}

void RowViewBuffer::EnsureCell(int32_t index) {
  if (index < cell_capacity_) return;
  int64_t size = std::max<int64_t>(int64_t{2} * cell_capacity_, 64);
  void* p = std::realloc(cells_, static_cast<size_t>(size) * sizeof(tb_cell_view));
  if (p == nullptr) throw std::bad_alloc();
  cells_ = static_cast<tb_cell_view*>(p);
  cell_capacity_ = static_cast<int32_t>(size);
}

int64_t RowViewBuffer::GrowForRest(const Row& row, size_t first, int64_t used) {
  // The room of the whole rest of the row is checked, and the text area
  // grown, at once: growing cell by cell would let a hostile row push the
  // area to the limit before failing.
  int64_t room = used;
  for (size_t i = first; i < row.Cells.size(); ++i) room += RoomFor(row.Cells[i]) + 1;
  CheckArraySize(room);
  // The views written so far point into the old area, each at its own
  // offset (the XLSB sink leaves a number a fixed step, not its length):
  // they move by the area's move, taken as integers since the old area is
  // gone once it has moved.
  const uintptr_t old = reinterpret_cast<uintptr_t>(text_);
  EnsureText(room + kShortCopy);
  const uintptr_t now = reinterpret_cast<uintptr_t>(text_);
  if (now != old) {
    for (size_t k = 0; k < first; ++k) {
      cells_[k].text = text_ + (reinterpret_cast<uintptr_t>(cells_[k].text) - old);
    }
  }
  return text_capacity_ - kShortCopy;
}

bool RowViewBuffer::TryFillInOrder(const Row& row) {
  // Parsers of delimited text leave a row's texts in the first buffer in
  // order, each followed by at least one separator byte. Then the stretch
  // from the first to the last is copied once and each text ended in place
  // (its NUL lands on a separator, never on another cell's text), instead
  // of a copy per cell; any other cell is written after the stretch. The
  // order is checked as the views are written: on the first cell out of
  // order, or when the area lacks room, the row is left to the general fill,
  // which writes every view again.
  const size_t count = row.Cells.size();
  const CellDesc* const cells = row.Cells.data();
  auto in_first = [](const CellDesc& c) { return c.TextLength > 0 && c.TextSource == 0; };
  size_t lo = 0;
  while (lo < count && !in_first(cells[lo])) ++lo;
  if (lo == count) return false;
  size_t hi = count - 1;
  while (!in_first(cells[hi])) --hi;
  // One such text gains nothing from the stretch (binary formats' rows,
  // whose only first-buffer texts are a boolean's or an error's).
  if (hi == lo) return false;
  const int64_t first = cells[lo].TextOffset;
  const int64_t end = static_cast<int64_t>(cells[hi].TextOffset) + cells[hi].TextLength;
  if (first < 0 || end <= first || end > static_cast<int64_t>(row.Text0.size())) return false;
  // Texts that follow one another without a gap (as in rows whose text is
  // accumulated cell after cell) are seen at the second cell, before the
  // stretch is copied.
  if (lo + 1 < count && in_first(cells[lo + 1]) && cells[lo + 1].TextOffset <= first + cells[lo].TextLength) {
    return false;
  }
  const int64_t stretch = end - first + 1;
  if (stretch + kShortCopy > text_capacity_) {
    CheckArraySize(stretch);
    EnsureText(stretch + kShortCopy);
  }
  const int64_t limit = text_capacity_ - kShortCopy;
  char* const base = text_;
  tb_cell_view* const views = cells_;
  std::memcpy(base, row.Text0.data() + first, static_cast<size_t>(end - first));
  int64_t pos = stretch;
  int64_t last = first - 1;  // where the previous text's NUL went
  for (size_t i = 0; i < count; ++i) {
    const CellDesc& c = cells[i];
    // Read before any byte is stored: a char store may alias the cell as
    // far as the compiler knows.
    const int32_t column = c.Column;
    const int32_t kind = c.Kind;
    int32_t length = c.TextLength;
    char* dest;
    if (length > 0 && c.TextSource == 0) {
      const int64_t offset = c.TextOffset;
      if (offset <= last || offset + length > end) return false;
      last = offset + length;
      dest = base + (offset - first);
      dest[length] = '\0';
    } else {
      if (pos + RoomFor(c) + 1 > limit) return false;
      dest = base + pos;
      length = WriteCellText(row, c, dest);
      pos += length + 1;
    }
    views[i] = tb_cell_view{column, kind, length, 0, dest};
  }
  return true;
}

int32_t RowViewBuffer::FillFromRow(const Row& row) {
  const size_t count = row.Cells.size();
  EnsureCells(count);
  // Only delimited text, whose rows come without a shared-string cache, can
  // leave its texts in order with gaps between them; a workbook's rows
  // accumulate theirs back to back, and the in-order fill would decline
  // them after a walk over the cells.
  if (row.SharedStrings == nullptr && TryFillInOrder(row)) return static_cast<int32_t>(count);
  FillRange(row, 0, 0);
  return static_cast<int32_t>(count);
}

void RowViewBuffer::FillRange(const Row& row, size_t first, int64_t used) {
  const size_t count = row.Cells.size();
  const CellDesc* const cells = row.Cells.data();
  // Text is written straight into the area, so the views can point into it
  // at once. The area is reused from row to row and nearly always has room
  // already, so room is tested per cell and only a miss walks the rest of
  // the row (the slack after `limit` lets a short text be copied as one
  // fixed-size block that may run past its own end). Members are read into
  // locals: every text byte stored may alias them as far as the compiler
  // knows.
  int64_t limit = text_capacity_ - kShortCopy;
  char* base = text_;
  tb_cell_view* const views = cells_;
  int64_t pos = used;
  for (size_t i = first; i < count; ++i) {
    const CellDesc& c = cells[i];
    if (pos + RoomFor(c) + 1 > limit) [[unlikely]] {
      limit = GrowForRest(row, i, pos);
      base = text_;
    }
    char* const dest = base + pos;
    int32_t length;
    if (c.TextLength == 0 && c.HasNumber) {
      // WriteCellText's number branch, with the text inlined here.
      length = DoubleText::FormatIntoInlined(c.Number, reinterpret_cast<uint8_t*>(dest));
      dest[length] = '\0';
    } else {
      length = WriteCellText(row, c, dest);
    }
    views[i] = tb_cell_view{c.Column, c.Kind, length, 0, dest};
    pos += length + 1;
  }
}

int32_t RowViewBuffer::FillFromBlob(std::span<const uint8_t> blob) {
  const int32_t count = LoadLe32(blob, 0);
  size_t p = 4;
  int64_t pos = 0;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t column = static_cast<int32_t>(LoadLe32(blob, p));
    const int32_t kind = static_cast<int32_t>(LoadLe32(blob, p + 4));
    const int32_t len = static_cast<int32_t>(LoadLe32(blob, p + 8));
    p += 12;
    EnsureText(pos + len + 1);
    if (len > 0) std::memcpy(text_ + pos, blob.data() + p, static_cast<size_t>(len));
    text_[pos + len] = '\0';
    p += static_cast<size_t>(len);
    EnsureCell(i);
    cells_[i] = tb_cell_view{column, kind, len, 0, reinterpret_cast<const char*>(static_cast<uintptr_t>(pos))};
    pos += len + 1;
  }
  for (int32_t k = 0; k < count; ++k) {
    cells_[k].text = text_ + reinterpret_cast<uintptr_t>(cells_[k].text);
  }
  return count;
}

}  // namespace tabulo::native
