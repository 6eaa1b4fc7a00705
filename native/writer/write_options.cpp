/*
 * Turns the caller's option structure into checked settings. ParseWriteOptions is the way in: it
 * copies the structure once, and Parse reads only that copy, stopping at the first field it
 * rejects. The sheet name is checked here, while the byte and yes/no options go through the
 * parsers shared with the open options.
 */
#include "native/writer/write_options.h"

#include <cstring>

#include "core/io/errors.h"
#include "core/io/string_cache.h"
#include "core/io/utf8_text.h"
#include "native/export_frame.h"
#include "native/open_options.h"

namespace tabulo::native {

namespace {

constexpr std::string_view kForbiddenSheetChars = ":\\/?*[]";

}  // namespace

NativeWriteOptionsRaw NativeWriteOptionsRaw::CopyFromNative(const tb_write_options& options) {
  int32_t size;
  // Takes the size from the structure's first four bytes, so struct_size must remain its first
  // member.
  std::memcpy(&size, &options, sizeof size);
  if (size != TB_WRITE_OPTIONS_SIZE) {
    throw ArgumentCheckError("tb_write_options.struct_size is " + DecimalText(size) +
                             ", but this library expects 32.");
  }
  NativeWriteOptionsRaw raw;
  std::memcpy(&raw.raw_, &options, sizeof raw.raw_);
  return raw;
}

NativeWriteOptions NativeWriteOptionsRaw::Parse() const {
  NativeWriteOptions parsed;
  if (raw_.sheet_name != nullptr) {
    // Tested before the cast to size_t below, which would turn -1 into an enormous length.
    if (raw_.sheet_name_len < 0 || raw_.sheet_name_len > kMaxSheetNameBytes) {
      throw ArgumentCheckError("tb_write_options.sheet_name_len is out of range; got " +
                               DecimalText(raw_.sheet_name_len) + ".");
    }
    std::string name = DecodeUtf8(
        {reinterpret_cast<const uint8_t*>(raw_.sheet_name), static_cast<size_t>(raw_.sheet_name_len)});
    // Counts UTF-16 units, so a character beyond U+FFFF counts twice: 16 of them make 32 and are
    // refused. A non-null name of length 0 is refused too, while a null one leaves SheetName
    // absent.
    const int64_t units = Utf8Text::Utf16Length(name);
    if (units == 0 || units > kMaxSheetNameUnits) {
      throw ArgumentCheckError("tb_write_options.sheet_name must be 1-31 characters; got " +
                               DecimalText(units) + ".");
    }
    // A byte search is enough: the forbidden characters are ASCII, and ASCII bytes never occur
    // inside a multi-byte UTF-8 sequence.
    if (name.find_first_of(kForbiddenSheetChars) != std::string::npos) {
      throw ArgumentCheckError(
          "tb_write_options.sheet_name must not contain any of : \\ / ? * [ ] ; got \"" + name + "\".");
    }
    parsed.SheetName = std::move(name);
  }
  parsed.CsvDelimiter = NativeOpenOptionsRaw::ParseByteOption(raw_.csv_delimiter, kStructName, "csv_delimiter");
  parsed.CsvQuote = NativeOpenOptionsRaw::ParseByteOption(raw_.csv_quote, kStructName, "csv_quote");
  parsed.Date1904 = NativeOpenOptionsRaw::ParseTriState(raw_.date1904, kStructName, "date1904");
  parsed.UseSharedStrings =
      NativeOpenOptionsRaw::ParseTriState(raw_.use_shared_strings, kStructName, "use_shared_strings");
  return parsed;
}

NativeWriteOptions ParseWriteOptions(const tb_write_options* options) {
  if (options == nullptr) return {};
  return NativeWriteOptionsRaw::CopyFromNative(*options).Parse();
}

}  // namespace tabulo::native
