// The SST table and BIFF8 byte strings.
//
// The SST body and its Continue records are joined once into one pooled
// buffer, with the offset where each Continue begins kept as a boundary; the
// string parser then walks one flat sequence and only has to honour the
// flags byte that opens a Continue inside a string's characters. Every
// position and size is formed in 64 bits: cRun and cbExtRst come from the
// file and a 32-bit sum of them can wrap below the buffer's length.
#include <algorithm>
#include <cstring>

#include "core/io/array_pool.h"
#include "core/io/biff_values.h"
#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/io/limits.h"
#include "core/reader/xls/xls_workbook.h"

namespace tabulo {

namespace {

constexpr int32_t kContinue = 0x003C;
constexpr int64_t kMaxOutput = 0x7FFFFFC7;

// Windows-1252 for 0x80..0x9F; the five undefined bytes keep their value.
constexpr uint16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

size_t PutUtf8(uint16_t c, uint8_t* out) noexcept {
  if (c < 0x80) {
    out[0] = static_cast<uint8_t>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<uint8_t>(0xC0 | (c >> 6));
    out[1] = static_cast<uint8_t>(0x80 | (c & 0x3F));
    return 2;
  }
  out[0] = static_cast<uint8_t>(0xE0 | (c >> 12));
  out[1] = static_cast<uint8_t>(0x80 | ((c >> 6) & 0x3F));
  out[2] = static_cast<uint8_t>(0x80 | (c & 0x3F));
  return 3;
}

bool AllAscii(const uint8_t* bytes, size_t count) noexcept {
  uint8_t any = 0;
  for (size_t i = 0; i < count; ++i) any |= bytes[i];
  return any < 0x80;
}

// Grows a pooled buffer holding `used` bytes to at least `needed`, under the
// shared-string limit.
void GrowFor(PooledBytes& buffer, int64_t used, int64_t needed, const TabuloOptions& options) {
  if (needed <= static_cast<int64_t>(buffer.size())) return;
  ReaderLimits::CheckSharedStringBytes(options, needed);
  const int64_t grown = std::max(2 * static_cast<int64_t>(buffer.size()), needed);
  if (needed > ReaderLimits::kArrayMaxLength) {
    throw ExcelLimitExceededException("ArrayMaxLength", ReaderLimits::kArrayMaxLength, needed);
  }
  buffer.Grow(static_cast<size_t>(std::min(grown, ReaderLimits::kArrayMaxLength)),
              static_cast<size_t>(used));
}

}  // namespace

uint16_t XlsWorkbook::Cp1252(uint8_t byte) noexcept {
  return byte >= 0x80 && byte <= 0x9F ? kCp1252High[byte - 0x80] : byte;
}

std::string XlsWorkbook::DecodeByteString(std::span<const uint8_t> bytes) {
  if (AllAscii(bytes.data(), bytes.size())) {
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  std::string out(bytes.size() * 3, '\0');
  size_t n = TranscodeChars(bytes.data(), bytes.size(), false,
                            reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

size_t XlsWorkbook::TranscodeChars(const uint8_t* bytes, size_t count, bool high_byte,
                                   uint8_t* destination) noexcept {
  if (high_byte) return Utf16Text::AppendUtf8(bytes, count, destination);
  if (AllAscii(bytes, count)) {
    if (count > 0) std::memcpy(destination, bytes, count);
    return count;
  }
  uint8_t* out = destination;
  for (size_t i = 0; i < count; ++i) out += PutUtf8(Cp1252(bytes[i]), out);
  return static_cast<size_t>(out - destination);
}

int32_t XlsWorkbook::ReadSstChars(std::span<const uint8_t> data,
                                  std::span<const int64_t> boundaries, int32_t count,
                                  uint16_t* destination, int64_t& position,
                                  size_t& boundary_index, bool& high_byte, bool& truncated) {
  const int64_t n = static_cast<int64_t>(data.size());
  const uint8_t* d = data.data();
  truncated = false;
  for (int32_t i = 0; i < count; ++i) {
    while (boundary_index < boundaries.size() && boundaries[boundary_index] < position) {
      ++boundary_index;
    }
    const bool at_boundary =
        boundary_index < boundaries.size() && boundaries[boundary_index] == position;
    if (at_boundary) {
      // A Continue starts here: its first byte restates the width.
      if (position >= n) {
        truncated = true;
        return i;
      }
      high_byte = (d[position] & 1) != 0;
      ++position;
      ++boundary_index;
    } else if (high_byte && boundary_index < boundaries.size() &&
               boundaries[boundary_index] == position + 1) {
      // A Continue starts inside this character: low byte, flags, high byte.
      if (position + 2 >= n) {
        truncated = true;
        return i;
      }
      const uint16_t low = d[position];
      high_byte = (d[position + 1] & 1) != 0;
      const uint16_t high = d[position + 2];
      position += 3;
      ++boundary_index;
      destination[i] = static_cast<uint16_t>(high << 8 | low);
      continue;
    }
    const int64_t width = high_byte ? 2 : 1;
    if (position + width > n) {
      truncated = true;
      return i;
    }
    destination[i] = high_byte ? static_cast<uint16_t>(d[position] | (d[position + 1] << 8))
                               : Cp1252(d[position]);
    position += width;
  }
  return count;
}

XlsWorkbook::SharedStrings XlsWorkbook::ParseSstStrings(std::span<const uint8_t> data,
                                                        std::span<const int64_t> boundaries,
                                                        const TabuloOptions& options) {
  const int64_t n = static_cast<int64_t>(data.size());
  ReaderLimits::CheckSharedStringBytes(options, n);
  PooledBytes output(n < 86 ? 256 : static_cast<size_t>(std::min(3 * n, kMaxOutput)));
  PooledArray<uint16_t> chars(static_cast<size_t>(std::max<int64_t>(64, n)));
  SharedStrings result;
  int64_t position = 0;
  size_t boundary_index = 0;
  int64_t used = 0;
  const uint8_t* d = data.data();
  for (;;) {
    if (position + 3 > n) break;
    const int32_t cch = LoadLeUnchecked<uint16_t>(d + position);
    const uint8_t flags = d[position + 2];
    position += 3;
    int64_t runs = 0;
    int64_t ext = 0;
    if ((flags & 0x08) != 0) {
      if (position + 2 > n) break;
      runs = LoadLeUnchecked<uint16_t>(d + position);
      position += 2;
    }
    if ((flags & 0x04) != 0) {
      if (position + 4 > n) break;
      ext = LoadLeUnchecked<int32_t>(d + position);
      position += 4;
    }
    bool high_byte = (flags & 0x01) != 0;
    bool truncated = false;
    // Each character takes at least one byte of the sequence, so `chars`
    // (at least n entries) holds them.
    const int32_t k = ReadSstChars(data, boundaries, cch, chars.data(), position, boundary_index,
                                   high_byte, truncated);
    GrowFor(output, used, used + 3 * static_cast<int64_t>(k) + 3, options);
    used += static_cast<int64_t>(Utf16Text::AppendUtf8(reinterpret_cast<const uint8_t*>(chars.data()),
                                                       static_cast<size_t>(k), output.data() + used));
    if (used > ReaderLimits::kArrayMaxLength) {
      throw ExcelLimitExceededException("ArrayMaxLength", ReaderLimits::kArrayMaxLength, used);
    }
    result.offsets.push_back(static_cast<int32_t>(used));
    if (truncated) break;
    const int64_t next = position + 4 * runs + ext;
    if (ext < 0 || next > n) break;
    position = next;
  }
  result.bytes.assign(output.data(), output.data() + used);
  return result;
}

XlsWorkbook::SharedStrings XlsWorkbook::ReadSst(BiffCursor& cursor, std::span<const uint8_t> body,
                                                const TabuloOptions& options) {
  int64_t n = body.size() >= 9 ? static_cast<int64_t>(body.size()) - 8 : 0;
  ReaderLimits::CheckSharedStringBytes(options, n);
  PooledBytes buffer(static_cast<size_t>(std::max<int64_t>(256, n)));
  if (n > 0) std::memcpy(buffer.data(), body.data() + 8, static_cast<size_t>(n));
  std::vector<int64_t> boundaries;
  int32_t type = 0;
  std::span<const uint8_t> next;
  while (cursor.PeekRecordId() == kContinue && cursor.TryReadRecord(type, next)) {
    boundaries.push_back(n);
    ReaderLimits::CheckSharedStringBytes(options, 4 * static_cast<int64_t>(boundaries.size()));
    GrowFor(buffer, n, n + static_cast<int64_t>(next.size()), options);
    if (!next.empty()) std::memcpy(buffer.data() + n, next.data(), next.size());
    n += static_cast<int64_t>(next.size());
  }
  return ParseSstStrings({buffer.data(), static_cast<size_t>(n)}, boundaries, options);
}

}  // namespace tabulo
