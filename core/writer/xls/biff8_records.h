// BIFF8 record emitters of the XLS writer. Every emitter appends one record
// (or one field group) at the buffer's end. Records whose size is known are
// stored with one reservation; the others get a placeholder length that the
// buffer patches (and refuses past 8,224 payload bytes).
//
// Text rule for every text the writer emits: when every character is in
// U+0000..U+007F or U+00A0..U+00FF the text is stored one byte per
// character (fHighByte 0), else as UTF-16LE (fHighByte 1). U+0080..U+009F
// never go 8-bit, so a reader decoding 8-bit text as Windows-1252 gets back
// exactly what was written.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/writer/biff_buffer.h"

namespace tabulo {

namespace biff8 {

inline void Put16(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) noexcept {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t Get16(const uint8_t* p) noexcept { return p[0] | (static_cast<uint32_t>(p[1]) << 8); }
inline uint32_t Get32(const uint8_t* p) noexcept {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace biff8

struct Biff8Records {
  static constexpr uint16_t kBof = 0x0809;
  static constexpr uint16_t kEof = 0x000A;
  static constexpr uint16_t kNumber = 0x0203;
  static constexpr uint16_t kRk = 0x027E;
  static constexpr uint16_t kMulRk = 0x00BD;
  static constexpr uint16_t kLabel = 0x0204;
  static constexpr uint16_t kLabelSst = 0x00FD;
  static constexpr uint16_t kBoolErr = 0x0205;
  static constexpr uint16_t kBlank = 0x0201;
  static constexpr uint16_t kRow = 0x0208;
  static constexpr uint16_t kDbCell = 0x00D7;
  static constexpr uint16_t kIndex = 0x020B;
  static constexpr uint16_t kDefColWidth = 0x0055;
  static constexpr uint16_t kColInfo = 0x007D;
  static constexpr uint16_t kDimensions = 0x0200;
  static constexpr uint16_t kWindow2 = 0x023E;
  static constexpr uint16_t kSst = 0x00FC;
  static constexpr uint16_t kContinue = 0x003C;
  static constexpr uint16_t kExtSst = 0x00FF;
  static constexpr uint16_t kBoundSheet8 = 0x0085;
  static constexpr uint16_t kFormat = 0x041E;
  static constexpr uint16_t kXf = 0x00E0;
  static constexpr uint16_t kGlobalsSubstream = 0x0005;
  static constexpr uint16_t kWorksheetSubstream = 0x0010;
  static constexpr int32_t kColumnWidth = 2158;
  static constexpr int32_t kWriteAccessPayload = 112;

  static bool IsCompressible(char16_t c) noexcept { return c < 0x80 || (c >= 0xA0 && c <= 0xFF); }
  // Index of the first character that cannot be stored 8-bit; -1 when none.
  static int32_t FirstIncompressible(std::u16string_view chars) noexcept;
  // The characters by the text rule at `out` (room for 2 bytes each); returns
  // the bytes stored. `high` is the fHighByte the caller chose.
  static int32_t EncodeChars(std::u16string_view chars, bool high, uint8_t* out) noexcept;

  // A record header with a placeholder length; returns the placeholder's
  // position for BiffBuffer::PatchRecordLength.
  static int32_t BeginRecord(BiffBuffer& out, uint16_t type);
  static void WriteU16Record(BiffBuffer& out, uint16_t type, uint16_t value);
  static void WriteEmptyRecord(BiffBuffer& out, uint16_t type);

  static void WriteBof(BiffBuffer& out, uint16_t substream_type);
  static void WriteEof(BiffBuffer& out) { WriteEmptyRecord(out, kEof); }
  static void WriteMms(BiffBuffer& out);
  static void WriteWriteAccess(BiffBuffer& out);
  static void WriteTabIds(BiffBuffer& out, int32_t sheet_count);
  static void WriteWindow1(BiffBuffer& out, int32_t active_sheet);
  static void WriteDate1904(BiffBuffer& out, bool date1904) { WriteU16Record(out, 0x0022, date1904 ? 1 : 0); }
  static void WriteFont(BiffBuffer& out);
  static void WriteFormat(BiffBuffer& out, int32_t format_id, std::u16string_view format);
  static void WriteStyleXf(BiffBuffer& out, int32_t format_id);
  static void WriteCellXf(BiffBuffer& out, int32_t format_id);
  static void WriteStyle(BiffBuffer& out);
  // Returns the position of lbPlyPos.
  static int32_t WriteBoundSheet(BiffBuffer& out, int32_t visibility, std::u16string_view name);
  static void WriteColInfo(BiffBuffer& out, int32_t column, int32_t width, int32_t xf);
  static void WriteDimensions(BiffBuffer& out, int32_t row_end, int32_t column_end);
  static void WriteWindow2(BiffBuffer& out, bool selected);
  // CalcMode .. WsBool, twelve records.
  static void WriteSheetSettings(BiffBuffer& out);
  static void WriteRow(BiffBuffer& out, int32_t row, int32_t first_column, int32_t column_end);

  // Cell records. A non-finite number is refused before anything is written.
  static int32_t WriteNumber(BiffBuffer& out, int32_t row, int32_t column, int32_t xf, double value);
  static int32_t BeginMulRk(BiffBuffer& out, int32_t row, int32_t first_column);
  static void AppendRk(BiffBuffer& out, int32_t xf, int32_t rk);
  static void FinishRkRun(BiffBuffer& out, int32_t start, int32_t first_column, int32_t count);
  // At most 255 characters.
  static int32_t WriteLabel(BiffBuffer& out, int32_t row, int32_t column, int32_t xf, std::u16string_view chars);
  static int32_t WriteLabelSst(BiffBuffer& out, int32_t row, int32_t column, int32_t xf, int32_t isst);
  static void WriteBoolErr(BiffBuffer& out, int32_t row, int32_t column, int32_t xf, bool value);
  static void WriteBlank(BiffBuffer& out, int32_t row, int32_t column, int32_t xf);

  // cch byte, flags byte, characters (at most 255).
  static void WriteShortUnicodeString(BiffBuffer& out, std::u16string_view chars);
  // cch u16, flags byte, characters.
  static void WriteUnicodeString(BiffBuffer& out, std::u16string_view chars);
};

}  // namespace tabulo
