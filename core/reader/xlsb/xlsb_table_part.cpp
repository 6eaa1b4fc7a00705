// The XLSB table-part parser: BrtBeginList for the range, counts and name,
// one BrtBeginListCol per column and BrtTableStyleClient for the style.
#include "core/io/biff_values.h"
#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/reader/xlsb/xlsb_records.h"
#include "core/reader/xlsb/xlsb_workbook.h"

namespace tabulo {
namespace {

// Being noreturn, this can stand as a bare statement after a failed check: no caller goes on with
// a half-read string.
[[noreturn]] void ThrowTruncated(std::string_view record) {
  std::string message = "A table part has a truncated ";
  message.append(record);
  message.append(" record.");
  throw InvalidDataError(std::move(message));
}

// Sizes the buffer for the longest possible UTF-8 form, then cuts it to the bytes really written.
std::string ToUtf8(const XlsbWideString& text) {
  std::string out(Utf16Text::MaxUtf8Bytes(text.Units()), '\0');
  size_t n = Utf16Text::AppendUtf8(text.characters.data(), text.Units(), reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

}  // namespace

// Gathers everything in locals during one walk and builds the table only at the end. A record
// whose body is too short for its fields throws, while a record cut off by the end of the part
// just ends the loop.
TablePart XlsbWorkbook::ParseTablePart(int32_t sheet_index, std::span<const uint8_t> part) {
  std::vector<std::string> columns;
  std::optional<std::string> style;
  bool have_list = false;
  std::string name;
  int32_t id = 0, first_row = 0, last_row = 0, first_column = 0, last_column = 0, header = 0, totals = 0;
  size_t position = 0;
  XlsbRecord record;
  while (XlsbRecords::TryReadRecord(part, position, record)) {
    position = record.next;
    const std::span<const uint8_t> body = record.body;
    if (record.type == XlsbRecordType::kBeginList) {
      // 64 fixed bytes plus the 4-byte count of the first string. This check also covers the
      // unchecked loads below, the last of which ends at byte 32.
      if (body.size() < 68) ThrowTruncated("BrtBeginList");
      XlsbWideString st_name;
      if (!XlsbRecords::ReadWideString(body, 64, st_name)) ThrowTruncated("BrtBeginList");
      XlsbWideString display;
      // The second string has no fixed offset: it starts where the first one ends, so the first
      // must be read even though its text is not kept.
      if (!XlsbRecords::ReadWideString(body, 64 + st_name.consumed, display)) ThrowTruncated("BrtBeginList");
      name = ToUtf8(display);
      first_row = static_cast<int32_t>(LoadLeUnchecked<uint32_t>(body.data()));
      last_row = static_cast<int32_t>(LoadLeUnchecked<uint32_t>(body.data() + 4));
      first_column = static_cast<int32_t>(LoadLeUnchecked<uint32_t>(body.data() + 8));
      last_column = static_cast<int32_t>(LoadLeUnchecked<uint32_t>(body.data() + 12));
      id = static_cast<int32_t>(LoadLeUnchecked<uint32_t>(body.data() + 20));
      header = static_cast<int32_t>(LoadLeUnchecked<uint32_t>(body.data() + 24));
      totals = static_cast<int32_t>(LoadLeUnchecked<uint32_t>(body.data() + 28));
      // Set only after both strings were read. A second such record would overwrite these values,
      // but the columns gathered so far would stay.
      have_list = true;
    } else if (record.type == XlsbRecordType::kBeginListCol) {
      if (body.size() < 28) ThrowTruncated("BrtBeginListCol");
      XlsbWideString st_name;
      if (!XlsbRecords::ReadWideString(body, 24, st_name)) ThrowTruncated("BrtBeginListCol");
      XlsbWideString caption;
      if (!XlsbRecords::ReadWideString(body, 24 + st_name.consumed, caption)) ThrowTruncated("BrtBeginListCol");
      // An empty caption falls back to the first string. Columns keep the order of their records.
      columns.push_back(caption.Units() > 0 ? ToUtf8(caption) : ToUtf8(st_name));
    } else if (record.type == XlsbRecordType::kTableStyleClient) {
      if (body.size() < 6) ThrowTruncated("BrtTableStyleClient");
      XlsbWideString st_style;
      if (!XlsbRecords::ReadWideString(body, 2, st_style)) ThrowTruncated("BrtTableStyleClient");
      // An empty style name counts as no style, and a later record replaces an earlier one, even
      // with none.
      style = st_style.Units() > 0 ? std::optional<std::string>(ToUtf8(st_style)) : std::nullopt;
    }
  }
  // An empty part ends here too, since the loop then never runs.
  if (!have_list) throw InvalidDataError("A table part has no BrtBeginList record.");
  // The record stores both rows before both columns, but this call takes the first corner and then
  // the last. All four are int32_t, so the compiler would not notice a swap.
  return TablePart::Create(sheet_index, id, std::move(name), first_row, first_column, last_row, last_column, header,
                           totals, std::move(columns), std::move(style));
}

}  // namespace tabulo
