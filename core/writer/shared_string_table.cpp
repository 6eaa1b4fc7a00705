/*
 * Interns cell texts and later serialises them as XML. Add hashes a text and probes slots_ for an
 * equal one; failing that, it appends the bytes to arena_ and a descriptor to spans_, whose
 * position is the index handed out. slots_ is only a lookup aid, which Rehash rebuilds from the
 * hashes kept in spans_. At and WriteXml work from spans_ and arena_ alone.
 */
#include "core/writer/shared_string_table.h"

#include <algorithm>
#include <cstring>

#include "core/io/errors.h"
#include "core/writer/xlsx/xlsx_cell_xml.h"

namespace tabulo {

namespace {

constexpr size_t kInitialSlots = 2048;  // 1,024 strings at half load
constexpr std::string_view kXmlDeclaration =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>";

void AppendDecimal(BiffBuffer& out, int64_t v) { out.Append(DecimalText(v)); }

}  // namespace

SharedStringTable::SharedStringTable(int64_t max_unique)
    : slots_(kInitialSlots, 0), max_unique_(std::min(max_unique, kMaxUnique)) {
  spans_.reserve(1024);
}

// FNV-1a over 8-byte words then the tail: cheap for the short texts cells
// hold, and good enough for a table kept at most half full.
uint32_t SharedStringTable::Hash(std::string_view s) noexcept {
  uint64_t h = 0xCBF29CE484222325ull ^ s.size();
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    h = (h ^ w) * 0x100000001B3ull;
    // Multiplication carries only towards higher bits, so this folds high bits down; the slot is
    // taken from the low ones.
    h ^= h >> 29;
  }
  for (; i < s.size(); ++i) h = (h ^ static_cast<uint8_t>(s[i])) * 0x100000001B3ull;
  h ^= h >> 32;
  return static_cast<uint32_t>(h);
}

// The index is not checked: it must be one that Add returned. Spans hold offsets, not pointers,
// because the arena moves when it grows.
std::string_view SharedStringTable::At(int32_t index) const noexcept {
  const Span& s = spans_[static_cast<size_t>(index)];
  return {arena_.data() + s.offset, s.length};
}

int32_t SharedStringTable::Add(std::string_view utf8) {
  const uint32_t h = Hash(utf8);
  // The mask works only while the slot count is a power of two, which starting at 2048 and
  // doubling preserves. The probe ends because at least half the slots stay empty.
  const size_t mask = slots_.size() - 1;
  size_t slot = h & mask;
  while (slots_[slot] != 0) {
    const int32_t index = slots_[slot] - 1;
    const Span& s = spans_[static_cast<size_t>(index)];
    if (s.hash == h && s.length == utf8.size() &&
        (s.length == 0 || std::memcmp(arena_.data() + s.offset, utf8.data(), utf8.size()) == 0)) {
      ++total_;
      return index;
    }
    slot = (slot + 1) & mask;
  }
  // Tested after the probe, so a full table still accepts repeats of texts it already holds.
  if (static_cast<int64_t>(spans_.size()) >= max_unique_) throw ArithmeticOverflowError();
  // Cell texts are at most 32,767 UTF-16 units, so a length fits 32 bits.
  const Span added{arena_.size(), static_cast<uint32_t>(utf8.size()), h};
  arena_.insert(arena_.end(), utf8.begin(), utf8.end());
  spans_.push_back(added);
  ++total_;
  const int32_t index = static_cast<int32_t>(spans_.size() - 1);
  // The 1,025th text makes 2,050 > 2,048, so the table doubles to 4,096 slots. Rehash also places
  // the new text, since the slot found above belongs to the old mask.
  if (spans_.size() * 2 > slots_.size()) {
    Rehash(slots_.size() * 2);
  } else {
    slots_[slot] = index + 1;
  }
  return index;
}

void SharedStringTable::Rehash(size_t slots) {
  std::vector<int32_t> next(slots, 0);
  const size_t mask = slots - 1;
  for (size_t i = 0; i < spans_.size(); ++i) {
    size_t slot = spans_[i].hash & mask;
    while (next[slot] != 0) slot = (slot + 1) & mask;
    next[slot] = static_cast<int32_t>(i + 1);
  }
  slots_.swap(next);
}

// One string gives the 256 minimum, 100 give 3,200, and the cap is reached at 1,048,576 strings.
int32_t SharedStringTable::FirstXmlReservation(int64_t unique) noexcept {
  return static_cast<int32_t>(std::clamp<int64_t>(32 * unique, 256, kMaxFirstReservation));
}

int32_t SharedStringTable::FirstBinaryReservation(int64_t unique) noexcept {
  return static_cast<int32_t>(std::clamp<int64_t>(24 * unique, 128, kMaxFirstReservation));
}

BiffBuffer SharedStringTable::WriteXml() const {
  BiffBuffer out(FirstXmlReservation(UniqueCount()));
  out.Append(kXmlDeclaration);
  out.Append("<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" count=\"");
  AppendDecimal(out, std::min<int64_t>(total_, INT32_MAX));
  out.Append("\" uniqueCount=\"");
  AppendDecimal(out, UniqueCount());
  out.Append("\">");
  for (int32_t i = 0; i < UniqueCount(); ++i) {
    const std::string_view s = At(i);
    const auto bytes = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    // Without the attribute, a consumer may drop significant white space from the text.
    out.Append(XlsxCellXml::NeedsPreserveSpace(bytes) ? std::string_view("<si><t xml:space=\"preserve\">")
                                                       : std::string_view("<si><t>"));
    XlsxCellXml::WriteEscapedText(out, bytes);
    out.Append("</t></si>");
  }
  out.Append("</sst>");
  return out;
}

}  // namespace tabulo
