// Cell text conversions: lossy UTF-8 decoding against a reference decoder
// written from the well-formedness table (and its UTF-16 forms, a password's
// among them, against the decoded text), the invariant number parse against
// std::from_chars, and date serials converted both ways.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "core/io/string_cache.h"
#include "core/io/utf8_text.h"
#include "core/reader/options.h"
#include "core/reader/row_model.h"

namespace {

// One code point at a time by the Unicode well-formedness table; an
// ill-formed sequence gives U+FFFD for its maximal subpart.
std::string ReferenceDecode(const uint8_t* p, size_t n) {
  std::string out;
  size_t i = 0;
  while (i < n) {
    uint8_t b = p[i];
    int need = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (need == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    int k = 1;
    for (; k < need && i + static_cast<size_t>(k) < n; ++k) {
      uint8_t c = p[i + static_cast<size_t>(k)];
      uint8_t lo = 0x80, hi = 0xBF;
      if (k == 1) {
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
      }
      if (c < lo || c > hi) break;
    }
    if (k == need) {
      out.append(reinterpret_cast<const char*>(p + i), static_cast<size_t>(need));
      i += static_cast<size_t>(need);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<size_t>(k);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tabulo;
  std::span<const uint8_t> all(data, size);
  std::string decoded = DecodeUtf8(all);
  if (decoded != ReferenceDecode(data, size)) __builtin_trap();
  std::span<const uint8_t> out(reinterpret_cast<const uint8_t*>(decoded.data()), decoded.size());
  if (ValidUtf8Prefix(out) != out.size()) __builtin_trap();
  // The UTF-16 routes (writers' text, passwords) read the same text.
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::u16string units = Utf8Text::ToUtf16(text);
  if (units != Utf8Text::ToUtf16(decoded)) __builtin_trap();
  if (ExcelPassword::FromUtf8(text)->CodeUnits() != units) __builtin_trap();
  if (ValidUtf8Prefix(all) == size && decoded.size() != size) __builtin_trap();
  if (decoded.size() > 3 * size) __builtin_trap();

  // The invariant parse accepts what from_chars accepts once white space and
  // a single '+' are set aside, and gives the same bits.
  double v = 0;
  if (TryParseInvariantDouble(all, v)) {
    std::string s(reinterpret_cast<const char*>(data), size);
    size_t b = s.find_first_not_of(" \t\n\v\f\r");
    size_t e = s.find_last_not_of(" \t\n\v\f\r");
    if (b == std::string::npos) __builtin_trap();
    s = s.substr(b, e - b + 1);
    if (s[0] == '+') s.erase(0, 1);
    double w = 0;
    auto res = std::from_chars(s.data(), s.data() + s.size(), w);
    if (res.ec != std::errc() || res.ptr != s.data() + s.size()) __builtin_trap();
    if (std::memcmp(&v, &w, sizeof v) != 0 || !std::isfinite(v)) __builtin_trap();
  }

  // Serials: in range they give a date of years 100..9999 that converts back
  // to the same serial within a millisecond (1900 serials 60..61 excepted:
  // the day the 1900 system invents reads back as 28 February).
  if (size >= 9) {
    double serial;
    std::memcpy(&serial, data, 8);
    bool date1904 = (data[8] & 1) != 0;
    int64_t ticks = 0;
    if (DateSerial::TryToDateTime(serial, date1904, ticks)) {
      if (ticks < 31241376000000000 || ticks >= 3155378976000000000) __builtin_trap();
      double back = DateSerial::FromDateTime(ticks, date1904);
      // Adjusted serials in (-1, 0) share their date with (0, 1): the whole
      // days count back from the epoch (none) and the time forwards, so the
      // way back gives the positive twin.
      double adjusted = date1904 ? serial + 1462 : (serial < 60 ? serial + 1 : serial);
      bool ambiguous = (adjusted > -1 && adjusted < 0) || (!date1904 && serial >= 60 && serial < 61);
      if (!ambiguous && std::fabs(back - serial) > 1.2e-8) {
        __builtin_trap();
      }
    } else if (ticks != 0) {
      __builtin_trap();
    }
  }
  return 0;
}
