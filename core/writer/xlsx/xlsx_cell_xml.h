// One SpreadsheetML cell element at a time, appended to a sheet's buffer:
// "<c", s when the style is not 0, t when the cell has a type, then the
// value. Cells carry no r attribute; their position is their order.
//
// Text is UTF-8. Inline text that needs nothing (no escapable byte, well
// formed, no possible white space at either end) is copied as it is; other
// text is escaped run by run: the five entities, controls other than TAB and
// LF as _xHHHH_, U+FFFE/U+FFFF likewise, and an underscore that would read
// as the start of such an escape as _x005F_. The closing underscore of that
// pattern is scanned again, since it may open the next one ("_x0041_x0042_"
// must not decode to "_x0041B"), and so is a pattern whose seventh
// character becomes an escape ("_x0041" then a CR would read as "A").
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/io/double_text.h"
#include "core/writer/biff_buffer.h"

namespace tabulo {

class XlsxCellXml {
 public:
  static constexpr int32_t kMaxVerbatimBytes = 32767;
  // Room every number, boolean and shared-string cell reserves once.
  static constexpr int32_t kFixedCellRoom = 88;

  static void WriteEmptyCell(BiffBuffer& out, int32_t style);
  static void WriteSharedStringCell(BiffBuffer& out, int32_t index, int32_t style);
  static void WriteBoolCell(BiffBuffer& out, bool value, int32_t style);
  // NaN and infinities fail (CellValueErrors::ThrowNonFinite, "value")
  // before anything is written.
  static void WriteNumberCell(BiffBuffer& out, int32_t style, double value);
  // The integer's exact decimal text (never through a double).
  static void WriteIntegerCell(BiffBuffer& out, int32_t style, int64_t value);

  // Inline text from well-formed UTF-8 (escaped, xml:space when needed).
  static void WriteInlineString(BiffBuffer& out, std::span<const uint8_t> utf8, int32_t style);
  // Inline text copied unchanged; CanCopyUtf8Verbatim must have said true.
  static void WriteInlineStringUtf8(BiffBuffer& out, std::span<const uint8_t> utf8, int32_t style);
  // Any bytes: copied when they may be, else repaired (ill-formed subparts
  // as U+FFFD) and escaped.
  static void WriteInlineText(BiffBuffer& out, std::span<const uint8_t> bytes, int32_t style);

  // 1 to 32,767 bytes, no edge byte (0x80 and above, TAB, LF, CR, space)
  // first or last, no escapable byte, well formed.
  static bool CanCopyUtf8Verbatim(std::span<const uint8_t> utf8) noexcept;
  // The first or last character of well-formed UTF-8 is white space.
  static bool NeedsPreserveSpace(std::span<const uint8_t> utf8) noexcept;
  // Well-formed UTF-8 escaped for element text.
  static void WriteEscapedText(BiffBuffer& out, std::span<const uint8_t> utf8);

  // The start tag ("<c", s, t, ">"), then "<v>", and "</v></c>". `type` is
  // empty for none.
  static void WriteCellStart(BiffBuffer& out, int32_t style, std::string_view type);
  static void WriteCellStartWithValue(BiffBuffer& out, int32_t style, std::string_view type);
  static void WriteCellEnd(BiffBuffer& out);

  [[nodiscard]] static bool TryFormatDouble(double value, std::span<uint8_t> destination,
                                            int32_t& written) noexcept {
    return DoubleText::TryFormatDouble(value, destination, written);
  }
  [[nodiscard]] static bool TryFormatScaled(int64_t c, int32_t k, std::span<uint8_t> destination,
                                            int32_t& written) noexcept {
    return DoubleText::TryFormatScaled(c, k, destination, written);
  }
};

struct CellValueErrors {
  // ArgumentError for `param_name`: "Cannot write non-finite value 'NaN' to
  // a spreadsheet cell." ('Infinity', '-Infinity').
  [[noreturn]] static void ThrowNonFinite(std::string_view param_name, double value);
};

}  // namespace tabulo
