/*
 * Builds the worksheet substream without copying the collected cells. The constructor writes the
 * surrounding records into own_ and lists in segments_ how slices of own_ and of the cell buffer
 * follow each other. From the first block of cells on, a position in own_ is no longer the offset
 * in the substream, so patches_ pairs the two. Relocate has to run before WriteTo, or the Index
 * offsets go out as zeros.
 */
#include "core/writer/xls/xls_sheet_layout.h"

#include <algorithm>

#include "core/io/errors.h"
#include "core/writer/xls/biff8_records.h"

namespace tabulo {

int32_t CheckedInt32(int64_t value) {
  if (value < INT32_MIN || value > INT32_MAX) throw ArithmeticOverflowError();
  return static_cast<int32_t>(value);
}

std::string XlsSheetLayout::Segment::ToString() const {
  return std::string("Segment { Cells = ") + (Cells ? "True" : "False") + ", Start = " + std::to_string(Start) +
         ", Length = " + std::to_string(Length) + " }";
}

XlsSheetLayout::XlsSheetLayout(const XlsSheetContent& content, bool selected)
    : own_(1024), cells_(content.Cells) {
  const int64_t n = static_cast<int64_t>(content.Extents.size());
  // Rounded up: 40 rows give (40 + 31) / 32 = 2 blocks, of 32 and 8 rows; no rows give none.
  const int64_t blocks = (n + kRowsPerBlock - 1) / kRowsPerBlock;
  Biff8Records::WriteBof(own_, Biff8Records::kWorksheetSubstream);
  const int32_t index = Biff8Records::BeginRecord(own_, Biff8Records::kIndex);
  own_.WriteInt32(0);
  own_.WriteInt32(0);
  own_.WriteInt32(CheckedInt32(n));
  const int32_t ibxf = own_.Length();
  own_.WriteInt32(0);
  const int32_t rgib = own_.Length();
  // One slot per block, for the place of its DBCell. A full sheet of 65,536 rows needs 2,048
  // slots, so the record body is 16 + 8,192 = 8,208 bytes, still within the 8,224-byte limit.
  for (int64_t i = 0; i < blocks; ++i) own_.WriteInt32(0);
  own_.PatchRecordLength(index);
  Biff8Records::WriteSheetSettings(own_);
  patches_.push_back({ibxf, own_.Length()});
  Biff8Records::WriteU16Record(own_, Biff8Records::kDefColWidth, 8);
  own_.Append(content.ColInfo);
  Biff8Records::WriteDimensions(own_, content.MaxRow + 1, content.MaxColumn + 1);
  segments_.push_back({false, 0, own_.Length()});
  // The substream offset of the next block; unlike own_.Length() it also counts cell bytes.
  int64_t u = own_.Length();

  const auto& ext = content.Extents;
  for (int64_t i = 0; i < blocks; ++i) {
    const int64_t j = i * kRowsPerBlock;
    const int64_t end = std::min(j + kRowsPerBlock, n);
    const int32_t v = static_cast<int32_t>(end - j);
    const int32_t p = own_.Length();
    for (int64_t k = j; k < end; ++k) {
      const XlsRowExtent& e = ext[static_cast<size_t>(k)];
      Biff8Records::WriteRow(own_, static_cast<int32_t>(k), e.FirstColumn, e.ColumnEnd);
    }
    segments_.push_back({false, p, kRowRecordSize * v});
    const int64_t cell_start = ext[static_cast<size_t>(j)].CellOffset;
    const int64_t cell_end =
        end < n ? ext[static_cast<size_t>(end)].CellOffset : static_cast<int64_t>(content.Cells.size());
    const int64_t cell_bytes = cell_end - cell_start;
    segments_.push_back({true, static_cast<int32_t>(cell_start), CheckedInt32(cell_bytes)});
    // Bytes from the block's first Row record to its DBCell: the DBCell stores it as the way back,
    // and u + w is the DBCell's own offset for the Index.
    const int64_t w = int64_t{kRowRecordSize} * v + cell_bytes;
    patches_.push_back({rgib + static_cast<int32_t>(4 * i), u + w});
    const int32_t q = own_.Length();
    const int32_t db = Biff8Records::BeginRecord(own_, Biff8Records::kDbCell);
    own_.WriteInt32(CheckedInt32(w));
    // Distance from the end of the first Row record to the block's first cell: 20 * 31 = 620 in a
    // full block, 0 for a single row.
    own_.WriteUInt16(static_cast<uint16_t>(kRowRecordSize * (v - 1)));
    for (int64_t k = j + 1; k < end; ++k) {
      const int64_t len = static_cast<int64_t>(ext[static_cast<size_t>(k)].CellOffset) -
                          ext[static_cast<size_t>(k - 1)].CellOffset;
      own_.WriteUInt16(len > 0xFFFF ? 0xFFFF : static_cast<uint16_t>(len));
    }
    own_.PatchRecordLength(db);
    segments_.push_back({false, q, own_.Length() - q});
    u += w + (own_.Length() - q);
  }
  const int32_t t = own_.Length();
  Biff8Records::WriteWindow2(own_, selected);
  Biff8Records::WriteEof(own_);
  segments_.push_back({false, t, own_.Length() - t});
  total_ = u + (own_.Length() - t);
}

void XlsSheetLayout::Relocate(int64_t base) {
  // Stores rather than adds, so a second call with another base simply replaces the first result.
  for (const Patch& p : patches_) {
    const int64_t at = base + p.relative;
    if (at < 0 || at > int64_t{UINT32_MAX}) throw ArithmeticOverflowError();
    biff8::Put32(own_.Data() + p.position, static_cast<uint32_t>(at));
  }
}

void XlsSheetLayout::WriteTo(Stream& output) const {
  for (const Segment& s : segments_) {
    const std::span<const uint8_t> from = s.Cells ? cells_ : own_.WrittenSpan();
    if (s.Start < 0 || s.Length < 0 || static_cast<size_t>(s.Start) + static_cast<size_t>(s.Length) > from.size()) {
      throw InternalError("An XLS sheet segment lies outside its buffer.");
    }
    if (s.Length > 0) output.Write(from.subspan(static_cast<size_t>(s.Start), static_cast<size_t>(s.Length)));
  }
}

}  // namespace tabulo
