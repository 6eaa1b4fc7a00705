// tb_open_options from arbitrary bytes: the parser either accepts, and the
// conversion keeps every value it accepted, or rejects with one of its own
// "tb_open_options.<field> ..." sentences. The bytes also run through the
// last-error store, whose output must always be valid UTF-8 and equal the
// input whenever the input was valid UTF-8 already.
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "native/export_frame.h"
#include "native/last_error.h"
#include "native/open_options.h"

namespace {

using namespace tabulo;
using namespace tabulo::native;

[[noreturn]] void Fail() { __builtin_trap(); }

// Strict well-formedness (no overlongs, surrogates or values past U+10FFFF).
bool IsValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<uint8_t>(s[i]);
    size_t len;
    uint8_t lo = 0x80, hi = 0xBF;
    if (c < 0x80) { ++i; continue; }
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; if (c == 0xE0) lo = 0xA0; if (c == 0xED) hi = 0x9F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; if (c == 0xF0) lo = 0x90; if (c == 0xF4) hi = 0x8F; }
    else return false;
    if (s.size() - i < len) return false;
    const auto c1 = static_cast<uint8_t>(s[i + 1]);
    if (c1 < lo || c1 > hi) return false;
    for (size_t k = 2; k < len; ++k) {
      if ((static_cast<uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

void CheckLastError(std::string_view text) {
  LastError::Set(text);
  const std::string_view stored = LastError::View();
  if (!IsValidUtf8(stored)) Fail();
  if (IsValidUtf8(text) && stored != text) Fail();
  int32_t len = -1;
  if (LastError::GetPointer(&len) == nullptr ? len != 0 : len != static_cast<int32_t>(stored.size())) Fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  CheckLastError(bytes);

  // The first 112 bytes (zero-padded) are the structure; the rest is the
  // password text the structure's password field points at.
  tb_open_options o;
  std::memset(&o, 0, sizeof o);
  std::memcpy(&o, data, size < sizeof o ? size : sizeof o);
  const std::string_view tail = size > sizeof o ? bytes.substr(sizeof o) : std::string_view();
  // A pointer from the input would be wild; only its NULL-ness is kept.
  o.password = o.password != nullptr ? tail.data() : nullptr;
  if (o.password != nullptr && o.password_len > 0 &&
      static_cast<size_t>(o.password_len) > tail.size()) {
    o.password_len = static_cast<int32_t>(tail.size());
  }
  try {
    const ParsedOpenOptions parsed = ParseOpenOptions(&o);
    const TabuloOptions reader = NativeOpenOptionsRaw::ToReaderOptions(parsed);
    const CsvReaderOptions& csv = *reader.Csv();
    if (parsed.max_cell_bytes && reader.MaxCellBytes() != *parsed.max_cell_bytes) Fail();
    if (parsed.max_cell_bytes && *parsed.max_cell_bytes <= 0) Fail();
    if (parsed.csv_delimiter && csv.Delimiter() != *parsed.csv_delimiter) Fail();
    if (csv.MaxCellBytesOverride() != csv.MaxCellBytes()) Fail();
    if (csv.InternStringsOverride() != csv.InternStrings()) Fail();
    if ((o.password != nullptr) != static_cast<bool>(reader.Password())) Fail();
    if (reader.ToString().find("ExcelPassword(set)") == std::string::npos && reader.Password()) Fail();
  } catch (const ArgumentCheckError& e) {
    if (e.Message().rfind("tb_open_options.", 0) != 0) Fail();
  }
  return 0;
}
