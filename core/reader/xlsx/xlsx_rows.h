// Streams the rows of one XLSX worksheet part as cell records.
//
// Approach: the part's raw UTF-8 is scanned in place through the buffered
// cursor; each <row> element's <c> elements become records without building
// any tree. Plain values and simple inline strings stay in the parse buffer
// (text source 2) and shared strings point into the workbook's store (text
// source 1); only decoded text is copied into the row's accumulator (text
// source 0). Everything outside rows is skipped tag by tag.
//
// Traps:
//  - A row's content must be in the window at once; when it is not, the
//    window refills until its unread bytes have doubled (growing only when it
//    is full, within MaxCellBytes) and the row is parsed again from its
//    start, so short reads cost a bounded number of rescans.
//  - The namespace prefix is the one of the sheetData element (the root,
//    found after any amount of prolog, may carry another namespace's, as a
//    macro sheet's does); a prefixed part is read with prefixed tokens only.
//  - Malformed markup never fails: a row cut by the end of the part is
//    delivered with its complete cells, and the sheet ends.
//  - The end of the sheet data is not the end of the part, and the entry's
//    size and CRC-32 are tested only at its last byte: the Advance that
//    meets the end tag reads the rest unparsed before it reports the end.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/io/string_cache.h"
#include "core/reader/row_enumerator_base.h"
#include "core/reader/xml_bytes.h"

namespace tabulo {

class XlsxWorkbook;
class TabuloOptions;

// What a worksheet's rows read from their workbook.
struct XlsxSheetData {
  ByteView shared_bytes;
  std::span<const int32_t> shared_offsets{kNoStrings, 1};
  const SharedStringCache* shared_cache = nullptr;
  std::span<const uint8_t> date_flags;
  bool date1904 = false;

  static constexpr int32_t kNoStrings[1] = {0};
};

class XlsxRowEnumerator final : public PooledStreamRowEnumerator {
 public:
  // Over a worksheet entry stream of the workbook (owned). `part_name` names
  // the part in failures; the workbook, which the enumerator holds, keeps it.
  XlsxRowEnumerator(std::shared_ptr<const XlsxWorkbook> workbook, StreamPtr stream,
                    int64_t part_size, ReaderLifetime::Reference reference,
                    std::string_view part_name);
  // Over any stream (tests, pipelines): the data must outlive the enumerator.
  XlsxRowEnumerator(const XlsxSheetData& data, StreamPtr stream, int32_t initial_window,
                    int32_t max_cell_bytes, bool intern_strings);
  // Over bytes in memory (chunks, tests). `prefix` set: the tokens for that
  // prefix are used and no detection runs.
  XlsxRowEnumerator(const XlsxSheetData& data, ByteView bytes, int32_t max_cell_bytes,
                    bool intern_strings, const ByteView* prefix = nullptr);
  ~XlsxRowEnumerator() override;

  const Row& Current() const override { return row_; }
  bool Advance() override;

  bool SheetDataEnded() const noexcept { return sheet_data_ended_; }
  bool InputEnded() const noexcept { return input_ended_; }
  // Offset in the decompressed part of the next unread byte.
  int64_t Consumed() const noexcept { return cursor_.Consumed(); }
  // Runs the prefix detection now if it has not run; the prefix ("x:") or
  // empty.
  ByteView DetectedPrefix();
  // Bytes the row scanner has examined, for tests of the rescan bound.
  int64_t ScannedBytes() const noexcept { return scanned_bytes_; }

  struct Tokens {
    std::vector<uint8_t> row_open, row_close, sheet_data_close, worksheet_close, cell_open,
        value_open, value_close, cell_close, text_open, text_close, phonetic_open,
        phonetic_close, prefix;
    int32_t lookahead = 12;
    bool prefixed = false;
    explicit Tokens(ByteView prefix);
  };

 private:
  static constexpr int64_t kIncomplete = -1;

  void Init(const XlsxSheetData& data, bool intern_strings);
  void RunPrefixDetection();
  // Replaces `prefix` (the root's) by the prefix of the sheet's sheetData.
  void FindSheetDataPrefix(std::vector<uint8_t>& prefix);
  bool FindNextTag();
  bool SkipBetweenRows();
  void PublishRow();
  // Parses cells from `pos` (window index) to `end`. Returns the position
  // after the row close tag, or kIncomplete. With cut = true there is no row
  // close test and a cut cell ends the parse (returning its start).
  int64_t ParseRowContent(int64_t pos, int64_t end, bool cut);
  int64_t ParseCell(int64_t pos, int64_t end);
  void GeneralContent(const uint8_t* buf, int64_t start, int64_t len, int32_t column,
                      int32_t style, uint8_t type);
  void AddSharedString(int32_t column, int32_t style, int64_t index, bool has_index);
  void AddNumberLike(int32_t column, int32_t style, uint8_t type, const uint8_t* buf,
                     int64_t start, int64_t len, bool in_place);
  void AddIsoDate(int32_t column, int32_t style, const uint8_t* value, int64_t len);
  bool IsDateStyle(int32_t style) const noexcept {
    return style >= 0 && static_cast<size_t>(style) < date_flags_.size() &&
           date_flags_[static_cast<size_t>(style)] != 0;
  }
  void Refill();

  std::shared_ptr<const XlsxWorkbook> workbook_;
  // The worksheet part's name; empty for an enumerator without workbook.
  std::string_view part_name_;
  ByteView shared_bytes_;
  std::span<const int32_t> shared_offsets_;
  const SharedStringCache* shared_cache_ = nullptr;
  std::span<const uint8_t> date_flags_;
  std::unique_ptr<Utf8StringCache> string_cache_;
  std::unique_ptr<Tokens> tokens_;
  Row row_;
  int32_t next_column_ = 0;
  int64_t scanned_bytes_ = 0;
  bool date1904_ = false;
  bool sheet_data_ended_ = false;
  bool input_ended_ = false;
  bool prefix_detected_ = false;
};

}  // namespace tabulo
