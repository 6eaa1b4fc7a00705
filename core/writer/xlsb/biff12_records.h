// BIFF12 record framing for the XLSB parts: a record is its type (one byte
// below 128, else two bytes of seven bits, low group first with the high bit
// on the first), its payload size as a 7-bit varint, then the payload.
//
// Fixed-size records are framed in place: BeginRecord reserves header and
// payload at once and hands back the payload span, which the caller fills
// completely before the buffer next grows (the span points into the array).
// Builds without NDEBUG pre-fill that span with 0xCD, so a byte left
// unwritten shows in the byte-exact tests instead of passing as a zero.
//
// Records with strings or many fields are built in a scratch buffer first
// and copied behind their header (WriteRecord).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "core/writer/biff_buffer.h"

namespace tabulo {

struct Biff12Records {
  // Worksheet part.
  static constexpr uint32_t kRowHdr = 0;
  static constexpr uint32_t kCellRk = 2;
  static constexpr uint32_t kCellBool = 4;
  static constexpr uint32_t kCellReal = 5;
  static constexpr uint32_t kCellSt = 6;
  static constexpr uint32_t kCellIsst = 7;
  static constexpr uint32_t kColInfo = 60;
  static constexpr uint32_t kBeginSheet = 129;
  static constexpr uint32_t kEndSheet = 130;
  static constexpr uint32_t kBeginWsViews = 133;
  static constexpr uint32_t kEndWsViews = 134;
  static constexpr uint32_t kBeginWsView = 137;
  static constexpr uint32_t kEndWsView = 138;
  static constexpr uint32_t kBeginSheetData = 145;
  static constexpr uint32_t kEndSheetData = 146;
  static constexpr uint32_t kWsDim = 148;
  static constexpr uint32_t kPane = 151;
  static constexpr uint32_t kBeginColInfos = 390;
  static constexpr uint32_t kEndColInfos = 391;
  // Workbook part.
  static constexpr uint32_t kBeginBook = 131;
  static constexpr uint32_t kEndBook = 132;
  static constexpr uint32_t kBeginBundleShs = 143;
  static constexpr uint32_t kEndBundleShs = 144;
  static constexpr uint32_t kWbProp = 153;
  static constexpr uint32_t kBundleSh = 156;
  // Shared-string part.
  static constexpr uint32_t kSstItem = 19;
  static constexpr uint32_t kBeginSst = 159;
  static constexpr uint32_t kEndSst = 160;
  // Styles part.
  static constexpr uint32_t kFont = 43;
  static constexpr uint32_t kFmt = 44;
  static constexpr uint32_t kFill = 45;
  static constexpr uint32_t kBorder = 46;
  static constexpr uint32_t kXf = 47;
  static constexpr uint32_t kStyle = 48;
  static constexpr uint32_t kBeginStyleSheet = 278;
  static constexpr uint32_t kEndStyleSheet = 279;
  static constexpr uint32_t kBeginFills = 603;
  static constexpr uint32_t kEndFills = 604;
  static constexpr uint32_t kBeginFonts = 611;
  static constexpr uint32_t kEndFonts = 612;
  static constexpr uint32_t kBeginBorders = 613;
  static constexpr uint32_t kEndBorders = 614;
  static constexpr uint32_t kBeginFmts = 615;
  static constexpr uint32_t kEndFmts = 616;
  static constexpr uint32_t kBeginCellXfs = 617;
  static constexpr uint32_t kEndCellXfs = 618;
  static constexpr uint32_t kBeginStyles = 619;
  static constexpr uint32_t kEndStyles = 620;
  static constexpr uint32_t kBeginCellStyleXfs = 626;
  static constexpr uint32_t kEndCellStyleXfs = 627;

  static constexpr int32_t TypeLength(uint32_t type) noexcept { return type < 128 ? 1 : 2; }
  // 1, plus one per 7-bit group above the first.
  static constexpr int32_t SizeVarIntLength(uint32_t size) noexcept {
    int32_t n = 1;
    while (size >= 128) {
      size >>= 7;
      ++n;
    }
    return n;
  }

  static void WriteRecordType(BiffBuffer& out, uint32_t type);
  static void WriteRecordSize(BiffBuffer& out, uint32_t size);
  // Frames a record of `size` payload bytes and returns the payload, which
  // the caller fills entirely before anything else is written to `out`.
  [[nodiscard]] static std::span<uint8_t> BeginRecord(BiffBuffer& out, uint32_t type, int32_t size);
  // A record without payload: the type, then the size byte 0.
  static void WriteEmptyRecord(BiffBuffer& out, uint32_t type);
  // A record whose payload was built elsewhere.
  static void WriteRecord(BiffBuffer& out, uint32_t type, std::span<const uint8_t> payload);

  // XLWideString: the count of UTF-16 units, then the units as UTF-16LE.
  static void WriteWideString(BiffBuffer& out, std::u16string_view text);
  // The same for well-formed UTF-8 text.
  static void WriteWideStringUtf8(BiffBuffer& out, std::string_view utf8);
};

}  // namespace tabulo
