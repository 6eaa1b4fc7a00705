// Cell value conversions over arbitrary text: every conversion of a text
// cell and of a number cell keeps its result in range (and zero on failure),
// and wherever a fast parser answers, the general parser behind it gives the
// same value: decimals bit for bit, small integers, ISO date-times tick for
// tick. General number results are checked against std::from_chars.
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "core/io/value_text.h"
#include "core/reader/cell_value.h"
#include "core/reader/schema_inference.h"

using namespace tabulo;

namespace {

constexpr int64_t kMaxTicks = 3'155'378'975'999'999'999;

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool IsWhite(uint8_t b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

void CheckNumbers(const uint8_t* data, size_t size) {
  double fast = 0;
  double general = 0;
  const bool general_ok = InvariantNumber::TryParseDouble(data, size, InvariantNumber::kFloat, general);
  if (NumberText::TryParseDecimal(data, size, NumberText::kMaxCap, fast)) {
    Check(general_ok && std::bit_cast<uint64_t>(fast) == std::bit_cast<uint64_t>(general));
  }
  if (general_ok && std::isfinite(general) && general != 0) {
    size_t b = 0, e = size;
    while (b < e && IsWhite(data[b])) ++b;
    while (e > b && IsWhite(data[e - 1])) --e;
    if (b < e && data[b] == '+') ++b;
    double ref = 0;
    const char* first = reinterpret_cast<const char*>(data + b);
    const char* last = reinterpret_cast<const char*>(data + e);
    auto r = std::from_chars(first, last, ref);
    Check(r.ec == std::errc() && r.ptr == last && std::bit_cast<uint64_t>(ref) == std::bit_cast<uint64_t>(general));
  }
  double grouped = 0;
  if (general_ok) {
    // Groups only widen the grammar.
    Check(InvariantNumber::TryParseDouble(data, size, InvariantNumber::kAllowThousands, grouped));
    Check(std::bit_cast<uint64_t>(grouped) == std::bit_cast<uint64_t>(general));
  }

  const CellView text(CellKind::kString, {data, size}, 0);
  int64_t i = 0;
  int64_t g = 0;
  const bool g_ok = InvariantNumber::TryParseInt64(data, size, g);
  if (CellValue::TryGetInt64(text, i)) {
    Check(g_ok && g == i);
  } else {
    Check(i == 0 && !g_ok);
  }
}

void CheckDates(const uint8_t* data, size_t size) {
  int64_t iso = 0;
  InvariantDateTime::Result r;
  const bool general_ok = InvariantDateTime::TryParse(data, size, r);
  if (IsoDateTime::TryParse(data, size, iso)) {
    Check(general_ok && r.has_date && !r.has_zone && r.ticks == iso);
  }
  if (!general_ok) {
    Check(r.ticks == 0 && !r.has_date && !r.has_time && !r.has_zone);
    return;
  }
  Check(r.has_date || r.has_time);
  Check(r.ticks >= 0 && r.ticks <= kMaxTicks);
  if (!r.has_date) Check(r.ticks < kTicksPerDay);
  if (!r.has_time) Check(r.ticks % kTicksPerDay == 0);
  Check(r.offset_minutes >= -14 * 60 && r.offset_minutes <= 14 * 60);
  Check(r.has_zone || r.offset_minutes == 0);
}

void CheckConversions(const CellView& cell) {
  double d = 0;
  if (!CellValue::TryGetDouble(cell, d)) Check(d == 0);
  bool b = true;
  if (!CellValue::TryGetBoolean(cell, b)) Check(!b);
  int64_t t = -1;
  if (CellValue::TryGetTimeOfDay(cell, t)) {
    Check(t >= 0 && t < kTicksPerDay);
  } else {
    Check(t == 0);
  }
  t = -1;
  if (CellValue::TryGetTime(cell, t)) {
    Check(t >= 0 && t < kTicksPerDay);
  } else {
    Check(t == 0);
  }
  int32_t days = -1;
  int64_t stamp = -1;
  const bool date_ok = CellValue::TryGetDate(cell, days);
  const bool stamp_ok = CellValue::TryGetDateTime(cell, stamp);
  if (date_ok) {
    Check(days >= 0 && days <= kMaxTicks / kTicksPerDay);
    // A date alone is a date-time at midnight.
    Check(stamp_ok && stamp == days * kTicksPerDay);
  } else {
    Check(days == 0);
  }
  if (stamp_ok) {
    Check(stamp >= 0 && stamp <= kMaxTicks);
  } else {
    Check(stamp == 0);
  }
  SchemaInference::ColumnStat stat;
  SchemaInference::Observe(stat, cell, true);
  Check(stat.count == 1);
}

// Inference's classifier reads whole words past the text, within the
// buffer; the answer must be the general parsers' whatever those bytes are.
void CheckClassifier(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> all(data, size);
  Check(SchemaInference::ClassifyText(all) == SchemaInference::ClassifyTextReference(all));
  if (size < 2) return;
  const std::span<const uint8_t> text = all.first(data[size - 1] % size);
  const SchemaInference::TextClass reference = SchemaInference::ClassifyTextReference(text);
  Check(SchemaInference::ClassifyText(text, all) == reference);
  Check(SchemaInference::ClassifyTextScalar(text, all) == reference);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  static const uint8_t kEmpty = 0;
  if (data == nullptr) data = &kEmpty;
  CheckNumbers(data, size);
  CheckDates(data, size);
  CheckClassifier(data, size);
  for (CellKind kind : {CellKind::kString, CellKind::kNumber, CellKind::kDate}) {
    CheckConversions(CellView(kind, {data, size}, 0));
  }
  if (size >= 8) {
    CellView number(CellKind::kNumber, {}, 0);
    uint64_t bits;
    std::memcpy(&bits, data, 8);
    number.Number = std::bit_cast<double>(bits);
    number.HasNumber = true;
    CheckConversions(number);
  }
  return 0;
}
