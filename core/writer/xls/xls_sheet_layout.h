// The worksheet substream around a sheet's collected cell records: BOF,
// Index, the settings records, DefColWidth, ColInfo, Dimensions, then per
// block of 32 rows the Row records, the block's cells and a DBCell, then
// Window2 and EOF. The substream is a list of segments, each a slice of the
// layout's own buffer or of the sheet's cell buffer, so the cells go to the
// output straight from where they were collected.
//
// Offsets are formed in 64 bits; the stream offsets the records carry
// (Index ibXF and rgibRw) are 32-bit fields, filled by Relocate once the
// sheet's place in the Workbook stream is known.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/io/stream.h"
#include "core/writer/biff_buffer.h"

namespace tabulo {

struct XlsRowExtent {
  int32_t CellOffset = 0;  // the row's first cell record in the cell buffer
  int32_t FirstColumn = 0;
  int32_t ColumnEnd = 0;  // last column + 1
};

// What a layout reads of its sheet; the spans must outlive the layout.
struct XlsSheetContent {
  std::span<const uint8_t> Cells;
  std::span<const XlsRowExtent> Extents;
  std::span<const uint8_t> ColInfo;
  int32_t MaxRow = -1;
  int32_t MaxColumn = -1;
};

class XlsSheetLayout {
 public:
  static constexpr int32_t kRowsPerBlock = 32;
  static constexpr int32_t kRowRecordSize = 20;

  struct Segment {
    bool Cells = false;
    int32_t Start = 0;
    int32_t Length = 0;
    friend bool operator==(const Segment&, const Segment&) = default;
    // "Segment { Cells = True, Start = 0, Length = 14 }"
    std::string ToString() const;
  };

  XlsSheetLayout(const XlsSheetContent& content, bool selected);
  XlsSheetLayout(XlsSheetLayout&&) noexcept = default;
  XlsSheetLayout& operator=(XlsSheetLayout&&) noexcept = default;

  // Stores base + each relative offset in its field. Every field must fit in
  // 32 bits (the caller caps the stream first): ArithmeticOverflowError.
  void Relocate(int64_t base);
  void WriteTo(Stream& output) const;

  int64_t TotalSize() const noexcept { return total_; }
  const std::vector<Segment>& Segments() const noexcept { return segments_; }
  std::span<const uint8_t> OwnBytes() const noexcept { return own_.WrittenSpan(); }
  void Dispose() noexcept { own_.Dispose(); }

 private:
  struct Patch {
    int32_t position;
    int64_t relative;
  };
  BiffBuffer own_;
  std::span<const uint8_t> cells_;
  std::vector<Segment> segments_;
  std::vector<Patch> patches_;
  int64_t total_ = 0;
};

// A 64-bit size or offset narrowed to a signed 32-bit field, or
// ArithmeticOverflowError.
int32_t CheckedInt32(int64_t value);

}  // namespace tabulo
