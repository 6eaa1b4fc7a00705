// Number and date parsers against independent references: every fast
// decimal result equals std::from_chars on the same text (which rejects a
// leading '+', so the sign is dropped for it); every parsed ISO date-time
// prints back to its own text through a separate calendar; TryFormatDouble
// of any 8 bytes reads back to the same bits, its two paths agree, and
// TryComposeDouble matches from_chars on the text it stands for.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "core/io/value_text.h"
#include "core/io/double_text.h"

using namespace tabulo;

namespace {

// Traps at once, so that the fuzzer reports the current input as a crash.
void Check(bool ok) {
  if (!ok) __builtin_trap();
}

// A refusal by a fast parser is no error here, as it may leave the text to a slower path. What it
// accepts has to match from_chars over the whole text, for both digit caps.
void CheckDecimal(const char* text, size_t size) {
  for (int32_t cap : {15, 19}) {
    double fast = 0;
    if (!NumberText::TryParseDecimal(reinterpret_cast<const uint8_t*>(text), size, cap, fast)) continue;
    const char* first = text;
    if (size > 0 && *first == '+') ++first;
    double ref = 0;
    auto r = std::from_chars(first, text + size, ref);
    Check(r.ec == std::errc() && r.ptr == text + size);
    // Comparing bits rather than values also tells -0.0 from 0.0.
    Check(std::bit_cast<uint64_t>(fast) == std::bit_cast<uint64_t>(ref));
  }
  int32_t e = 0;
  if (NumberText::TryParseExponent(reinterpret_cast<const uint8_t*>(text), size, e)) {
    const char* first = text + (size > 0 && *text == '+' ? 1 : 0);
    int32_t ref = 0;
    auto r = std::from_chars(first, text + size, ref);
    Check(r.ec == std::errc() && r.ptr == text + size && ref == e);
  }
  Check(NumberText::CountSignificantDigits(reinterpret_cast<const uint8_t*>(text), size) <=
        static_cast<int64_t>(size));
}

// Civil date from a day count since 0001-01-01 (Hinnant's algorithm,
// shifted), independent of the parser's forward computation.
void CivilFromDays(int64_t days, int64_t& y, int64_t& m, int64_t& d) {
  // The shift is a net +306 days. Day 0 becomes 306, which comes out below as month index 10, day
  // 1, and so as 0001-01-01.
  int64_t z = days - 719162 + 719468;  // to days since 0000-03-01
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Years run from March here, which puts the leap day last. Index 0 is March and 10 is January,
  // so January and February belong to the next civil year and y is raised for them.
  int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

// Fills from the right and pads with zeros: 7 at width 2 gives "07". Digits beyond the width are
// dropped, and v must not be negative.
void PutDigits(std::string& s, int64_t v, int width) {
  std::string digits(static_cast<size_t>(width), '0');
  for (int i = width - 1; i >= 0; --i, v /= 10) digits[static_cast<size_t>(i)] = static_cast<char>('0' + v % 10);
  s += digits;
}

void CheckIso(const uint8_t* data, size_t size) {
  // Starting from -1 shows that the parsers set the result even when they refuse: the check below
  // expects 0 then.
  int64_t ticks = -1;
  int64_t scalar_ticks = -1;
  const bool scalar_ok = IsoDateTime::TryParseScalar(data, size, scalar_ticks);
  const bool ok = IsoDateTime::TryParse(data, size, ticks);
  Check(ok == scalar_ok && ticks == scalar_ticks);
  if (!ok) {
    Check(ticks == 0);
    return;
  }
  Check(ticks >= 0);
  int64_t y, m, d;
  CivilFromDays(ticks / kTicksPerDay, y, m, d);
  int64_t rest = ticks % kTicksPerDay;
  std::string s;
  PutDigits(s, y, 4);
  s += '-';
  PutDigits(s, m, 2);
  s += '-';
  PutDigits(s, d, 2);
  if (size > 10) {
    // The separator is copied from the input because the ticks do not record it. Which characters
    // are allowed there is left to the parser.
    s += static_cast<char>(data[10]);
    PutDigits(s, rest / (3600 * kTicksPerSecond), 2);
    s += ':';
    PutDigits(s, rest / (60 * kTicksPerSecond) % 60, 2);
    s += ':';
    PutDigits(s, rest / kTicksPerSecond % 60, 2);
    if (size > 19) {
      s += '.';
      std::string frac;
      PutDigits(frac, rest % kTicksPerSecond, 7);
      // The first 20 characters are the date, the time and the dot, so a text of 23 has 3 fraction
      // digits. From 1230000 it keeps "123", and the other four must be zero.
      s += frac.substr(0, size - 20);
      // Digits beyond those written must have been zero ticks.
      Check(frac.find_first_not_of('0', size - 20) == std::string::npos);
    }
  } else {
    Check(rest == 0);
  }
  // A day that does not exist would be caught here: if February 30 were accepted, it would print
  // back as a day in March.
  Check(s.size() == size && std::memcmp(s.data(), data, size) == 0);
}

// Both formatting paths must give the same bytes, and the text must read back to the same bits
// through from_chars. The fast parser may refuse the text, but if it takes it, the bits must match
// too.
void CheckFormat(double v) {
  uint8_t buf[DoubleText::kMaxDoubleTextBytes];
  int32_t n = 0;
  Check(DoubleText::TryFormatDouble(v, buf, n));
  Check(n > 0 && n <= DoubleText::kMaxDoubleTextBytes);
  uint8_t general[DoubleText::kMaxDoubleTextBytes];
  int32_t g = 0;
  Check(DoubleText::TryFormatDoubleGeneral(v, general, g));
  Check(g == n && std::memcmp(buf, general, static_cast<size_t>(n)) == 0);
  const char* text = reinterpret_cast<const char*>(buf);
  if (std::isnan(v)) {
    // NaN has one text whatever its sign and payload, so its bits cannot be compared after a round
    // trip.
    Check(n == 3 && std::memcmp(text, "NaN", 3) == 0);
    return;
  }
  if (std::isinf(v)) return;  // "Infinity" / "-Infinity", fixed texts
  double back = 0;
  auto r = std::from_chars(text, text + n, back);
  Check(r.ec == std::errc() && r.ptr == text + n);
  Check(std::bit_cast<uint64_t>(back) == std::bit_cast<uint64_t>(v));
  double fast = 0;
  if (NumberText::TryParseDecimal(buf, static_cast<size_t>(n), 19, fast)) {
    Check(std::bit_cast<uint64_t>(fast) == std::bit_cast<uint64_t>(v));
  }
}

// Compares the composed value with the text "m e q": m = 125 and q = -2 give "125e-2", which is
// 1.25. The power buffer is enough because the caller keeps q within -69 to 69.
void CheckCompose(uint64_t m, int32_t q, bool negative) {
  double v = 0;
  if (!NumberText::TryComposeDouble(m, q, negative, v)) return;
  char digits[24];
  char power[8];
  std::string text = negative ? "-" : "";
  text.append(digits, std::to_chars(digits, digits + sizeof digits, m).ptr);
  text += 'e';
  text.append(power, std::to_chars(power, power + sizeof power, q).ptr);
  double ref = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), ref);
  Check(r.ec == std::errc());
  Check(std::bit_cast<uint64_t>(v) == std::bit_cast<uint64_t>(ref));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  static const uint8_t kEmpty = 0;
  if (data == nullptr) data = &kEmpty;
  const char* text = reinterpret_cast<const char*>(data);
  CheckDecimal(text, size);
  CheckIso(data, size);

  // Widens byte by byte without decoding, so both overloads see the same sequence of code values,
  // also above 127.
  std::u16string wide(data, data + size);
  Check(DateFormats::IsDateFormatString(std::string_view(text, size)) ==
        DateFormats::IsDateFormatString(std::u16string_view(wide)));

  if (size >= 8) {
    uint64_t bits;
    std::memcpy(&bits, data, 8);
    CheckFormat(std::bit_cast<double>(bits));
    // The ninth byte gives both exponent and sign: 0x83 is -125 as a signed byte, so q is -55 and
    // the value is negative.
    if (size >= 9) CheckCompose(bits, static_cast<int8_t>(data[8]) % 70, (data[8] & 0x80) != 0);
  }
  return 0;
}
