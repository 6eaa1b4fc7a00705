/*
 * Builds the records of a BIFF8 workbook as little-endian bytes at the end of a BiffBuffer. A
 * record is a four-byte header, type then payload length, followed by its payload, so a stored
 * length is the record's total size minus four. Fixed-size emitters reserve, fill and advance by
 * the same count, while sheet names, number formats and tab ids go through BeginRecord and a later
 * PatchRecordLength. A run of RK cells spans several calls: BeginMulRk, one AppendRk per cell,
 * then FinishRkRun, with nothing else appended in between. The buffer is the only state, so record
 * order is up to the caller.
 */
#include "core/writer/xls/biff8_records.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "core/writer/xlsx/xlsx_cell_xml.h"

namespace tabulo {

using biff8::Put16;
using biff8::Put32;

// Callers in this file test only the sign: -1, also the answer for empty text, means one byte per
// character will do. WriteLabel passes a tail of its text, so an index would count from that tail.
int32_t Biff8Records::FirstIncompressible(std::u16string_view chars) noexcept {
  for (size_t i = 0; i < chars.size(); ++i) {
    if (!IsCompressible(chars[i])) return static_cast<int32_t>(i);
  }
  return -1;
}

// The caller settles `high` beforehand with FirstIncompressible; with `high` false, a character
// above U+00FF would lose its upper byte in the cast. U+00E9 is stored as E9, or as E9 00 when
// `high` is set.
int32_t Biff8Records::EncodeChars(std::u16string_view chars, bool high, uint8_t* out) noexcept {
  if (high) {
    for (size_t i = 0; i < chars.size(); ++i) Put16(out + 2 * i, chars[i]);
    return static_cast<int32_t>(2 * chars.size());
  }
  for (size_t i = 0; i < chars.size(); ++i) out[i] = static_cast<uint8_t>(chars[i]);
  return static_cast<int32_t>(chars.size());
}

// The length stays zero until PatchRecordLength gets the returned position, so each call needs its
// matching patch. A position, unlike a pointer, still holds if the buffer's storage moves while
// the payload grows.
int32_t Biff8Records::BeginRecord(BiffBuffer& out, uint16_t type) {
  out.WriteUInt16(type);
  const int32_t at = out.Length();
  out.WriteUInt16(0);
  return at;
}

void Biff8Records::WriteU16Record(BiffBuffer& out, uint16_t type, uint16_t value) {
  uint8_t* p = out.Reserve(6);
  Put16(p, type);
  Put16(p + 2, 2);
  Put16(p + 4, value);
  out.Advance(6);
}

void Biff8Records::WriteEmptyRecord(BiffBuffer& out, uint16_t type) {
  uint8_t* p = out.Reserve(4);
  Put16(p, type);
  Put16(p + 2, 0);
  out.Advance(4);
}

void Biff8Records::WriteBof(BiffBuffer& out, uint16_t substream_type) {
  uint8_t* p = out.Reserve(20);
  // Bytes 12 to 15 are set by no later line and rely on this fill for their zeros.
  std::memset(p, 0, 20);
  Put16(p, kBof);
  Put16(p + 2, 16);
  Put16(p + 4, 0x0600);
  Put16(p + 6, substream_type);
  Put16(p + 8, 0x0DBB);
  Put16(p + 10, 0x07CC);
  Put32(p + 16, 6);
  out.Advance(20);
}

void Biff8Records::WriteMms(BiffBuffer& out) {
  uint8_t* p = out.Reserve(6);
  Put16(p, 0x00C1);
  Put16(p + 2, 2);
  Put16(p + 4, 0);
  out.Advance(6);
}

// The payload keeps its fixed size through padding: three bytes of count and flag, six of name and
// 103 spaces make 112. The pad is computed from the name, so another name of up to 109 ASCII
// characters leaves the record size alone.
void Biff8Records::WriteWriteAccess(BiffBuffer& out) {
  constexpr std::string_view kName = "Tabulo";
  uint8_t* p = out.Reserve(4 + kWriteAccessPayload);
  Put16(p, 0x005C);
  Put16(p + 2, kWriteAccessPayload);
  Put16(p + 4, static_cast<uint32_t>(kName.size()));
  p[6] = 0;
  std::memcpy(p + 7, kName.data(), kName.size());
  std::memset(p + 7 + kName.size(), 0x20, kWriteAccessPayload - 3 - kName.size());
  out.Advance(4 + kWriteAccessPayload);
}

// Ids run from 1 and take two bytes each, so the 8,224-byte payload limit is reached at 4,112
// sheets.
void Biff8Records::WriteTabIds(BiffBuffer& out, int32_t sheet_count) {
  const int32_t at = BeginRecord(out, 0x013D);
  for (int32_t i = 1; i <= sheet_count; ++i) out.WriteUInt16(static_cast<uint16_t>(i));
  out.PatchRecordLength(at);
}

void Biff8Records::WriteWindow1(BiffBuffer& out, int32_t active_sheet) {
  uint8_t* p = out.Reserve(22);
  Put16(p, 0x003D);
  Put16(p + 2, 18);
  Put16(p + 4, 0x7FFF);
  Put16(p + 6, 0x7FFF);
  Put16(p + 8, 28800);
  Put16(p + 10, 14640);
  Put16(p + 12, 0x0038);
  Put16(p + 14, static_cast<uint32_t>(active_sheet));
  Put16(p + 16, 0);
  Put16(p + 18, 1);
  Put16(p + 20, 600);
  out.Advance(22);
}

// The 21 payload bytes are 14 of fixed fields, a length byte, a flag byte for 8-bit text and the
// five letters. Another font name means changing the reservation, the fill, the payload length,
// p[18], the copy and the advance together.
void Biff8Records::WriteFont(BiffBuffer& out) {
  uint8_t* p = out.Reserve(4 + 14 + 2 + 5);
  std::memset(p, 0, 25);
  Put16(p, 0x0031);
  Put16(p + 2, 21);
  Put16(p + 4, 220);
  Put16(p + 8, 0x7FFF);
  Put16(p + 10, 400);
  p[18] = 5;
  p[19] = 0;
  std::memcpy(p + 20, "Arial", 5);
  out.Advance(25);
}

void Biff8Records::WriteFormat(BiffBuffer& out, int32_t format_id, std::u16string_view format) {
  const int32_t at = BeginRecord(out, kFormat);
  out.WriteUInt16(static_cast<uint16_t>(format_id));
  WriteUnicodeString(out, format);
  out.PatchRecordLength(at);
}

namespace {

// Style and cell formats share this layout and differ only in format id and tail. Taking the tail
// as a reference to an array of 16 turns a table of another length into a compile error.
void WriteXf(BiffBuffer& out, int32_t format_id, const uint8_t (&tail)[16]) {
  uint8_t* p = out.Reserve(24);
  Put16(p, Biff8Records::kXf);
  Put16(p + 2, 20);
  Put16(p + 4, 0);
  Put16(p + 6, static_cast<uint32_t>(format_id));
  std::memcpy(p + 8, tail, 16);
  out.Advance(24);
}

}  // namespace

void Biff8Records::WriteStyleXf(BiffBuffer& out, int32_t format_id) {
  static constexpr uint8_t kTail[16] = {0xF5, 0xFF, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0x20};
  WriteXf(out, format_id, kTail);
}

void Biff8Records::WriteCellXf(BiffBuffer& out, int32_t format_id) {
  static constexpr uint8_t kTail[16] = {0x01, 0x00, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0xC0, 0x20};
  WriteXf(out, format_id, kTail);
}

void Biff8Records::WriteStyle(BiffBuffer& out) {
  uint8_t* p = out.Reserve(8);
  Put16(p, 0x0293);
  Put16(p + 2, 4);
  Put16(p + 4, 0x8000);
  p[6] = 0;
  p[7] = 0xFF;
  out.Advance(8);
}

// The four zero bytes keep room for the sheet's stream offset, which the caller stores at the
// returned position once it is known. Masking visibility to one byte leaves the byte after it
// zero, so a single 16-bit write covers both fields.
int32_t Biff8Records::WriteBoundSheet(BiffBuffer& out, int32_t visibility, std::u16string_view name) {
  const int32_t at = BeginRecord(out, kBoundSheet8);
  const int32_t ply = out.Length();
  out.WriteInt32(0);
  out.WriteUInt16(static_cast<uint16_t>(visibility & 0xFF));
  WriteShortUnicodeString(out, name);
  out.PatchRecordLength(at);
  return ply;
}

void Biff8Records::WriteColInfo(BiffBuffer& out, int32_t column, int32_t width, int32_t xf) {
  uint8_t* p = out.Reserve(16);
  Put16(p, kColInfo);
  Put16(p + 2, 12);
  Put16(p + 4, static_cast<uint32_t>(column));
  // The column goes in as both first and last of the range, so one record covers exactly one
  // column.
  Put16(p + 6, static_cast<uint32_t>(column));
  Put16(p + 8, static_cast<uint32_t>(width));
  Put16(p + 10, static_cast<uint32_t>(xf));
  Put16(p + 12, 0);
  Put16(p + 14, 0);
  out.Advance(16);
}

// Both ends are exclusive and the range starts at row 0, column 0: cells filling A1:C5 give
// row_end 5 and column_end 3.
void Biff8Records::WriteDimensions(BiffBuffer& out, int32_t row_end, int32_t column_end) {
  uint8_t* p = out.Reserve(18);
  Put16(p, kDimensions);
  Put16(p + 2, 14);
  Put32(p + 4, 0);
  Put32(p + 8, static_cast<uint32_t>(row_end));
  Put16(p + 12, 0);
  Put16(p + 14, static_cast<uint32_t>(column_end));
  Put16(p + 16, 0);
  out.Advance(18);
}

void Biff8Records::WriteWindow2(BiffBuffer& out, bool selected) {
  uint8_t* p = out.Reserve(22);
  std::memset(p, 0, 22);
  Put16(p, kWindow2);
  Put16(p + 2, 18);
  // The two values differ only in the bits 0x0600.
  Put16(p + 4, selected ? 0x06B6 : 0x00B6);
  Put16(p + 10, 0x40);
  out.Advance(22);
}

// The group has a constant size of 86 bytes: nine 16-bit records of 6 bytes each, two records of
// 12 and one of 8.
void Biff8Records::WriteSheetSettings(BiffBuffer& out) {
  WriteU16Record(out, 0x000D, 1);    // CalcMode
  WriteU16Record(out, 0x000C, 100);  // CalcCount
  WriteU16Record(out, 0x000F, 1);    // CalcRefMode
  WriteU16Record(out, 0x0011, 0);    // CalcIter
  {
    uint8_t* p = out.Reserve(12);  // CalcDelta
    Put16(p, 0x0010);
    Put16(p + 2, 8);
    // The double goes out as two 32-bit halves, low half first, which gives the file's byte order
    // whatever the host's is.
    const uint64_t bits = std::bit_cast<uint64_t>(0.001);
    Put32(p + 4, static_cast<uint32_t>(bits));
    Put32(p + 8, static_cast<uint32_t>(bits >> 32));
    out.Advance(12);
  }
  WriteU16Record(out, 0x005F, 1);  // CalcSaveRecalc
  WriteU16Record(out, 0x002A, 0);  // PrintRowCol
  WriteU16Record(out, 0x002B, 0);  // PrintGrid
  WriteU16Record(out, 0x0082, 1);  // GridSet
  {
    uint8_t* p = out.Reserve(12);  // Guts
    std::memset(p, 0, 12);
    Put16(p, 0x0080);
    Put16(p + 2, 8);
    out.Advance(12);
  }
  {
    uint8_t* p = out.Reserve(8);  // DefaultRowHeight
    Put16(p, 0x0225);
    Put16(p + 2, 4);
    Put16(p + 4, 0);
    Put16(p + 6, 255);
    out.Advance(8);
  }
  WriteU16Record(out, 0x0081, 0x04C1);  // WsBool
}

// `column_end` is one past the last column, as in WriteDimensions. The height 255 equals the
// default row height that WriteSheetSettings stores.
void Biff8Records::WriteRow(BiffBuffer& out, int32_t row, int32_t first_column, int32_t column_end) {
  uint8_t* p = out.Reserve(20);
  Put16(p, kRow);
  Put16(p + 2, 16);
  Put16(p + 4, static_cast<uint32_t>(row));
  Put16(p + 6, static_cast<uint32_t>(first_column));
  Put16(p + 8, static_cast<uint32_t>(column_end));
  Put16(p + 10, 255);
  Put16(p + 12, 0);
  Put16(p + 14, 0);
  Put16(p + 16, 0x0100);
  Put16(p + 18, 0x000F);
  out.Advance(20);
}

// The check precedes Reserve, so a throw leaves the buffer as it was. As an example of the split,
// 1.0 has the bits 0x3FF0000000000000 and is stored as 0, then 0x3FF00000. The result is the
// position just after the record.
int32_t Biff8Records::WriteNumber(BiffBuffer& out, int32_t row, int32_t column, int32_t xf, double value) {
  if (!std::isfinite(value)) CellValueErrors::ThrowNonFinite("value", value);
  uint8_t* p = out.Reserve(18);
  Put16(p, kNumber);
  Put16(p + 2, 14);
  Put16(p + 4, static_cast<uint32_t>(row));
  Put16(p + 6, static_cast<uint32_t>(column));
  Put16(p + 8, static_cast<uint32_t>(xf));
  const uint64_t bits = std::bit_cast<uint64_t>(value);
  Put32(p + 10, static_cast<uint32_t>(bits));
  Put32(p + 14, static_cast<uint32_t>(bits >> 32));
  out.Advance(18);
  return out.Length();
}

int32_t Biff8Records::BeginMulRk(BiffBuffer& out, int32_t row, int32_t first_column) {
  const int32_t start = out.Length();
  uint8_t* p = out.Reserve(8);
  // Type and length stay zero because only FinishRkRun, knowing the cell count, can choose between
  // RK and MULRK. It needs the returned start to find them.
  Put32(p, 0);
  Put16(p + 4, static_cast<uint32_t>(row));
  Put16(p + 6, static_cast<uint32_t>(first_column));
  out.Advance(8);
  return start;
}

// These six bytes, format then encoded value, look the same in an RK and in a MULRK record, which
// is what lets a run end as either.
void Biff8Records::AppendRk(BiffBuffer& out, int32_t xf, int32_t rk) {
  uint8_t* p = out.Reserve(6);
  Put16(p, static_cast<uint32_t>(xf));
  Put32(p + 2, static_cast<uint32_t>(rk));
  out.Advance(6);
}

// `count` must equal the number of AppendRk calls since BeginMulRk. One cell needs no last column:
// row, column and six cell bytes make the payload of 10. With first column 2 and count 3, the last
// column is 4 and the length 6 * 3 + 6 = 24.
void Biff8Records::FinishRkRun(BiffBuffer& out, int32_t start, int32_t first_column, int32_t count) {
  if (count == 1) {
    Put16(out.Data() + start, kRk);
    Put16(out.Data() + start + 2, 10);
    return;
  }
  uint8_t* p = out.Reserve(2);
  Put16(p, static_cast<uint32_t>(first_column + count - 1));
  out.Advance(2);
  Put16(out.Data() + start, kMulRk);
  Put16(out.Data() + start + 2, static_cast<uint32_t>(6 * count + 6));
}

int32_t Biff8Records::WriteLabel(BiffBuffer& out, int32_t row, int32_t column, int32_t xf,
                                 std::u16string_view chars) {
  const int32_t count = static_cast<int32_t>(chars.size());
  // Room is taken for two bytes per character before the width is known; only the bytes really
  // used are advanced over.
  uint8_t* p = out.Reserve(13 + 2 * static_cast<int64_t>(count));
  // Mostly ASCII: store bytes straight away and only look further when a
  // character above U+007F shows up.
  bool high = false;
  int32_t i = 0;
  for (; i < count; ++i) {
    const char16_t c = chars[i];
    if (c >= 0x80) break;
    p[13 + i] = static_cast<uint8_t>(c);
  }
  int32_t used = count;
  // The rest of the text decides the width for the whole, and EncodeChars starts again from the
  // first character, because a 16-bit text cannot keep the single bytes stored so far. "A" plus
  // U+00E9 stays 8-bit with length 9 + 2 = 11; "A" plus U+20AC becomes 16-bit with length 9 + 4 =
  // 13.
  if (i < count) {
    high = FirstIncompressible(chars.substr(static_cast<size_t>(i))) >= 0;
    used = EncodeChars(chars, high, p + 13);
  }
  Put16(p, kLabel);
  Put16(p + 2, static_cast<uint32_t>(9 + used));
  Put16(p + 4, static_cast<uint32_t>(row));
  Put16(p + 6, static_cast<uint32_t>(column));
  Put16(p + 8, static_cast<uint32_t>(xf));
  Put16(p + 10, static_cast<uint32_t>(count));
  p[12] = high ? 1 : 0;
  out.Advance(13 + used);
  return out.Length();
}

// `isst` is the zero-based place of the text in the SST record, so entries must be written there
// in index order.
int32_t Biff8Records::WriteLabelSst(BiffBuffer& out, int32_t row, int32_t column, int32_t xf, int32_t isst) {
  uint8_t* p = out.Reserve(14);
  Put16(p, kLabelSst);
  Put16(p + 2, 10);
  Put16(p + 4, static_cast<uint32_t>(row));
  Put16(p + 6, static_cast<uint32_t>(column));
  Put16(p + 8, static_cast<uint32_t>(xf));
  Put32(p + 10, static_cast<uint32_t>(isst));
  out.Advance(14);
  return out.Length();
}

void Biff8Records::WriteBoolErr(BiffBuffer& out, int32_t row, int32_t column, int32_t xf, bool value) {
  uint8_t* p = out.Reserve(12);
  Put16(p, kBoolErr);
  Put16(p + 2, 8);
  Put16(p + 4, static_cast<uint32_t>(row));
  Put16(p + 6, static_cast<uint32_t>(column));
  Put16(p + 8, static_cast<uint32_t>(xf));
  p[10] = value ? 1 : 0;
  // Zero here marks the byte before it as a boolean; 1 would make it an error code.
  p[11] = 0;
  out.Advance(12);
}

void Biff8Records::WriteBlank(BiffBuffer& out, int32_t row, int32_t column, int32_t xf) {
  uint8_t* p = out.Reserve(10);
  Put16(p, kBlank);
  Put16(p + 2, 6);
  Put16(p + 4, static_cast<uint32_t>(row));
  Put16(p + 6, static_cast<uint32_t>(column));
  Put16(p + 8, static_cast<uint32_t>(xf));
  out.Advance(10);
}

// The count is a single byte, so a text over 255 characters would store a wrong count; the caller
// must keep to the limit.
void Biff8Records::WriteShortUnicodeString(BiffBuffer& out, std::u16string_view chars) {
  const bool high = FirstIncompressible(chars) >= 0;
  uint8_t* p = out.Reserve(2 + 2 * static_cast<int64_t>(chars.size()));
  p[0] = static_cast<uint8_t>(chars.size());
  p[1] = high ? 1 : 0;
  out.Advance(2 + EncodeChars(chars, high, p + 2));
}

// XlsSharedStrings stores its entries in this form and reads the flags back from byte 2, so the
// three-byte prefix cannot change on its own. Empty text gives three zero bytes.
void Biff8Records::WriteUnicodeString(BiffBuffer& out, std::u16string_view chars) {
  const bool high = FirstIncompressible(chars) >= 0;
  uint8_t* p = out.Reserve(3 + 2 * static_cast<int64_t>(chars.size()));
  Put16(p, static_cast<uint32_t>(chars.size()));
  p[2] = high ? 1 : 0;
  out.Advance(3 + EncodeChars(chars, high, p + 3));
}

}  // namespace tabulo
