/*
 * Turns a filled SharedStringTable into one finished BIFF12 buffer. Write and WriteEmpty share
 * WriteBegin for the opening counts and both finish with the end record. In between, Write walks
 * the table by index, so an item's position in the part equals the index that Add returned for its
 * text.
 */
#include "core/writer/shared_string_binary.h"

#include <algorithm>
#include <cstring>

#include "core/io/errors.h"
#include "core/io/utf8_text.h"
#include "core/writer/writer_guards.h"
#include "core/writer/xlsb/biff12_records.h"

namespace tabulo {

namespace {

void WriteBegin(BiffBuffer& out, int64_t total, int32_t unique) {
  std::span<uint8_t> p = Biff12Records::BeginRecord(out, Biff12Records::kBeginSst, 8);
  const int32_t t = static_cast<int32_t>(std::min<int64_t>(total, INT32_MAX));
  std::memcpy(p.data(), &t, 4);
  std::memcpy(p.data() + 4, &unique, 4);
}

}  // namespace

BiffBuffer SharedStringBinary::Write(const SharedStringTable& table) {
  const int32_t unique = table.UniqueCount();
  BiffBuffer out(SharedStringTable::FirstBinaryReservation(unique));
  WriteBegin(out, table.TotalCount(), unique);
  for (int32_t i = 0; i < unique; ++i) {
    const std::string_view text = table.At(i);
    Utf8Scratch::WithChars(Utf8Text::Bytes(text), 0, [&](std::u16string_view units, int) {
      // The payload is one flag byte, a 4-byte unit count and two bytes per UTF-16 unit: "abc"
      // takes 5 + 2 * 3 = 11 bytes.
      const int64_t size = 5 + 2 * static_cast<int64_t>(units.size());
      if (size > INT32_MAX) throw ArithmeticOverflowError();
      std::span<uint8_t> p = Biff12Records::BeginRecord(out, Biff12Records::kSstItem, static_cast<int32_t>(size));
      p[0] = 0;
      const int32_t n = static_cast<int32_t>(units.size());
      std::memcpy(p.data() + 1, &n, 4);
      // An empty text may come with a null data pointer, which memcpy must not be given even for
      // zero bytes.
      if (n != 0) std::memcpy(p.data() + 5, units.data(), 2 * units.size());
    });
  }
  Biff12Records::WriteEmptyRecord(out, Biff12Records::kEndSst);
  return out;
}

BiffBuffer SharedStringBinary::WriteEmpty() {
  BiffBuffer out(128);
  WriteBegin(out, 0, 0);
  Biff12Records::WriteEmptyRecord(out, Biff12Records::kEndSst);
  return out;
}

}  // namespace tabulo
