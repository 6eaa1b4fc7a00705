// One cell of a row as every reader hands it out: a fixed 32-byte record
// whose text lives in one of the row's three byte spans. Records are plain
// values, written in place into pooled arrays and passed to C callers as is,
// so the layout below is part of the interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace tabulo {

// The cell kind byte; C callers see the same numbers. 5 is not assigned.
enum class CellKind : uint8_t {
  kEmpty = 0,   // no value (an empty CSV field)
  kString = 1,  // shared, inline or formula text, CSV field
  kNumber = 2,  // a number whose style is not a date format
  kDate = 3,    // a date-formatted number or an ISO date text; Number holds the serial
  kBool = 4,    // text "1" or "0"
  kError = 6,   // text is the error's display text
};

struct CellDesc {
  double Number;              // the value when HasNumber; 0 otherwise
  int32_t Column;             // zero-based, 0..16383
  int32_t TextOffset;         // within the span chosen by TextSource
  int32_t TextLength;         // UTF-8 bytes; 0 for no text
  int32_t Style;              // style (XF) index; 0 where the format has none
  int32_t SharedStringIndex;  // -1 unless a shared-string cell
  uint8_t Kind;               // a CellKind value
  uint8_t TextSource;         // 0, 1 or 2: which of the row's spans holds the text
  bool HasNumber;
};

static_assert(sizeof(CellDesc) == 32, "CellDesc is a 32-byte record");
static_assert(alignof(CellDesc) == 8);
static_assert(offsetof(CellDesc, Number) == 0);
static_assert(offsetof(CellDesc, Column) == 8);
static_assert(offsetof(CellDesc, TextOffset) == 12);
static_assert(offsetof(CellDesc, TextLength) == 16);
static_assert(offsetof(CellDesc, Style) == 20);
static_assert(offsetof(CellDesc, SharedStringIndex) == 24);
static_assert(offsetof(CellDesc, Kind) == 28);
static_assert(offsetof(CellDesc, TextSource) == 29);
static_assert(offsetof(CellDesc, HasNumber) == 30);
static_assert(std::is_trivially_copyable_v<CellDesc>);
static_assert(std::is_standard_layout_v<CellDesc>);

// Every field of a cell into its record slot, one store each: built as a
// whole and copied, the record would be stored in pieces and reloaded.
[[gnu::always_inline]] inline void StoreCellRecord(CellDesc& slot, const CellDesc& c) noexcept {
  slot.Number = c.Number;
  slot.Column = c.Column;
  slot.TextOffset = c.TextOffset;
  slot.TextLength = c.TextLength;
  slot.Style = c.Style;
  slot.SharedStringIndex = c.SharedStringIndex;
  slot.Kind = c.Kind;
  slot.TextSource = c.TextSource;
  slot.HasNumber = c.HasNumber;
}

}  // namespace tabulo
