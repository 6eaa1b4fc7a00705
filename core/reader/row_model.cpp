/*
 * Reads cells out of borrowed rows as text, UTF-8 bytes, dates and numbers, and keeps decoded
 * shared strings for all readers of a workbook. A CellView picks the row buffer that holds the
 * cell's text and checks the range; its getters then work from that span or, when it is empty,
 * from the number. GetString passes shared strings to SharedStringCache, whose table and slots are
 * filled by compare-and-swap without locks. A view points into the row's buffers and caches, so it
 * must not outlive them.
 */
#include "core/reader/row_model.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/io/errors.h"
#include "core/io/value_text.h"
#include "core/io/double_text.h"

namespace tabulo {

namespace {

// The number's text as the workbook writers write it.
bool FormatNumber(double value, std::span<uint8_t> destination, int32_t& written) {
  written = 0;
  return DoubleText::TryFormatDouble(value, destination, written);
}

// A number the formatter refuses gives the empty string, not an error.
CachedString FormattedNumber(double value) {
  uint8_t buf[32];  // TryFormatDouble never needs more than 24
  int32_t written = 0;
  if (!FormatNumber(value, buf, written)) return EmptyCachedString();
  return std::make_shared<const std::string>(reinterpret_cast<const char*>(buf),
                                             static_cast<size_t>(written));
}

inline bool IsInvariantWhiteSpace(uint8_t b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

}  // namespace

// ---------------------------------------------------------------------------

std::shared_ptr<SharedStringCache> SharedStringCache::Create(int32_t count) {
  // With size 0 every index fails GetString's test against Size(), so a table of 4,000,001 strings
  // is decoded cell by cell and Slots() is not reached.
  int32_t size = count > 0 && count <= kMaxSlots ? count : 0;
  return std::shared_ptr<SharedStringCache>(new SharedStringCache(size));
}

SharedStringCache::~SharedStringCache() {
  Slot* slots = slots_.load(std::memory_order_acquire);
  if (slots == nullptr) return;
  // Every handle shares ownership of the cache, so no other thread can reach the slots here and
  // relaxed loads suffice.
  for (int32_t i = 0; i < size_; ++i) delete slots[static_cast<size_t>(i)].load(std::memory_order_relaxed);
  delete[] slots;
}

SharedStringCache::Slot* SharedStringCache::Slots() const {
  Slot* slots = slots_.load(std::memory_order_acquire);
  if (slots != nullptr) return slots;
  // Value-initialized: each slot starts null, which GetOrDecode takes as not yet decoded.
  auto fresh = std::make_unique<Slot[]>(static_cast<size_t>(size_));
  // On failure the exchange writes the winner's table into `slots`, and `fresh` frees the losing
  // one.
  if (slots_.compare_exchange_strong(slots, fresh.get(), std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
    return fresh.release();
  }
  return slots;  // another thread's table won
}

// Once a slot is filled `text` is ignored, so callers must pass the same bytes for the same index.
CachedString SharedStringCache::GetOrDecode(int32_t index, std::span<const uint8_t> text) const {
  Slot& slot = Slots()[static_cast<size_t>(index)];
  const std::string* s = slot.load(std::memory_order_acquire);
  if (s == nullptr) {
    auto decoded = std::make_unique<const std::string>(DecodeUtf8(text));
    const std::string* expected = nullptr;
    if (slot.compare_exchange_strong(expected, decoded.get(), std::memory_order_acq_rel,
                                     std::memory_order_acquire)) {
      s = decoded.release();
    } else {
      s = expected;  // another thread won; its string is the one
    }
  }
  // The string lives as long as the cache; the handle keeps the cache alive.
  return CachedString(shared_from_this(), s);
}

// ---------------------------------------------------------------------------

CellView::CellView(const Row& row, const CellDesc& cell)
    : StringCache(row.StringCache),
      Number(cell.Number),
      Kind(cell.Kind),
      Style(cell.Style),
      HasNumber(cell.HasNumber) {
  std::span<const uint8_t> span;
  switch (cell.TextSource) {
    case 1:
      span = row.Text1;
      SharedStrings = row.SharedStrings;
      SharedStringIndex = cell.SharedStringIndex;
      break;
    case 2: span = row.Text2; break;
    default: span = row.Text0; break;
  }
  // Added in 64 bits: offset 2147483647 plus length 1 would overflow an int32 and could slip past
  // the test.
  if (cell.TextOffset < 0 || cell.TextLength < 0 ||
      static_cast<int64_t>(cell.TextOffset) + cell.TextLength > static_cast<int64_t>(span.size())) {
    throw InternalError("A cell's text lies outside its row buffer.");
  }
  Text = span.subspan(static_cast<size_t>(cell.TextOffset), static_cast<size_t>(cell.TextLength));
}

CellView::CellView(CellKind kind, std::span<const uint8_t> text, int32_t style) noexcept
    : Kind(static_cast<int32_t>(kind)), Style(style), Text(text) {}

CachedString CellView::GetString() const {
  // Must come before the plain empty test, or numbers without text would read as "".
  if (HasNumber && Text.empty()) return FormattedNumber(Number);
  if (Text.empty()) return EmptyCachedString();
  // As unsigned, the default index -1 becomes 4294967295, so one comparison rejects both a missing
  // index and one past the table.
  if (SharedStrings != nullptr && static_cast<uint32_t>(SharedStringIndex) <
                                      static_cast<uint32_t>(SharedStrings->Size())) {
    return SharedStrings->GetOrDecode(SharedStringIndex, Text);
  }
  if (StringCache != nullptr) return StringCache->GetString(Text);
  return MakeCachedString(Text);
}

bool CellView::TryFormatUtf8(std::span<uint8_t> destination, int32_t& written) const {
  written = 0;
  if (HasNumber && Text.empty()) return FormatNumber(Number, destination, written);
  if (destination.size() < Text.size()) return false;
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!Text.empty()) std::memcpy(destination.data(), Text.data(), Text.size());
  written = static_cast<int32_t>(Text.size());
  return true;
}

bool CellView::TryGetDateTime(bool date1904, int64_t& ticks) const {
  ticks = 0;
  double serial = 0;
  if (HasNumber) {
    serial = Number;
  } else {
    // A date text is taken as it is, whatever the date system.
    if (IsoDateTime::TryParse(Text, ticks)) return true;
    ticks = 0;
    // The second parser runs only on text the first refuses; it trims white space and takes
    // exponents, so " 4.5e4 " can still be read as serial 45000.
    if (!NumberText::TryParseDecimal(Text.data(), Text.size(), NumberText::kMaxCap, serial) &&
        !TryParseInvariantDouble(Text, serial)) {
      return false;
    }
  }
  return DateSerial::TryToDateTime(serial, date1904, ticks);
}

// ---------------------------------------------------------------------------

// ---------------------------------------------------------------------------

bool TryParseInvariantDouble(std::span<const uint8_t> text, double& value) noexcept {
  value = 0;
  const char* p = reinterpret_cast<const char*>(text.data());
  const char* end = p + text.size();
  while (p < end && IsInvariantWhiteSpace(static_cast<uint8_t>(*p))) ++p;
  while (end > p && IsInvariantWhiteSpace(static_cast<uint8_t>(end[-1]))) --end;
  // std::from_chars takes '-' but not '+'; a '+' may not be followed by another sign.
  if (p < end && *p == '+') {
    ++p;
    // Without this test "+-5" would lose its '+' and parse as -5.
    if (p < end && *p == '-') return false;
  }
  if (p == end) return false;
  double v = 0;
  auto res = std::from_chars(p, end, v, std::chars_format::general);
  // from_chars stops at the first character it cannot use, so "12abc" yields 12 and only the end
  // check rejects it. It also accepts "inf" and "nan", which isfinite drops.
  if (res.ec != std::errc() || res.ptr != end || !std::isfinite(v)) return false;
  value = v;
  return true;
}

// ---------------------------------------------------------------------------

void IExcelWorkbook::CheckGetSheet(bool disposed, std::string_view owner, int32_t index,
                                   int32_t count) {
  if (disposed) throw ObjectDisposedError(owner);
  if (index < 0 || index >= count) throw ArgumentOutOfRangeError("index");
}

}  // namespace tabulo
