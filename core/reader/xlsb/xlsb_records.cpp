/*
 * Decodes record headers by bounds-checked steps and sizes UTF-16LE text for conversion to UTF-8.
 * The general reader takes the type, has ReadVarint decode the size, then tests the body against
 * the bytes left. Output records are filled only after every test passes.
 */
#include "core/reader/xlsb/xlsb_records.h"

#include "core/io/endian.h"

namespace tabulo {

bool XlsbRecords::ReadVarint(std::span<const uint8_t> view, size_t& position,
                             uint32_t& value) noexcept {
  // Works on a copy of the position, so a failed read leaves the caller's untouched. Bytes 96 01
  // give 0x16 + (1 << 7) = 150.
  uint32_t v = 0;
  size_t pos = position;
  for (int shift = 0; shift < 28; shift += 7) {
    if (pos >= view.size()) break;
    const uint8_t b = view[pos++];
    v |= static_cast<uint32_t>(b & 0x7F) << shift;
    if (b < 0x80) {
      value = v;
      position = pos;
      return true;
    }
  }
  value = 0;
  return false;
}

bool XlsbRecords::TryReadRecordGeneral(std::span<const uint8_t> view, size_t position,
                                       XlsbRecord& record) noexcept {
  const size_t n = view.size();
  if (position >= n) return false;
  size_t pos = position;
  uint32_t type = view[pos++];
  if (type >= 0x80) {
    if (pos >= n) return false;
    // Bytes 9C 01 give 0x1C + 0x80 = 156, kBundleSh.
    type = (type & 0x7F) | (static_cast<uint32_t>(view[pos++]) << 7);
  }
  uint32_t size = 0;
  if (!ReadVarint(view, pos, size)) return false;
  // Since pos never exceeds n, the subtraction cannot wrap, whereas pos + size could where size_t
  // is 32 bits.
  if (size > n - pos) return false;
  record.type = type;
  record.body = view.subspan(pos, size);
  record.next = pos + size;
  return true;
}

size_t XlsbRecords::Utf8Length(std::span<const uint8_t> characters) noexcept {
  const size_t units = characters.size() / 2;
  const uint8_t* p = characters.data();
  // An ASCII unit is one byte.
  size_t i = Utf16Text::AsciiRunUnits(p, units);
  size_t length = i;
  while (i < units) {
    const uint32_t c = static_cast<uint32_t>(p[2 * i]) | (static_cast<uint32_t>(p[2 * i + 1]) << 8);
    ++i;
    if (c < 0x80) {
      length += 1;
    } else if (c < 0x800) {
      length += 2;
    } else if (c >= 0xD800 && c <= 0xDBFF && i < units) {
      const uint32_t low =
          static_cast<uint32_t>(p[2 * i]) | (static_cast<uint32_t>(p[2 * i + 1]) << 8);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        ++i;
        length += 4;
      } else {
        // The following unit is not consumed: D800 0041 counts 3 here, then 1 for the letter on
        // the next pass.
        length += 3;  // U+FFFD
      }
    } else {
      length += 3;  // BMP, or U+FFFD for an unpaired surrogate
    }
  }
  return length;
}

}  // namespace tabulo
