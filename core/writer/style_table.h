// The numbered cell styles of one workbook. Ids are positions: 0 is the
// default style (General), 1 the built-in date style ("mm-dd-yy", written
// as the built-in format 14). Registered styles follow in order of first
// registration. The table writes nothing itself; at the end of the workbook
// the writer asks it for the custom number-format ids (164 upwards, in order
// of first use) and the font ids (one per bold/italic pair in use).
//
// Number formats go into styles parts as attribute text escaped only for
// the XML entities, so a control character (or U+FFFE/U+FFFF) would make
// the part ill-formed: such formats are refused when registered.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/writer/writer_interfaces.h"

namespace tabulo {

class StyleTable {
 public:
  static constexpr int32_t kDefaultStyle = 0;
  static constexpr int32_t kDateStyleId = 1;
  static constexpr int32_t kMaxNumberFormatUnits = 255;
  static constexpr int32_t kMaxNumberFormats = 200;
  static constexpr int32_t kFirstCustomFormatId = 164;
  static constexpr int32_t kDateFormatId = 14;

  static const CellStyle& DateStyle();

  StyleTable();

  // The id of an equal style added before, else the next id. A number
  // format over 255 UTF-16 units, or holding a unit below U+0020 or U+FFFE
  // or U+FFFF, is ArgumentError for "style"; a 201st distinct format is
  // ExcelLimitExceededException "NumberFormats". A failure changes nothing.
  int32_t Add(const CellStyle& style);

  const std::vector<CellStyle>& Styles() const noexcept { return styles_; }
  int32_t Count() const noexcept { return static_cast<int32_t>(styles_.size()); }
  // A negative id, or one this table never registered, is
  // ArgumentOutOfRangeError for "styleId": the sheets' row and column
  // styles name registered styles only.
  void CheckStyleId(int32_t style_id) const;

  // Format string -> custom id, for the formats of styles 2 upwards.
  std::unordered_map<std::string, int32_t> BuildNumberFormatIds() const;
  // (bold, italic) -> font id; (false, false) is 0.
  std::map<std::pair<bool, bool>, int32_t> BuildFontIds() const;

  // The column-setup guard of a sheet writer: state 0 (no row yet) passes,
  // 1 (rows started) is InvalidOperationError, 2 (ended) is
  // ObjectDisposedError for `sheet_type`.
  static void EnsureColumnSetupAllowed(int32_t state, std::string_view sheet_type);

 private:
  std::unordered_map<CellStyle, int32_t, CellStyleHash> ids_;
  std::vector<CellStyle> styles_;
  std::unordered_set<std::string> formats_;
};

}  // namespace tabulo
