// BIFF12 records: how the record parts of an XLSB package (workbook,
// styles, shared strings, worksheets) are cut into records, and the field
// encodings several record readers share.
//
// A record is a type (1 or 2 bytes, 7 bits each), a size (1 to 4 bytes, 7
// bits each, least significant first) and that many body bytes. Everything
// here works on read-only views, never allocates (the shared-string parsers
// excepted) and never fails: an incomplete record or a string that does not
// fit is a result, and each caller decides what it means.
//
// Traps:
//  - The second type byte is taken whole, so a set high bit gives a type of
//    0x4000 or more that no reader handles and every reader skips.
//  - A size that would need a fifth byte is invalid, which a reader cannot
//    tell from a record that has not fully arrived; streamed readers read on
//    to the end of the part before they judge.
//  - Character counts are 32-bit and tested against the body in 64 bits, so
//    a count of 2^31 cannot wrap into a small byte length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/io/array_pool.h"
#include "core/io/biff_values.h"
#include "core/io/stream.h"
#include "core/reader/shared_string_store.h"

namespace tabulo {

class TabuloOptions;

struct XlsbRecordType {
  static constexpr uint32_t kRowHdr = 0;
  static constexpr uint32_t kCellBlank = 1;
  static constexpr uint32_t kCellRk = 2;
  static constexpr uint32_t kCellError = 3;
  static constexpr uint32_t kCellBool = 4;
  static constexpr uint32_t kCellReal = 5;
  static constexpr uint32_t kCellSt = 6;
  static constexpr uint32_t kCellIsst = 7;
  static constexpr uint32_t kFmlaString = 8;
  static constexpr uint32_t kFmlaNum = 9;
  static constexpr uint32_t kFmlaBool = 10;
  static constexpr uint32_t kFmlaError = 11;
  // Compact cells without a column field: each stands one column after the
  // cell record before it in the row. Writers use them for runs of cells.
  static constexpr uint32_t kShortBlank = 12;
  static constexpr uint32_t kShortRk = 13;
  static constexpr uint32_t kShortError = 14;
  static constexpr uint32_t kShortBool = 15;
  static constexpr uint32_t kShortReal = 16;
  static constexpr uint32_t kShortSt = 17;
  static constexpr uint32_t kShortIsst = 18;
  static constexpr uint32_t kSstItem = 19;
  // Future-record containers; in a styles part they hold the Excel 2010+
  // extensions, the differential formats of tables and slicers among them.
  static constexpr uint32_t kFrtBegin = 35;
  static constexpr uint32_t kFrtEnd = 36;
  static constexpr uint32_t kFmt = 44;
  static constexpr uint32_t kXf = 47;
  static constexpr uint32_t kCellRString = 62;
  static constexpr uint32_t kEndSheetData = 146;
  static constexpr uint32_t kWbProp = 153;
  static constexpr uint32_t kBundleSh = 156;
  static constexpr uint32_t kBeginSst = 159;
  static constexpr uint32_t kBeginList = 343;
  static constexpr uint32_t kBeginListCol = 347;
  static constexpr uint32_t kBeginDxfs = 505;
  static constexpr uint32_t kEndDxfs = 506;
  static constexpr uint32_t kTableStyleClient = 513;
  static constexpr uint32_t kBeginCellXfs = 617;
  static constexpr uint32_t kEndCellXfs = 618;
  static constexpr uint32_t kBeginDxf14s = 1172;
  static constexpr uint32_t kEndDxf14s = 1173;
  static constexpr uint32_t kBeginDxfs15 = 2103;
  static constexpr uint32_t kEndDxfs15 = 2104;
};

// One record cut from a view. `body` points into the view.
struct XlsbRecord {
  uint32_t type = 0;
  std::span<const uint8_t> body;
  size_t next = 0;  // the position just past the body
};

// A wide string read from a record body: `characters` holds `units`
// UTF-16LE code units (2 bytes each) inside the body; none for a null
// string (count 0xFFFFFFFF), which `is_null` tells apart from "".
struct XlsbWideString {
  std::span<const uint8_t> characters;
  size_t consumed = 0;  // 4 + 2 x units; 4 for a null string
  bool is_null = false;
  size_t Units() const noexcept { return characters.size() / 2; }
};

class XlsbRecords {
 public:
  // The largest size a 4-byte size field holds.
  static constexpr uint32_t kMaxRecordSize = 0x0FFFFFFF;
  static constexpr uint32_t kNullCount = 0xFFFFFFFF;

  // The record starting at `position`: true only when its type, its size and
  // its whole body lie inside the view.
  [[nodiscard]] static bool TryReadRecord(std::span<const uint8_t> view, size_t position,
                                          XlsbRecord& record) noexcept {
    // Almost every record has a one-byte type and a size below 128.
    const size_t n = view.size();
    if (position + 1 < n) {
      const uint8_t b0 = view[position];
      const uint8_t b1 = view[position + 1];
      if ((b0 | b1) < 0x80 && b1 <= n - position - 2) {
        record.type = b0;
        record.body = view.subspan(position + 2, b1);
        record.next = position + 2 + b1;
        return true;
      }
    }
    // Through a record of its own: handing the caller's to an out-of-line
    // call would keep it in memory on the fast path too, each record's fields
    // stored and loaded back.
    XlsbRecord general;
    if (!TryReadRecordGeneral(view, position, general)) return false;
    record = general;
    return true;
  }

  // The same without the two-byte fast path (the tests hold the two equal).
  [[nodiscard]] static bool TryReadRecordGeneral(std::span<const uint8_t> view, size_t position,
                                                 XlsbRecord& record) noexcept;

  // The size field at `position` (advanced past it). False, with value 0,
  // when it runs past the view or would need a fifth byte.
  [[nodiscard]] static bool ReadVarint(std::span<const uint8_t> view, size_t& position,
                                       uint32_t& value) noexcept;

  // A wide string at `offset` of a record body. False when fewer than 4
  // bytes remain or the characters do not fit in the body.
  [[nodiscard]] static bool ReadWideString(std::span<const uint8_t> body, size_t offset,
                                           XlsbWideString& out) noexcept {
    if (offset > body.size() || body.size() - offset < 4) return false;
    const uint32_t count = LoadLeUnchecked<uint32_t>(body.data() + offset);
    if (count == kNullCount) {
      out.characters = {};
      out.consumed = 4;
      out.is_null = true;
      return true;
    }
    const uint64_t bytes = uint64_t{2} * count;
    if (bytes > body.size() - offset - 4) return false;
    out.characters = body.subspan(offset + 4, static_cast<size_t>(bytes));
    out.consumed = 4 + static_cast<size_t>(bytes);
    out.is_null = false;
    return true;
  }

  static double DecodeRk(uint32_t raw) noexcept { return RkNumber::Decode(raw); }

  // Writes the UTF-8 form of the code units at destination[position] and
  // returns the bytes written. The caller makes room first:
  // Utf16Text::MaxUtf8Bytes(units) always suffices.
  static size_t AppendUtf8(std::span<const uint8_t> characters, std::span<uint8_t> destination,
                           size_t position) noexcept {
    return Utf16Text::AppendUtf8(characters.data(), characters.size() / 2, destination.data() + position);
  }
  // The bytes AppendUtf8 writes for these code units.
  static size_t Utf8Length(std::span<const uint8_t> characters) noexcept;

  // The shared-string part held whole in memory.
  static SharedStringStore ParseSharedStrings(std::span<const uint8_t> part,
                                              const TabuloOptions& options);
  // The shared-string part read from its entry stream through a window that
  // holds about one record beyond what was parsed.
  static SharedStringStore ParseSharedStringsStream(Stream& part, int64_t declared_size,
                                                    const TabuloOptions& options);
};

}  // namespace tabulo
