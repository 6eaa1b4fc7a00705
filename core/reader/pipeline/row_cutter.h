// Row cutters: where the last whole row of a buffer of sheet-part bytes
// ends, so that a chunk handed to a parser holds only whole rows.
//
// A cutter serves one producer and may keep state between calls (the
// producer tells it how many bytes it removed from the front).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tabulo {

class RowCutter {
 public:
  virtual ~RowCutter() = default;
  // `bytes` are the producer's buffered bytes from index 0. A cut c > 0
  // means bytes [0, c) hold only whole rows and a row starts at c; -1 means
  // no usable row start yet. `ended` set: the sheet data ends inside `bytes`
  // and the cut lies just after its end marker.
  virtual int64_t FindCut(std::span<const uint8_t> bytes, bool& ended) = 0;
  // The producer removed `count` bytes from the front of its buffer.
  virtual void Consumed(int64_t /*count*/) {}
};

// SpreadsheetML: cuts before the last row start tag of the buffer, and
// after the sheet data's end tag when it follows that row.
class XlsxRowCutter final : public RowCutter {
 public:
  // `prefix` is the worksheet's namespace prefix with its colon, or empty.
  explicit XlsxRowCutter(std::span<const uint8_t> prefix);

  int64_t FindCut(std::span<const uint8_t> bytes, bool& ended) override;
  // Index of the last row start tag followed by a tag-name end, never 0;
  // -1 for none.
  int64_t LastRowStart(std::span<const uint8_t> bytes) const;

  const std::vector<uint8_t>& RowToken() const noexcept { return row_token_; }
  const std::vector<uint8_t>& EndToken() const noexcept { return end_token_; }

 private:
  std::vector<uint8_t> row_token_;  // "<row" or "<x:row"
  std::vector<uint8_t> end_token_;  // "</sheetData" or "</x:sheetData", no ">"
};

// BIFF12: walks records and cuts before the last BrtRowHdr of the buffer,
// or just after BrtEndSheetData. The walk resumes where it stopped, so each
// record header is read once however often the buffer grows or is cut.
class XlsbRowCutter final : public RowCutter {
 public:
  int64_t FindCut(std::span<const uint8_t> bytes, bool& ended) override;
  void Consumed(int64_t count) override;

  // Buffer index of the first record not yet walked completely.
  int64_t ResumeOffset() const noexcept { return resume_; }
  // Buffer index of the last BrtRowHdr walked since the last cut, or -1.
  int64_t LastRowStart() const noexcept { return last_row_; }

 private:
  int64_t resume_ = 0;
  int64_t last_row_ = -1;
};

}  // namespace tabulo
