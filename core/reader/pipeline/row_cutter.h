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

}  // namespace tabulo
