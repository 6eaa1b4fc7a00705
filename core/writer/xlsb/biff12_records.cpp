/*
 * Appends framed BIFF12 records to a BiffBuffer. Each framing routine reserves room first, writes
 * through the raw pointer, then moves the buffer's length past the record. BeginRecord is the
 * core: WriteRecord copies a finished payload through it, while the string helpers add unframed
 * payload bytes for a record still being built.
 */
#include "core/writer/xlsb/biff12_records.h"

#include <cstring>

#include "core/io/utf8_text.h"
#include "core/writer/writer_guards.h"

namespace tabulo {

namespace {

// Type 390 becomes 0x86 0x03. Two bytes carry 14 bits, so a type must stay below 16,384.
uint8_t* PutType(uint8_t* p, uint32_t type) noexcept {
  if (type < 128) {
    *p++ = static_cast<uint8_t>(type);
  } else {
    *p++ = static_cast<uint8_t>((type & 0x7F) | 0x80);
    *p++ = static_cast<uint8_t>(type >> 7);
  }
  return p;
}

// Low group first: 300 becomes 0xAC 0x02.
uint8_t* PutSize(uint8_t* p, uint32_t size) noexcept {
  while (size >= 128) {
    *p++ = static_cast<uint8_t>((size & 0x7F) | 0x80);
    size >>= 7;
  }
  *p++ = static_cast<uint8_t>(size);
  return p;
}

}  // namespace

void Biff12Records::WriteRecordType(BiffBuffer& out, uint32_t type) {
  uint8_t* p = out.Reserve(2);
  out.Advance(static_cast<int32_t>(PutType(p, type) - p));
}

void Biff12Records::WriteRecordSize(BiffBuffer& out, uint32_t size) {
  // Five groups of seven bits cover all 32 bits of the size.
  uint8_t* p = out.Reserve(5);
  out.Advance(static_cast<int32_t>(PutSize(p, size) - p));
}

std::span<uint8_t> Biff12Records::BeginRecord(BiffBuffer& out, uint32_t type, int32_t size) {
  const uint32_t n = static_cast<uint32_t>(size);
  // Must equal the bytes PutType and PutSize produce, since Advance relies on this sum and not on
  // the pointers.
  const int32_t header = TypeLength(type) + SizeVarIntLength(n);
  uint8_t* p = out.Reserve(static_cast<int64_t>(header) + size);
  uint8_t* payload = PutSize(PutType(p, type), n);
#ifndef NDEBUG
  std::memset(payload, 0xCD, n);
#endif
  out.Advance(header + size);
  return {payload, n};
}

void Biff12Records::WriteEmptyRecord(BiffBuffer& out, uint32_t type) {
  uint8_t* p = out.Reserve(3);
  uint8_t* end = PutType(p, type);
  *end++ = 0;
  out.Advance(static_cast<int32_t>(end - p));
}

void Biff12Records::WriteRecord(BiffBuffer& out, uint32_t type, std::span<const uint8_t> payload) {
  std::span<uint8_t> dest = BeginRecord(out, type, static_cast<int32_t>(payload.size()));
  if (!payload.empty()) std::memcpy(dest.data(), payload.data(), payload.size());
}

void Biff12Records::WriteWideString(BiffBuffer& out, std::u16string_view text) {
  out.WriteInt32(static_cast<int32_t>(text.size()));
  if (!text.empty()) out.WriteUtf16(text);
}

void Biff12Records::WriteWideStringUtf8(BiffBuffer& out, std::string_view utf8) {
  Utf8Scratch::WithChars(Utf8Text::Bytes(utf8), 0, [&](std::u16string_view units, int) {
    WriteWideString(out, units);
  });
}

}  // namespace tabulo
