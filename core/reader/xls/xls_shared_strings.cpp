// The SST table and BIFF8 byte strings.
//
// The SST body and its Continue records are joined once into one pooled
// buffer, with the offset where each Continue begins kept as a boundary; the
// string parser then walks one flat sequence and only has to honour the
// flags byte that opens a Continue inside a string's characters. Every
// position and size is formed in 64 bits: cRun and cbExtRst come from the
// file and a 32-bit sum of them can wrap below the buffer's length.
//
// A program that reads one workbook and exits meets these buffers in pages
// nobody has touched yet, and where a first touch traps (virtual machines)
// the faults cost more than the decoding: so the table is decoded once into
// the buffer the workbook keeps, and a joined sequence or a table of a few
// megabytes is a large block, mapped and populated in one call.
#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>

#include "core/io/array_pool.h"
#include "core/io/biff_values.h"
#include "core/io/endian.h"
#include "core/io/errors.h"
#include "core/io/large_block.h"
#include "core/io/limits.h"
#include "core/io/text_transcoder.h"
#include "core/reader/xls/xls_workbook.h"

namespace tabulo {

namespace {

constexpr int32_t kContinue = 0x003C;
constexpr int64_t kMaxOutput = 0x7FFFFFC7;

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

// The size of the array the shared pool rents for `bytes`: its size
// classes are powers of two from 16 bytes.
int64_t PoolCapacity(int64_t bytes) noexcept {
  return static_cast<int64_t>(std::bit_ceil(static_cast<uint64_t>(std::max<int64_t>(16, bytes))));
}

bool AllAscii(const uint8_t* bytes, size_t count) noexcept {
  uint8_t any = 0;
  for (size_t i = 0; i < count; ++i) any |= bytes[i];
  return any < 0x80;
}

// The table being decoded, in the block the workbook keeps: room for the
// most offsets the sequence can hold, then the UTF-8 bytes.
class TableBuilder {
 public:
  // Every string takes three header bytes or more, so a sequence of n bytes
  // holds n / 3 strings at most. The offsets the SST announces (a hint the
  // file may lie in, never trusted past that bound) and about one UTF-8
  // byte per stored byte, which text of 1-byte characters fills, are
  // populated at once; pages past them fault in only if the table reaches
  // them.
  TableBuilder(int64_t n, int64_t count_hint, int64_t room)
      : slots_(static_cast<size_t>(n / 3) + 1),
        offsets_bytes_((slots_ * sizeof(int32_t) + 63) / 64 * 64),
        populate_offsets_(static_cast<size_t>(std::clamp<int64_t>(count_hint, 0, n / 3) + 1) * sizeof(int32_t)),
        populate_bytes_(static_cast<size_t>(n)) {
    Allocate(room);
    offsets_[0] = 0;
  }

  uint8_t* Output() const noexcept { return block_.data() + offsets_bytes_; }
  void Add(int64_t used) noexcept {
    assert(count_ + 1 < slots_ && "a string takes three bytes at least");
    offsets_[++count_] = static_cast<int32_t>(used);
  }

  // Grows the room for the bytes, `used` of them written, to at least
  // `needed`, under the shared-string limit.
  void GrowFor(int64_t used, int64_t needed, const TabuloOptions& options) {
    if (needed <= room_) return;
    ReaderLimits::CheckSharedStringBytes(options, needed);
    const int64_t grown = std::max(2 * room_, needed);
    if (needed > ReaderLimits::kArrayMaxLength) {
      throw ExcelLimitExceededException("ArrayMaxLength", ReaderLimits::kArrayMaxLength, needed);
    }
    LargeBlock old = std::move(block_);
    const int32_t* old_offsets = offsets_;
    Allocate(std::min(grown, ReaderLimits::kArrayMaxLength));
    std::memcpy(offsets_, old_offsets, (count_ + 1) * sizeof(int32_t));
    if (used > 0) std::memcpy(Output(), old.data() + offsets_bytes_, static_cast<size_t>(used));
  }

  XlsWorkbook::SharedStrings Finish(int64_t used) {
    XlsWorkbook::SharedStrings table;
    table.bytes = {Output(), static_cast<size_t>(used)};
    table.offsets = {offsets_, count_ + 1};
    table.block = std::move(block_);
    return table;
  }

 private:
  void Allocate(int64_t room) {
    block_ = LargeBlock(offsets_bytes_ + static_cast<size_t>(room));
    block_.Populate(0, populate_offsets_);
    block_.Populate(offsets_bytes_, populate_bytes_);
    offsets_ = reinterpret_cast<int32_t*>(block_.data());
    room_ = room;
  }

  size_t slots_;
  size_t offsets_bytes_;
  size_t populate_offsets_;
  size_t populate_bytes_;
  LargeBlock block_;
  int32_t* offsets_ = nullptr;
  size_t count_ = 0;
  int64_t room_ = 0;
};

}  // namespace

uint16_t XlsWorkbook::Cp1252(uint8_t byte) noexcept { return Windows1252Char(byte); }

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
                                                        const TabuloOptions& options,
                                                        int64_t count_hint) {
  const int64_t n = static_cast<int64_t>(data.size());
  ReaderLimits::CheckSharedStringBytes(options, n);
  // Three bytes of UTF-8 per stored byte is the most any string needs, so
  // the table never grows, and is decoded straight into the block the
  // workbook keeps.
  TableBuilder table(n, count_hint, n < 86 ? 256 : std::min(3 * n, kMaxOutput));
  // Only strings that a Continue cuts are gathered as code units first; a
  // string has at most 65,535 characters and each takes a byte or more.
  PooledArray<uint16_t> chars;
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
    const int64_t bytes = static_cast<int64_t>(cch) * (high_byte ? 2 : 1);
    while (boundary_index < boundaries.size() && boundaries[boundary_index] < position) ++boundary_index;
    bool truncated = false;
    int32_t k = cch;
    if (position + bytes <= n &&
        (boundary_index == boundaries.size() || boundaries[boundary_index] >= position + bytes)) {
      // All the characters lie in one record: straight to UTF-8.
      table.GrowFor(used, used + 3 * static_cast<int64_t>(k) + 3, options);
      used += static_cast<int64_t>(
          TranscodeChars(d + position, static_cast<size_t>(k), high_byte, table.Output() + used));
      position += bytes;
    } else {
      if (chars.empty()) chars = PooledArray<uint16_t>(static_cast<size_t>(std::clamp<int64_t>(n, 64, 0xFFFF)));
      k = ReadSstChars(data, boundaries, cch, chars.data(), position, boundary_index, high_byte,
                       truncated);
      table.GrowFor(used, used + 3 * static_cast<int64_t>(k) + 3, options);
      used += static_cast<int64_t>(Utf16Text::AppendUtf8(reinterpret_cast<const uint8_t*>(chars.data()),
                                                         static_cast<size_t>(k), table.Output() + used));
    }
    if (used > ReaderLimits::kArrayMaxLength) {
      throw ExcelLimitExceededException("ArrayMaxLength", ReaderLimits::kArrayMaxLength, used);
    }
    table.Add(used);
    if (truncated) break;
    const int64_t next = position + 4 * runs + ext;
    if (ext < 0 || next > n) break;
    position = next;
  }
  return table.Finish(used);
}

XlsWorkbook::SharedStrings XlsWorkbook::ReadSst(BiffCursor& cursor, std::span<const uint8_t> body,
                                                const TabuloOptions& options) {
  const int64_t head = body.size() >= 9 ? static_cast<int64_t>(body.size()) - 8 : 0;
  // cstUnique, the count of strings the SST announces, sizes nothing: it
  // only says how many offsets to make ready. Read now: the body's view
  // does not outlive the next cursor call.
  const int64_t announced = body.size() >= 8 ? LoadLe32(body, 4) : 0;
  ReaderLimits::CheckSharedStringBytes(options, head);
  const int64_t head_at = cursor.Position() - static_cast<int64_t>(body.size()) + 8;
  const int64_t continues_at = cursor.Position();
  // The Continue records are measured first, so that the joined sequence is
  // rented once at its size instead of being copied again at each doubling.
  // Their lengths are those of records really in the stream, so the sum is
  // bounded by the stream's size. The limit is tested at the totals where a
  // buffer doubling from the SST's own size would grow, and at the end:
  // a table over the limit fails at the same record, with the same size,
  // however its bytes are gathered.
  std::vector<int64_t> boundaries;
  int64_t n = head;
  int64_t room = PoolCapacity(std::max<int64_t>(256, head));
  int32_t type = 0;
  int32_t length = 0;
  while (cursor.PeekRecordId() == kContinue && cursor.TrySkipRecord(type, length)) {
    boundaries.push_back(n);
    ReaderLimits::CheckSharedStringBytes(options, 4 * static_cast<int64_t>(boundaries.size()));
    const int64_t total = n + length;
    if (total > room) {
      ReaderLimits::CheckSharedStringBytes(options, total);
      if (total > ReaderLimits::kArrayMaxLength) {
        throw ExcelLimitExceededException("ArrayMaxLength", ReaderLimits::kArrayMaxLength, total);
      }
      room = PoolCapacity(std::min(std::max(2 * room, total), ReaderLimits::kArrayMaxLength));
    }
    n = total;
  }
  ReaderLimits::CheckSharedStringBytes(options, n);
  const int64_t end = cursor.Position();
  // A joined sequence of a few megabytes is filled once and dropped after
  // the parse: a large block, populated in one call. A smaller one comes
  // from the pool, where a warm process finds it again.
  PooledBytes pooled;
  LargeBlock mapped;
  uint8_t* joined = nullptr;
  if (n >= static_cast<int64_t>(LargeBlock::kMappedBytes)) {
    mapped = LargeBlock(static_cast<size_t>(n), static_cast<size_t>(n));
    joined = mapped.data();
  } else {
    pooled = PooledBytes(static_cast<size_t>(std::max<int64_t>(256, n)));
    joined = pooled.data();
  }
  if (head > 0) {
    const std::span<const uint8_t> strings = cursor.GetSpan(head_at, static_cast<int32_t>(head));
    std::memcpy(joined, strings.data(), strings.size());
  }
  cursor.SetPosition(continues_at);
  std::span<const uint8_t> next;
  for (const int64_t at : boundaries) {
    [[maybe_unused]] const bool read = cursor.TryReadRecord(type, next);
    assert(read && type == kContinue && "the records measured above read back the same");
    if (!next.empty()) std::memcpy(joined + at, next.data(), next.size());
  }
  cursor.SetPosition(end);
  return ParseSstStrings({joined, static_cast<size_t>(n)}, boundaries, options, announced);
}

}  // namespace tabulo
